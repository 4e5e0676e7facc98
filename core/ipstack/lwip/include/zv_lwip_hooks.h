#pragma once
// Hooks the tunnel core installs into lwIP (see zv-hooks.patch for the three
// call sites that are not upstream hooks). Implemented in ipstack/lwip_glue.cpp.
#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct netif;
struct tcp_pcb_listen;
struct udp_pcb;

// Whether the input netif takes a packet for a destination no netif owns.
int zv_lwip_accept_any(struct netif* inp, const ip4_addr_t* dest);
// The catch-all listener for a SYN that matched no pcb, or NULL (answered with a reset).
struct tcp_pcb_listen* zv_lwip_listen_any(struct netif* inp);
// The catch-all pcb for a datagram of an unknown flow, or NULL (dropped).
struct udp_pcb* zv_lwip_udp_any(struct netif* inp, u16_t src_port, u16_t dest_port);
// Initial sequence numbers keyed by a secret (RFC 6528).
u32_t zv_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port);

#ifdef __cplusplus
}
#endif

#define LWIP_HOOK_IP4_ACCEPT_ANY(inp, dest) zv_lwip_accept_any((inp), (dest))
#define LWIP_HOOK_TCP_LISTEN_ANY(inp) zv_lwip_listen_any(inp)
#define LWIP_HOOK_UDP_INPUT_ANY(inp, src, dest) zv_lwip_udp_any((inp), (src), (dest))
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  zv_lwip_tcp_isn((local_ip), (local_port), (remote_ip), (remote_port))
