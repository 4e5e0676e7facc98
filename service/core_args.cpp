/*
 * Builds the core's argument vector from a start request and the service's own file paths.
 * Optional settings add their words only when set, and each value is an element of its own, so
 * spaces in it do not split it.
 */
#include "service/core_args.h"

namespace zv::service {

std::vector<std::string> CoreArgs(const StartRequest& r, const CoreFiles& f) {
  std::vector<std::string> a{f.core, "cmd"};
  std::string servers;
  for (const auto& s : r.servers) {
    // The comma goes before every server but the first: "a" and "b" give "a,b".
    if (!servers.empty()) servers += ',';
    servers += s;
  }
  a.insert(a.end(), {"-servers", servers, "-token_fd", std::to_string(f.token_fd)});
  if (!r.settings.disableTUN) a.push_back("-tun");
  if (!r.settings.socks5Proxy.empty()) a.insert(a.end(), {"-socks5", r.settings.socks5Proxy});
  if (!r.settings.dns.empty()) a.insert(a.end(), {"-dns", r.settings.dns});
  if (r.settings.enableSmartRoute) a.insert(a.end(), {"-smart_cncidr", f.cidr_file, "-smart_domain", f.domain_file});
  if (!r.settings.appRouteMode.empty()) {
    std::string list;
    // Every program ends with a newline, the last one too, and the whole list travels as one
    // argument.
    for (const auto& p : r.settings.appRoutePrograms) list += p + '\n';
    a.insert(a.end(), {"-app_route", r.settings.appRouteMode, "-app_list", list});
  }
  if (!f.work_dir.empty()) a.insert(a.end(), {"-work_dir", f.work_dir});
  // Debug lines, but no diagnostic listener: a root-run core would serve its
  // profiles and memory to every local user.
  if (r.is_debug) a.insert(a.end(), {"-verbose", "-no_diag"});
  a.push_back("-dns_cache");
  return a;
}

}  // namespace zv::service
