#pragma once
// The process-wide levelled logger: one line per event on standard error,
//   time="<local RFC 3339>" level=<level> msg="<message>"
// Messages are formatted with fmt ("{}" placeholders).
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace zv::log {

enum class Level { kDebug, kInfo, kWarning, kError };

// Installs the logger (idempotent). Without a call the first log line does it.
void Init();
void SetLevel(Level l);
bool DebugEnabled();

spdlog::logger& Logger();

template <typename... A>
void Debug(fmt::format_string<A...> f, A&&... a) {
  Logger().debug(f, std::forward<A>(a)...);
}
template <typename... A>
void Info(fmt::format_string<A...> f, A&&... a) {
  Logger().info(f, std::forward<A>(a)...);
}
template <typename... A>
void Warn(fmt::format_string<A...> f, A&&... a) {
  Logger().warn(f, std::forward<A>(a)...);
}
template <typename... A>
void Error(fmt::format_string<A...> f, A&&... a) {
  Logger().error(f, std::forward<A>(a)...);
}

// Formats one line the way the logger writes it (without the newline).
std::string FormatLine(std::chrono::system_clock::time_point t, Level l, std::string_view msg);

// Collects every line logged while it exists (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  std::vector<std::string> Lines() const;
  std::string Text() const;
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zv::log
