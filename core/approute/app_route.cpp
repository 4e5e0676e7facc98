/*
 * Turns a mode and a program list given as text into a direct-or-not decision for each flow.
 * ParseMode and ParseList check the text, the AppRoute constructor resolves the paths into a set,
 * and Direct gets the flow's program from FlowOwners and leaves the choice to DirectFor.
 */
#include "approute/app_route.h"

#include <cstdlib>

#include "log/log.h"

namespace zv::approute {

Result<Mode> ParseMode(std::string_view text) {
  if (text == "bypass") return Mode::kBypass;
  if (text == "only") return Mode::kOnly;
  return Err(fmt::format("app route mode must be bypass or only, not \"{}\"", text));
}

Result<std::vector<std::string>> ParseList(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    // Without a final newline nl is text.size(), so start passes the end and the loop stops: for
    // "/a" start becomes 3.
    start = nl + 1;
    if (line.empty()) continue;
    if (line.front() != '/') return Err(fmt::format("app route entry {} is not an absolute path", out.size() + 1));
    if (line.size() > kMaxPathLength) return Err(fmt::format("app route entry {} is too long", out.size() + 1));
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7f) return Err(fmt::format("app route entry {} has a control character", out.size() + 1));
    // Checked before adding, so exactly kMaxPrograms entries pass; empty lines do not count.
    if (out.size() == kMaxPrograms) return Err(fmt::format("more than {} app route entries", kMaxPrograms));
    out.emplace_back(line);
  }
  return out;
}

namespace {

std::string Resolved(const std::string& path) {
#ifdef _WIN32
  return path;
#else
  // With a null buffer realpath allocates the result, hence the free below.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return path;  // not installed (yet): kept as written
  std::string out(r);
  std::free(r);
  return out;
#endif
}

}  // namespace

AppRoute::AppRoute(Mode mode, const std::vector<std::string>& programs) : mode_(mode) {
  for (const auto& p : programs) programs_.insert(Resolved(p));
}

bool AppRoute::DirectFor(const std::string& program) const {
  // Otherwise "only" mode would take the empty path as unlisted and send the flow direct.
  if (program.empty()) return false;
  const bool listed = Listed(program);
  return mode_ == Mode::kBypass ? listed : !listed;
}

bool AppRoute::Direct(const FlowAddrs& f) {
  auto program = owners_.ProgramOf(f);
  if (!program) {
    log::Debug("app route: no program for {}:{} -> {}:{}: {}", f.src.to_string(), f.sport, f.dst.to_string(),
               f.dport, program.error().msg);
    return false;
  }
  const bool direct = DirectFor(*program);
  log::Debug("app route: {} {}:{} from {}", direct ? "direct" : "tunnel", f.dst.to_string(), f.dport, *program);
  return direct;
}

}  // namespace zv::approute
