/*
 * Finds the user and inode behind an IPv4 TCP socket by asking the kernel over a sock_diag netlink
 * socket. The lookups check their input, or read the addresses from a descriptor, and hand a pair
 * of endpoints to Query, which sends a single request and scans the reply for the matching entry.
 * The inode found there can then be passed to ProcessHoldsSocket, which searches /proc for it to
 * tie the socket to a process.
 */
#include "util/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zv {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One sock_diag query for IPv4 TCP sockets; `states` is a bit mask of TCP states.
Result<SocketOwner> Query(in_addr src, int sport, in_addr dst, int dport, uint32_t states) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return Err(std::string("sock_diag socket: ") + std::strerror(errno));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up the one socket named by the id instead of listing the
  // table.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  msg.req.id.idiag_sport = htons(uint16_t(sport));
  msg.req.id.idiag_dport = htons(uint16_t(dport));
  msg.req.id.idiag_src[0] = src.s_addr;
  msg.req.id.idiag_dst[0] = dst.s_addr;
  // No cookie is known yet, so the kernel is told not to compare it.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Err(std::string("sock_diag send: ") + std::strerror(errno));
  pollfd p{s.fd, POLLIN, 0};
  // Waits at most one second, so that a missing reply cannot block the caller in recv.
  if (::poll(&p, 1, 1000) <= 0) return Err("sock_diag: no answer");
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
  if (n < 0) return Err(std::string("sock_diag recv: ") + std::strerror(errno));
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, std::size_t(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // Errors arrive as negative errno values; ENOENT is the plain case of no match.
      if (e->error == -ENOENT) return Err("no such connection");
      return Err(std::string("sock_diag: ") + std::strerror(-e->error));
    }
    if (h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel matched the exact addresses; check them all the same.
    if (m->id.idiag_src[0] != src.s_addr || m->id.idiag_sport != htons(uint16_t(sport)) ||
        (dport != 0 && (m->id.idiag_dst[0] != dst.s_addr || m->id.idiag_dport != htons(uint16_t(dport)))))
      continue;
    // Closed by its process (orphaned, or a time-wait entry): nobody owns it.
    if (m->idiag_inode == 0) return Err("the connection's other end is closed");
    return SocketOwner{m->idiag_uid, m->idiag_inode};
  }
  return Err("no such connection");
}

Result<std::pair<in_addr, int>> Parse(const std::string& ip, int port) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return Err("not an IPv4 address: " + ip);
  if (port < 0 || port > 65535) return Err("bad port");
  return std::pair{a, port};
}

}  // namespace

Result<SocketOwner> TcpSocketOwner(const std::string& local_ip, int local_port, const std::string& remote_ip,
                                   int remote_port) {
  auto l = Parse(local_ip, local_port);
  auto r = Parse(remote_ip, remote_port);
  if (!l) return Err(l.error());
  if (!r) return Err(r.error());
  // Parse lets port 0 through, but Query takes a remote port of 0 to mean that the remote end is
  // not compared.
  if (local_port == 0 || remote_port == 0) return Err("bad port");
  return Query(l->first, l->second, r->first, r->second, ~0U);
}

Result<SocketOwner> PeerOwner(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
    return Err(std::string("peer address: ") + std::strerror(errno));
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET) return Err("peer is not IPv4");
  // The peer's socket: bound to the peer's address, connected to ours.
  return Query(peer.sin_addr, ntohs(peer.sin_port), self.sin_addr, ntohs(self.sin_port), ~0U);
}

Result<SocketOwner> ListenerOwner(const std::string& ip, int port) {
  auto l = Parse(ip, port);
  if (!l) return Err(l.error());
  in_addr any{};
  // A listener has no remote end: the zero port makes Query skip that comparison, and the mask
  // asks for the listening state alone.
  return Query(l->first, port, any, 0, 1U << TCP_LISTEN);
}

bool SocketOwnersKnown() { return true; }

bool ProcessHoldsSocket(int pid, uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* d = ::opendir(dir.c_str());
  // The folder cannot be opened when the process is gone or its descriptors may not be read, so
  // false does not prove that the socket is not held.
  if (!d) return false;
  bool found = false;
  char target[64];
  while (!found) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    // The descriptor may have been closed since readdir listed it; such an entry is passed over.
    if (n <= 0) continue;
    // readlinkat writes no terminating zero, so the length it returned bounds the comparison.
    found = std::string_view(target, std::size_t(n)) == want;
  }
  ::closedir(d);
  return found;
}

}  // namespace zv
