#pragma once
// Whether a local user may run the VPN (the caller's uid comes from the
// kernel's socket table, util/socket_owner.h).
#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace zv::service {

// Root, or a user whose primary or supplementary groups include `group`.
bool UserAllowed(uid_t uid, const std::string& group);

}  // namespace zv::service
