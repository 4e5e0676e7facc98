/*
 * Reads the kernel's IPv4 routes over rtnetlink and waits for word of their changes. ReadRoutes
 * sends one dump request on a socket of its own and feeds each received buffer to
 * ParseRouteMessages, which walks the messages and passes new-route bodies to ParseRoute. A
 * Watcher holds a separate non-blocking socket subscribed to change groups: Wait sleeps until it
 * is readable, then Drain empties it without parsing. A caller so learns that something changed,
 * not what, and has to read the table again.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/netwatch.h"

namespace zv::netwatch {

namespace {

// Refuses a T that does not fit whole. Testing off first keeps the subtraction from wrapping, and
// memcpy keeps the read valid at any alignment.
template <typename T>
bool ReadAt(std::span<const uint8_t> d, std::size_t off, T* out) {
  if (off > d.size() || d.size() - off < sizeof(T)) return false;
  std::memcpy(out, d.data() + off, sizeof(T));
  return true;
}

// b must hold at least 4 bytes, which the callers check. They are in network order, as address_v4
// takes them, so nothing is swapped.
asio::ip::address_v4 V4(std::span<const uint8_t> b) {
  asio::ip::address_v4::bytes_type a{};
  std::memcpy(a.data(), b.data(), 4);
  return asio::ip::address_v4(a);
}

// Attributes are (len, type) headers padded to 4 bytes; a length shorter than
// the header or past the end stops the walk (the message is then refused).
template <typename F>
bool ForEachAttr(std::span<const uint8_t> attrs, F fn) {
  std::size_t off = 0;
  while (attrs.size() - off >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, attrs.data() + off, sizeof a);
    // The lower bound also keeps the walk moving: a length of 0 would leave off where it is
    // forever.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > attrs.size() - off) return false;
    fn(a.rta_type, attrs.subspan(off + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    // The last attribute may lack its padding, so the step stops at the end: with rta_len 5 and 5
    // bytes left, RTA_ALIGN gives 8 but off moves by 5.
    off += std::min<std::size_t>(RTA_ALIGN(a.rta_len), attrs.size() - off);
  }
  return true;
}

// Appends the routes of one message to out; false means it is malformed. A message of another
// address family adds nothing and still counts as good.
bool ParseRoute(std::span<const uint8_t> body, std::vector<Route>& out) {
  rtmsg rm;
  if (!ReadAt(body, 0, &rm)) return false;
  if (rm.rtm_family != AF_INET) return true;
  Route r;
  r.dst_len = rm.rtm_dst_len;
  // This field is one byte wide; a larger table number comes in RTA_TABLE, which replaces it
  // below.
  r.table = rm.rtm_table;
  r.type = rm.rtm_type;
  r.flags = rm.rtm_flags;
  // Read only after the walk: each hop copies r, and attributes that belong in r may follow the
  // hop list.
  std::span<const uint8_t> multipath;
  const std::size_t head = NLMSG_ALIGN(sizeof(rtmsg));
  if (body.size() < head) return true;  // a bare rtmsg: no attributes
  bool ok = ForEachAttr(body.subspan(head), [&](uint16_t type, std::span<const uint8_t> v) {
    uint32_t u = 0;
    switch (type) {
      case RTA_DST:
        if (v.size() >= 4) r.dst = V4(v);
        break;
      case RTA_GATEWAY:
        if (v.size() >= 4) r.gateway = V4(v);
        break;
      case RTA_PREFSRC:
        if (v.size() >= 4) r.prefsrc = V4(v);
        break;
      case RTA_OIF:
        if (ReadAt(v, 0, &u)) r.oif = int(u);
        break;
      case RTA_PRIORITY:
        if (ReadAt(v, 0, &u)) r.priority = u;
        break;
      case RTA_TABLE:
        if (ReadAt(v, 0, &u)) r.table = u;
        break;
      case RTA_MULTIPATH:
        multipath = v;
        break;
      default:
        break;
    }
  });
  if (!ok) return false;
  if (multipath.empty()) {
    out.push_back(r);
    return true;
  }
  std::size_t off = 0;
  while (multipath.size() - off >= sizeof(rtnexthop)) {
    rtnexthop nh;
    std::memcpy(&nh, multipath.data() + off, sizeof nh);
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > multipath.size() - off) return false;
    // A hop shares destination, table and metric with the route but has its own interface. Flags
    // are merged, so a dead mark on either the route or the hop shows.
    Route hop = r;
    hop.oif = nh.rtnh_ifindex;
    hop.flags |= nh.rtnh_flags;
    // A hop without a gateway of its own must not inherit one from the route.
    hop.gateway.reset();
    const std::size_t ahead = RTNH_ALIGN(sizeof(rtnexthop));
    if (nh.rtnh_len > ahead) {
      if (!ForEachAttr(multipath.subspan(off + ahead, nh.rtnh_len - ahead),
                       [&](uint16_t type, std::span<const uint8_t> v) {
                         if (type == RTA_GATEWAY && v.size() >= 4) hop.gateway = V4(v);
                       }))
        return false;
    }
    out.push_back(hop);
    off += std::min<std::size_t>(RTNH_ALIGN(nh.rtnh_len), multipath.size() - off);
  }
  return true;
}

// Closes the descriptor on every return path; a copy would close it twice, so copying is ruled
// out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

Result<RouteBatch> ParseRouteMessages(std::span<const uint8_t> data) {
  RouteBatch b;
  std::size_t off = 0;
  while (data.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, data.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > data.size() - off)
      return Err("route message: length " + std::to_string(h.nlmsg_len) + " does not fit");
    auto body = data.subspan(off + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    // The end mark wins at once: bytes after it in the buffer are not looked at.
    if (h.nlmsg_type == NLMSG_DONE) {
      b.done = true;
      return b;
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      if (!ReadAt(body, 0, &e)) return Err("route message: short error");
      // The kernel sends errno negated, hence the minus. An error of 0 is an acknowledgement and
      // is passed over.
      if (e.error != 0) return Err(std::string("route dump: ") + std::strerror(-e.error));
    } else if (h.nlmsg_type == RTM_NEWROUTE) {
      if (!ParseRoute(body, b.routes)) return Err("route message: bad attribute");
    }
    off += std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), data.size() - off);
  }
  // Here 1 to 15 bytes are left, too few for a 16-byte header, so the buffer was cut.
  if (off != data.size()) return Err("route message: trailing bytes");
  return b;
}

Result<std::vector<Route>> ReadRoutes() {
  Fd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (s.fd < 0) return Err(std::string("netlink socket: ") + std::strerror(errno));
  // A dump that stalls must not hold the caller.
  timeval tv{1, 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The request as it goes on the wire: 16 bytes of header and 12 of rtmsg, with no gap between
  // them, make the 28 that NLMSG_LENGTH gives.
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Err(std::string("netlink send: ") + std::strerror(errno));
  std::vector<Route> routes;
  // One receive takes one datagram and loses what does not fit, hence the ample size.
  std::vector<uint8_t> buf(64 * 1024);
  // The socket's timeout bounds a single receive, this bounds the whole dump. It is tested between
  // receives, so a call can last about 3 seconds at worst.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::string("netlink receive: ") + std::strerror(errno));
    }
    auto b = ParseRouteMessages(std::span<const uint8_t>(buf.data(), std::size_t(n)));
    if (!b) return Err(b.error());
    routes.insert(routes.end(), b->routes.begin(), b->routes.end());
    if (b->done) return routes;
    if (n == 0) break;
  }
  // Routes gathered so far are dropped, so a caller never takes part of the table for all of it.
  return Err("route dump did not end");
}

std::string InterfaceName(int index) {
  char name[IF_NAMESIZE + 1] = {};
  // Tested before the cast, which would turn -1 into a huge index.
  if (index <= 0 || !::if_indextoname(unsigned(index), name)) return {};
  return name;
}

struct Watcher::Impl {
  // The stream descriptor takes ownership of fd and closes it when destroyed.
  explicit Impl(const Executor& ex, int fd) : sd(ex, fd) {}
  asio::posix::stream_descriptor sd;
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Watcher::~Watcher() = default;

Result<std::unique_ptr<Watcher>> Watcher::Open(const Executor& ex) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Err(std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // The message is built before close, which may overwrite errno.
    Error e{std::string("netlink bind: ") + std::strerror(errno)};
    ::close(fd);
    return Err(e);
  }
  return std::unique_ptr<Watcher>(new Watcher(std::make_unique<Impl>(ex, fd)));
}

// The contents are discarded, so a message longer than buf does no harm.
bool Watcher::Drain() {
  bool any = false;
  uint8_t buf[8192];
  // The queue is finite: never read more than it can hold, even if the kernel keeps adding.
  for (int i = 0; i < 4096; ++i) {
    ssize_t n = ::recv(impl_->sd.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Lost messages: something changed, what exactly is no longer known.
    if (n < 0 && errno == ENOBUFS) {
      // Reporting the overflow clears it, so the loop goes on to consume what is still queued.
      any = true;
      continue;
    }
    // Normally the queue is empty now. Any other failure ends the loop too, and changes seen
    // before it still count.
    break;
  }
  return any;
}

Task<bool> Watcher::Wait(const CancelToken& tok) {
  // Readable yet nothing to read, again and again: the socket is broken.
  for (int empty = 0; empty < 100; ++empty) {
    if (tok.Cancelled()) co_return false;
    // The descriptor comes in as a parameter, not a capture: a coroutine's frame keeps its
    // parameters, while captures stay in the lambda object.
    auto waited = co_await UntilCancelled(
        tok, [](asio::posix::stream_descriptor& sd) -> Task<std::error_code> {
          auto [ec] = co_await sd.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
          co_return ec;
        }(impl_->sd));
    // Cancellation and a failed wait both give false; a caller that must tell them apart has to
    // look at tok.
    if (!waited) co_return false;
    if (*waited) co_return false;
    if (Drain()) co_return true;
  }
  co_return false;
}

}  // namespace zv::netwatch
