#include "service/peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zv::service {

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<uid_t> PeerUid(const std::string& client_ip, int client_port, const std::string& server_ip, int server_port) {
  in_addr src{}, dst{};
  if (::inet_pton(AF_INET, client_ip.c_str(), &src) != 1 || ::inet_pton(AF_INET, server_ip.c_str(), &dst) != 1)
    return Err("peer is not an IPv4 address");
  if (client_port <= 0 || client_port > 65535 || server_port <= 0 || server_port > 65535) return Err("bad port");

  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return Err(std::string("sock_diag socket: ") + std::strerror(errno));

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = htons(uint16_t(client_port));
  msg.req.id.idiag_dport = htons(uint16_t(server_port));
  msg.req.id.idiag_src[0] = src.s_addr;
  msg.req.id.idiag_dst[0] = dst.s_addr;
  msg.req.id.idiag_if = 0;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Err(std::string("sock_diag send: ") + std::strerror(errno));

  pollfd p{s.fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return Err("sock_diag: no answer");
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
  if (n < 0) return Err(std::string("sock_diag recv: ") + std::strerror(errno));
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, std::size_t(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) return Err("no such connection");
      return Err(std::string("sock_diag: ") + std::strerror(-e->error));
    }
    if (h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel matched the exact 4-tuple; check it all the same.
    if (m->id.idiag_src[0] != src.s_addr || m->id.idiag_sport != htons(uint16_t(client_port)) ||
        m->id.idiag_dst[0] != dst.s_addr || m->id.idiag_dport != htons(uint16_t(server_port)))
      continue;
    return uid_t(m->idiag_uid);
  }
  return Err("no such connection");
}

bool UserAllowed(uid_t uid, const std::string& group_name) {
  if (uid == 0) return true;
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* grp = nullptr;
  if (::getgrnam_r(group_name.c_str(), &gr, buf.data(), buf.size(), &grp) != 0 || !grp) return false;
  const gid_t want = grp->gr_gid;
  std::vector<char> pbuf(16384);
  passwd pw{};
  passwd* pwp = nullptr;
  if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || !pwp) return false;
  if (pwp->pw_gid == want) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(pwp->pw_name, pwp->pw_gid, groups.data(), &count) < 0) {
    groups.resize(std::size_t(count));
    if (::getgrouplist(pwp->pw_name, pwp->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[std::size_t(i)] == want) return true;
  return false;
}

}  // namespace zv::service
