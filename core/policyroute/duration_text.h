#pragma once
// Durations in log lines, written the compact way operators read them:
// "850ns", "12.5µs", "1.234567ms", "2.5s", "1m3.25s".
#include <spdlog/fmt/fmt.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace zv::policyroute {

inline std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  // whole units plus a fraction of `digits` decimals, trailing zeros dropped
  auto frac = [](uint64_t whole, uint64_t rem, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (rem != 0) {
      std::string f = fmt::format("{:0{}}", rem, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u / 1000, u % 1000, 3, "µs");
  if (u < 1000000000) return sign + frac(u / 1000000, u % 1000000, 6, "ms");
  uint64_t secs = u / 1000000000, rem = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  return out + frac(secs % 60, rem, 9, "s");
}

}  // namespace zv::policyroute
