#pragma once
// Where the engine's error lines go. The default, Std, formats them as
// "socks5: <date> <time> [E]: <text>" into a sink that discards everything
// unless one is given, so by default no engine line reaches any log.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zv::socks5 {

class Logger {
 public:
  virtual ~Logger() = default;
  // text is already formatted.
  virtual void Errorf(std::string_view text) = 0;
};

class Std final : public Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // No sink: every line is discarded.
  explicit Std(Sink sink = nullptr) : sink_(std::move(sink)) {}
  void Errorf(std::string_view text) override;

 private:
  Sink sink_;
};

inline std::shared_ptr<Logger> NewStdLogger(Std::Sink sink = nullptr) {
  return std::make_shared<Std>(std::move(sink));
}

template <typename... A>
void Errorf(Logger& l, fmt::format_string<A...> f, A&&... a) {
  l.Errorf(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace zv::socks5
