#pragma once
// The host's resolver configuration (/etc/resolv.conf) while the tunnel is up,
// on hosts without systemd-resolved: pointed at the tunnel's DNS server, with
// the original kept beside it so that it can always be put back, also after a
// run that never got to its clean-up (killed, power lost). A backup found at
// start means exactly that, and is restored first.
//
// The original is kept as it was: a symbolic link stays a link (with the same
// target), a file keeps its bytes and mode. Every change is a rename, so a
// reader sees either the old or the new configuration, never half of one.
#include <string>
#include <vector>

#include "util/error.h"

namespace zv::resolvconf {

inline constexpr const char* kPath = "/etc/resolv.conf";

// Where the original of path is kept while the tunnel is up.
std::string BackupPath(const std::string& path);

// Keeps the original (only if no backup exists yet: a second call must not
// overwrite the real original with our own file), then replaces path with a
// file naming only servers (IP address literals; anything else is refused).
// The original's search domains are kept. A missing path is left missing:
// the resolver then asks the local host, which is no leak.
Result<void> Point(const std::string& path, const std::vector<std::string>& servers);

// Puts the backup back in place of path. Returns true when there was one.
Result<bool> Restore(const std::string& path);

}  // namespace zv::resolvconf
