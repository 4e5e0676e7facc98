/*
 * Finds the executable behind a flow by going from addresses to socket, from socket to process,
 * and from process to its /proc link. ProgramOf asks the kernel over a sock_diag netlink socket
 * for the flow's uid and inode, then looks for a process holding that inode, first among the
 * recent owners and then through /proc. The recent pids are the only state kept between calls; the
 * mutex covers just copying and updating them, so the slow lookups run unlocked.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "approute/flow_owner.h"
#include "util/socket_owner.h"

namespace zv::approute {

namespace {

// Owners remembered; each costs a look through its descriptors on a miss.
constexpr std::size_t kRecentOwners = 8;
// Processes looked at, at most, when the owner is none of the recent ones.
constexpr int kMaxProcesses = 16384;
// Sockets read, at most, from one table dump.
constexpr int kMaxDumpEntries = 65536;

// The uid decides which processes are searched first; the inode identifies the socket itself.
struct SockRef {
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// Sole owner of a descriptor: a moved-from Fd holds -1, so the descriptor is closed once even
// after Send hands it out.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The address as the kernel table holds it for a socket of `family`: an IPv4
// address in an IPv6 socket is v4-mapped.
std::optional<std::array<uint32_t, 4>> Raw(const asio::ip::address& a, int family) {
  std::array<uint32_t, 4> out{};
  if (family == AF_INET) {
    asio::ip::address_v4 v4;
    if (a.is_v4()) {
      v4 = a.to_v4();
    } else if (a.to_v6().is_v4_mapped()) {
      v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    } else {
      // A true IPv6 address has no IPv4 form; the callers report this as "no such socket".
      return std::nullopt;
    }
    auto b = v4.to_bytes();
    std::memcpy(out.data(), b.data(), 4);
    return out;
  }
  asio::ip::address_v6 v6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  auto b = v6.to_bytes();
  std::memcpy(out.data(), b.data(), 16);
  return out;
}

// Only the first 4 bytes count for IPv4, all 16 for IPv6.
bool Same(const uint32_t* table, const std::array<uint32_t, 4>& want, int family) {
  return std::memcmp(table, want.data(), family == AF_INET ? 4 : 16) == 0;
}

bool Unspecified(const uint32_t* table, int family) {
  static const uint32_t zero[4] = {};
  return std::memcmp(table, zero, family == AF_INET ? 4 : 16) == 0;
}

// Each query opens its own socket, so the constant sequence number cannot mix up answers of two
// queries. Flags of 0 ask for one socket, NLM_F_DUMP for the whole table. The returned Fd must
// live until Receive is done.
Result<Fd> Send(inet_diag_req_v2 req, uint16_t flags) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return Err(std::string("sock_diag socket: ") + std::strerror(errno));
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | flags;
  msg.nlh.nlmsg_seq = 1;
  msg.req = req;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Err(std::string("sock_diag send: ") + std::strerror(errno));
  return std::move(s);
}

// Reads answers until the kernel is done; `each` returns true to stop early.
template <typename F>
Result<void> Receive(int fd, F each) {
  alignas(nlmsghdr) char buf[32768];
  int seen = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The one-second limit applies to each wait, not to the whole dump.
    if (::poll(&p, 1, 1000) <= 0) return Err("sock_diag: no answer");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return Err(std::string("sock_diag recv: ") + std::strerror(errno));
    // One datagram may carry several messages; NLMSG_NEXT lowers n by each one's aligned length,
    // and when no whole message is left the outer loop waits for the next datagram.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, std::size_t(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return {};
        if (e->error == -ENOENT) return Err("no such socket");
        return Err(std::string("sock_diag: ") + std::strerror(-e->error));
      }
      // The length check keeps the cast below within the message.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      if (each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)))) return {};
      // Reaching the cap counts as success, so the caller decides from the entries seen so far.
      if (++seen >= kMaxDumpEntries) return {};
    }
  }
}

// A TCP socket is found by its four addresses at once.
Result<SockRef> TcpSocket(const FlowAddrs& f, int family) {
  auto src = Raw(f.src, family), dst = Raw(f.dst, family);
  if (!src || !dst) return Err("no such socket");
  inet_diag_req_v2 req{};
  req.sdiag_family = uint8_t(family);
  req.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so no socket is ruled out by its state.
  req.idiag_states = ~0U;
  req.id.idiag_sport = htons(f.sport);
  req.id.idiag_dport = htons(f.dport);
  std::memcpy(req.id.idiag_src, src->data(), sizeof req.id.idiag_src);
  std::memcpy(req.id.idiag_dst, dst->data(), sizeof req.id.idiag_dst);
  // No cookie is known for the socket, so the kernel is told not to compare it.
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto s = Send(req, 0);
  if (!s) return Err(s.error());
  std::optional<SockRef> found;
  auto r = Receive(s->fd, [&](const inet_diag_msg& m) {
    // The kernel's lookup may fall back to a listening socket on the same port; its remote end
    // differs, so it is not taken as the flow's owner.
    if (m.id.idiag_sport != htons(f.sport) || m.id.idiag_dport != htons(f.dport) ||
        !Same(m.id.idiag_src, *src, family) || !Same(m.id.idiag_dst, *dst, family))
      return false;
    found = SockRef{m.idiag_uid, m.idiag_inode};
    // A single lookup is not followed by NLMSG_DONE, so this is what ends Receive after the
    // answer.
    return true;
  });
  if (!r) return Err(r.error());
  if (!found) return Err("no such socket");
  return *found;
}

// A datagram socket may be connected to the destination or send to many from
// one port: the table is read and the connected one preferred.
Result<SockRef> UdpSocket(const FlowAddrs& f, int family) {
  auto src = Raw(f.src, family), dst = Raw(f.dst, family);
  if (!src || !dst) return Err("no such socket");
  inet_diag_req_v2 req{};
  req.sdiag_family = uint8_t(family);
  req.sdiag_protocol = IPPROTO_UDP;
  req.idiag_states = ~0U;
  // The request names no ports or addresses; the callback does the filtering.
  auto s = Send(req, NLM_F_DUMP);
  if (!s) return Err(s.error());
  std::optional<SockRef> connected, bound;
  auto r = Receive(s->fd, [&](const inet_diag_msg& m) {
    if (m.id.idiag_sport != htons(f.sport)) return false;
    // A socket bound to the wildcard address shows a zero source here but can still have sent the
    // flow.
    if (!Same(m.id.idiag_src, *src, family) && !Unspecified(m.id.idiag_src, family)) return false;
    if (m.id.idiag_dport == htons(f.dport) && Same(m.id.idiag_dst, *dst, family)) {
      connected = SockRef{m.idiag_uid, m.idiag_inode};
      return true;
    }
    // Only the first unconnected socket is kept, and the scan goes on because a connected one may
    // still follow and takes precedence.
    if (m.id.idiag_dport == 0 && !bound) bound = SockRef{m.idiag_uid, m.idiag_inode};
    return false;
  });
  if (!r) return Err(r.error());
  if (connected) return *connected;
  if (bound) return *bound;
  return Err("no such socket");
}

// Returns the first family's socket that has an inode; if none does, the error comes from the last
// family tried.
Result<SockRef> FindSocket(const FlowAddrs& f) {
  // An IPv4 flow may come from an IPv6 socket (dual stack); an IPv6 one only from IPv6.
  const bool v4 = f.src.is_v4() || f.src.to_v6().is_v4_mapped();
  Error last{"no such socket"};
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET && !v4) continue;
    auto r = f.tcp ? TcpSocket(f, family) : UdpSocket(f, family);
    // Inode 0 means the socket is no longer attached to a file, as in TIME_WAIT, so no process
    // could be found for it.
    if (r && r->inode != 0) return r;
    if (!r) last = r.error();
    else last = Error{"the socket is closed"};
  }
  return Err(last);
}

Result<std::string> Executable(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  char target[4096];
  ssize_t n = ::readlink(path, target, sizeof target - 1);
  if (n <= 0) return Err(std::string("no executable for process ") + std::to_string(pid));
  // readlink does not terminate the string, so its length comes from n.
  std::string exe(target, std::size_t(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this suffix once the running file has been unlinked, for example by an
  // upgrade. Cutting it turns "/usr/bin/x (deleted)" into "/usr/bin/x", which can match a listed
  // path again.
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Processes of the socket's user first: the socket was made with that user's
// rights, and a process directory belongs to its user.
std::optional<int> SearchProcesses(uint32_t uid, uint64_t inode) {
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<int> others;
  std::optional<int> found;
  int seen = 0;
  while (!found && seen < kMaxProcesses) {
    dirent* e = ::readdir(d);
    if (!e) break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers throughout are processes: "self" yields no digits and "12a"
    // stops at the "a".
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    // Processes of other users count too, so the cap bounds both this loop and the pass over
    // others.
    ++seen;
    struct stat st {};
    // The process may have exited since readdir named it.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
    if (st.st_uid != uid) {
      others.push_back(int(pid));
      continue;
    }
    if (ProcessHoldsSocket(int(pid), inode)) found = int(pid);
  }
  ::closedir(d);
  // A process that changed its user since it made the socket.
  for (std::size_t i = 0; !found && i < others.size(); ++i)
    if (ProcessHoldsSocket(others[i], inode)) found = others[i];
  return found;
}

}  // namespace

Result<std::string> FlowOwners::ProgramOf(const FlowAddrs& f) {
  auto sock = FindSocket(f);
  if (!sock) return Err(sock.error());
  // Working on a copy lets other calls proceed while descriptors are examined.
  std::deque<int> recent;
  {
    std::lock_guard lk(mu_);
    recent = recent_;
  }
  std::optional<int> pid;
  for (int p : recent) {
    // A remembered pid is checked against this inode each time, so one that has exited or been
    // reused is not accepted on memory alone.
    if (ProcessHoldsSocket(p, sock->inode)) {
      pid = p;
      break;
    }
  }
  if (!pid) pid = SearchProcesses(sock->uid, sock->inode);
  if (!pid) return Err("no process holds the socket");
  {
    std::lock_guard lk(mu_);
    // Erasing first keeps each pid in the list once: with 7, 3, 9 and owner 3 it becomes 3, 7, 9.
    // A call adds at most one entry, so a single pop_back is enough to hold the limit.
    std::erase(recent_, *pid);
    recent_.push_front(*pid);
    if (recent_.size() > kRecentOwners) recent_.pop_back();
  }
  return Executable(*pid);
}

}  // namespace zv::approute
