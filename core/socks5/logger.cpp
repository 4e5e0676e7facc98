/*
 * Turns an engine error into one line, stamped with the local time to the second, and passes it to
 * the configured sink.
 */
#include "socks5/logger.h"

#include <ctime>

#include "util/platform.h"

namespace zv::socks5 {

void Std::Errorf(std::string_view text) {
  if (!sink_) return;  // the discarding default costs no formatting
  std::time_t now = std::time(nullptr);
  const std::tm tm = platform::LocalTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  sink_(fmt::format("socks5: {} [E]: {}", stamp, text));
}

}  // namespace zv::socks5
