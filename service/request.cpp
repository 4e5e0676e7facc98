/*
 * Turns the JSON body of a start request into a StartRequest, or into an error for the first
 * member that fails. ParseStartRequest goes through the members in a fixed order and returns at
 * once on a bad one, so callers never receive a half-checked request. The text checks build on
 * each other: IsHostPort and IsIPv4Port split at the last colon and pass the halves to ParsePort,
 * IsIPv4 and IsHostName. They keep no state and only look at the caller's text.
 */
#include "service/request.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "approute/app_route.h"

namespace zv::service {

namespace {

using json = nlohmann::json;

bool ParsePort(std::string_view p) {
  // Refusing a leading zero rules out both port 0 and second spellings such as "080".
  if (p.empty() || p.size() > 5 || p[0] == '0') return false;
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The pointer test refuses trailing text: "80a" parses as 80 but stops at the a. "65536" has an
  // allowed length and fails on the range.
  return ec == std::errc() && ptr == p.data() + p.size() && v >= 1 && v <= 65535;
}

// A DNS name: labels of letters, digits, '-' and '_' (not starting or ending
// with '-'), separated by single dots, at most 253 bytes.
bool IsHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes h.size() so that a trailing dot is caught: "a." sets start to 2, the size,
  // and the empty label found there is refused.
  while (start <= h.size()) {
    auto dot = h.find('.', start);
    auto label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

bool IsIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    auto num = s.substr(i, j - i);
    // "0" passes and "01" does not. At most three digits means v cannot exceed 999, so the
    // conversion below cannot overflow and its result code need not be checked.
    if (num.empty() || num.size() > 3 || (num.size() > 1 && num[0] == '0')) return false;
    unsigned v = 0;
    std::from_chars(num.data(), num.data() + num.size(), v);
    if (v > 255) return false;
    ++parts;
    // The fourth number must end the text; in "1.2.3.4.5" j stops at a dot, so it is refused.
    if (parts == 4) return j == s.size();
    if (j >= s.size() || s[j] != '.') return false;
    i = j + 1;
  }
  return false;
}

bool IsHostPort(std::string_view s) {
  // Splitting at the last colon leaves any earlier colon in the host, where neither host check
  // accepts it, so IPv6 texts are refused.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto host = s.substr(0, colon);
  return ParsePort(s.substr(colon + 1)) && (IsIPv4(host) || IsHostName(host));
}

bool IsIPv4Port(std::string_view s) {
  auto colon = s.rfind(':');
  return colon != std::string_view::npos && IsIPv4(s.substr(0, colon)) && ParsePort(s.substr(colon + 1));
}

Result<StartRequest> ParseStartRequest(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value, which is tested first.
  json j = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Err("body is not JSON");
  if (!j.is_object()) return Err("body is not a JSON object");
  StartRequest r;

  auto servers = j.find("servers");
  if (servers == j.end() || !servers->is_array()) return Err("\"servers\" must be an array of host:port texts");
  if (servers->empty()) return Err("\"servers\" must hold at least one server");
  if (servers->size() > kMaxServers) return Err("\"servers\" holds more than " + std::to_string(kMaxServers));
  for (const auto& s : *servers) {
    // The type test must come first, since get_ref throws on a value that is not a string. The
    // same order is kept in the checks below.
    if (!s.is_string() || !IsHostPort(s.get_ref<const std::string&>()))
      return Err("\"servers\" entry is not host:port: " + s.dump());
    r.servers.push_back(s.get<std::string>());
  }

  auto token = j.find("token");
  if (token == j.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return Err("\"token\" must be a non-empty text");
  r.token = token->get<std::string>();
  if (r.token.size() > kMaxToken) return Err("\"token\" is too long");
  // Read as unsigned char because bytes of 0x80 and up may be negative as plain char, and would
  // then count as below 0x20 and refuse non-ASCII tokens.
  for (unsigned char c : r.token)
    if (c < 0x20 || c == 0x7f) return Err("\"token\" holds a control character");

  auto dnr = j.find("donotRoute");
  if (dnr != j.end() && !dnr->is_null()) {
    if (!dnr->is_array()) return Err("\"donotRoute\" must be an array of IPv4 addresses");
    // Counted before duplicates are dropped, so a list over the limit is refused even if it
    // repeats one address.
    if (dnr->size() > kMaxDoNotRoute)
      return Err("\"donotRoute\" holds more than " + std::to_string(kMaxDoNotRoute) + " entries");
    std::unordered_set<std::string> seen;
    for (const auto& a : *dnr) {
      if (!a.is_string() || !IsIPv4(a.get_ref<const std::string&>()))
        return Err("\"donotRoute\" entry is not an IPv4 address: " + a.dump());
      // insert reports true only for the first sighting, so a, b, a becomes a, b in the order
      // given.
      if (seen.insert(a.get<std::string>()).second) r.donotRoute.push_back(a.get<std::string>());
    }
  }

  auto st = j.find("settings");
  if (st == j.end() || !st->is_object()) return Err("\"settings\" must be an object");
  // A missing member comes back as null, so the checks below give the same error for missing and
  // wrongly typed. The pointers lead into j, which must outlive them and stay unchanged.
  auto member = [&](const char* name) -> const json* {
    auto it = st->find(name);
    return it == st->end() ? nullptr : &*it;
  };
  const json* smart = member("enableSmartRoute");
  const json* dns = member("dns");
  const json* notun = member("disableTUN");
  const json* socks = member("socks5Proxy");
  if (!smart || !smart->is_boolean()) return Err("\"settings.enableSmartRoute\" must be a boolean");
  if (!dns || !dns->is_string()) return Err("\"settings.dns\" must be a text");
  if (!notun || !notun->is_boolean()) return Err("\"settings.disableTUN\" must be a boolean");
  if (!socks || !socks->is_string()) return Err("\"settings.socks5Proxy\" must be a text");
  r.settings.enableSmartRoute = smart->get<bool>();
  r.settings.dns = dns->get<std::string>();
  r.settings.disableTUN = notun->get<bool>();
  r.settings.socks5Proxy = socks->get<std::string>();
  if (!r.settings.dns.empty() && !IsIPv4(r.settings.dns))
    return Err("\"settings.dns\" must be empty or an IPv4 address");
  if (!r.settings.socks5Proxy.empty() && !IsIPv4Port(r.settings.socks5Proxy))
    return Err("\"settings.socks5Proxy\" must be empty or IPv4:port");

  // Optional: absent or null leaves the mode empty, which means per-program routing is off. Once
  // present, both mode and apps are required.
  if (const json* apps = member("appRoute"); apps && !apps->is_null()) {
    if (!apps->is_object()) return Err("\"settings.appRoute\" must be an object");
    auto mode = apps->find("mode");
    if (mode == apps->end() || !mode->is_string() || !approute::ParseMode(mode->get<std::string>()))
      return Err("\"settings.appRoute.mode\" must be \"bypass\" or \"only\"");
    auto list = apps->find("apps");
    if (list == apps->end() || !list->is_array()) return Err("\"settings.appRoute.apps\" must be an array of paths");
    if (list->size() > approute::kMaxPrograms)
      return Err("\"settings.appRoute.apps\" holds more than " + std::to_string(approute::kMaxPrograms) + " entries");
    // Gathered here and moved into r together with the mode once the whole list has passed.
    std::vector<std::string> programs;
    for (const auto& p : *list) {
      if (!p.is_string() || p.get_ref<const std::string&>().empty())
        return Err("\"settings.appRoute.apps\" entry is not a path");
      // Each entry alone, with the rules the core reads its list by: a line
      // break inside one would otherwise make two entries of it there.
      const std::string& path = p.get_ref<const std::string&>();
      // programs holds the entries accepted so far, so size() + 1 is the position counted from
      // one: after two good entries the message says entry 3.
      if (path.find('\n') != std::string::npos)
        return Err("\"settings.appRoute.apps\": entry " + std::to_string(programs.size() + 1) + " has a control character");
      // Only the verdict of ParseList is used; the path is stored as it was sent.
      auto one = approute::ParseList(path);
      if (!one) return Err("\"settings.appRoute.apps\": " + one.error().msg);
      programs.push_back(path);
    }
    r.settings.appRouteMode = mode->get<std::string>();
    r.settings.appRoutePrograms = std::move(programs);
  }

  // Optional flags: absent or null leaves the default, anything but a boolean is refused.
  for (auto [name, flag] : {std::pair<const char*, bool*>{"is_debug", &r.is_debug},
                            {"blockSwitch", &r.blockSwitch},
                            {"allowLan", &r.allowLan}}) {
    // Each pair ties a member's name to its field in r, so a new optional flag needs only another
    // pair in the list above.
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return Err(std::string("\"") + name + "\" must be a boolean");
    *flag = it->get<bool>();
  }
  // Members with other names are not looked at, so extra ones do not make a request fail.
  return r;
}

}  // namespace zv::service
