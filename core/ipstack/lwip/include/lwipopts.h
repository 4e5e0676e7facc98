#pragma once
// lwIP configuration of the tunnel core's user-space stack: raw API only, one
// owner thread (NO_SYS), IPv4 with TCP, UDP and ICMP, no link layer (the netif
// is the TUN device), and promiscuous input through our hooks.

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_RAW 0
#define LWIP_ALTCP 0

// Memory comes from the C library: no fixed pools, so no cap on pcbs or segments.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define LWIP_SUPPORT_CUSTOM_PBUF 1
#define PBUF_POOL_BUFSIZE 1600
#define LWIP_NETIF_TX_SINGLE_PBUF 1

// IPv4 only; packets of other versions fail input validation and are dropped.
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 256
#define IP_DEFAULT_TTL 64
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_ICMP 1
#define LWIP_BROADCAST_PING 0
#define LWIP_MULTICAST_PING 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
// Per-flow UDP pcbs share the addressed destination as local address and port.
#define SO_REUSE 1

// TCP. The advertised MSS follows the netif MTU (MTU - 40) up to this cap.
// (<netinet/tcp.h> names a socket option TCP_MSS too; ours wins in the stack's files.)
#undef TCP_MSS
#define TCP_MSS 16344
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
// Per-connection send and receive buffers of 512 KiB.
#define TCP_WND (512 * 1024)
#define TCP_SND_BUF (512 * 1024)
#define TCP_SND_QUEUELEN 4096
#define TCP_SNDQUEUELOWAT 2048
#define TCP_SNDLOWAT 4096
// A reopened receive window is announced on its own only once it has grown by
// a quarter of the window; smaller growth rides on the next acknowledgement.
// (The default, four MSS, sent one extra packet per 64 KiB a bulk reader took.)
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 0xff
#define TCP_TMR_INTERVAL 100
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 6
// The cap on TCP_MSS above and the large buffers trip lwIP's generic advice
// about TCP_SNDLOWAT, which only the sequential APIs use.
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

// Checksums: generated on output, checked on input (the TUN device does neither).
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_GEN_ICMP 1
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_UDP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_CHECK_ICMP 1
// Per-netif (and, set before each input, per-packet) control: an offloading
// device leaves TCP checksums to the kernel and vouches for the ones it hands over.
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1

#define LWIP_STATS 0
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#define LWIP_NETIF_HOSTNAME 0
#define LWIP_NETIF_API 0

// Our hooks. Declared here rather than through LWIP_HOOK_FILENAME, which not
// every lwIP file includes (udp.c does not).
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct ip4_addr;
struct tcp_pcb_listen;
struct tcp_pcb;
struct tcp_hdr;
struct pbuf;
struct udp_pcb;
// Whether the input netif takes a packet for a destination no netif owns.
int zv_lwip_accept_any(struct netif* inp, const struct ip4_addr* dest);
// The catch-all listener for a SYN that matched no pcb, or NULL (answered with a reset).
struct tcp_pcb_listen* zv_lwip_listen_any(struct netif* inp);
// The catch-all pcb for a datagram of an unknown flow, or NULL (dropped).
struct udp_pcb* zv_lwip_udp_any(struct netif* inp, uint16_t src_port, uint16_t dest_port);
// Initial sequence numbers keyed by a secret (RFC 6528).
uint32_t zv_lwip_tcp_isn(const struct ip4_addr* local_ip, uint16_t local_port, const struct ip4_addr* remote_ip,
                         uint16_t remote_port);
// Sees every TCP segment before its pcb does; non-zero drops it. Used to let a
// new SYN replace a connection in TIME-WAIT.
int8_t zv_lwip_tcp_inpacket(struct tcp_pcb* pcb, const struct tcp_hdr* hdr, const uint8_t* opt2,
                            const struct pbuf* p);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) \
  zv_lwip_tcp_inpacket((struct tcp_pcb*)(pcb), (hdr), (opt2), (p))
#define LWIP_HOOK_IP4_ACCEPT_ANY(inp, dest) zv_lwip_accept_any((inp), (dest))
#define LWIP_HOOK_TCP_LISTEN_ANY(inp) zv_lwip_listen_any(inp)
#define LWIP_HOOK_UDP_INPUT_ANY(inp, src, dest) zv_lwip_udp_any((inp), (src), (dest))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  zv_lwip_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))
