/*
 * Decides from the user and group databases whether a uid may run the VPN, with a failed or empty
 * lookup counting as no.
 */
#include "service/peer.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace zv::service {

bool UserAllowed(uid_t uid, const std::string& group_name) {
  if (uid == 0) return true;
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* grp = nullptr;
  // An unknown group returns 0 with a null grp, so both are tested.
  if (::getgrnam_r(group_name.c_str(), &gr, buf.data(), buf.size(), &grp) != 0 || !grp) return false;
  const gid_t want = grp->gr_gid;
  std::vector<char> pbuf(16384);
  passwd pw{};
  passwd* pwp = nullptr;
  if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pwp) != 0 || !pwp) return false;
  if (pwp->pw_gid == want) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // With more than 64 groups the first call fails and sets count to the number needed.
  if (::getgrouplist(pwp->pw_name, pwp->pw_gid, groups.data(), &count) < 0) {
    groups.resize(std::size_t(count));
    if (::getgrouplist(pwp->pw_name, pwp->pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[std::size_t(i)] == want) return true;
  return false;
}

}  // namespace zv::service
