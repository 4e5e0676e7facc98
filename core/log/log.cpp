/*
 * Turns each log event into one line of text and sends it to standard error and to every live
 * capture. Logger() runs Init() first, so the globals are built once, on first use, whichever
 * thread gets there first. An event that passes the logger's level goes to the one distributing
 * sink, which hands it to the stderr sink and the captures. Both kinds of sink build their text
 * with FormatLine, so a captured line matches the written one except for its newline.
 */
#include "log/log.h"

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <ctime>
#include <mutex>

#include "util/platform.h"

namespace zv::log {

namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
  }
  return "info";
}

// Trace folds into debug; whatever is above warn, critical included, comes out as error.
Level FromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::kDebug;
    case spdlog::level::info: return Level::kInfo;
    case spdlog::level::warn: return Level::kWarning;
    default: return Level::kError;
  }
}

// An empty message needs quotes too, so that msg= is still followed by a value. The bytes are
// taken as unsigned because std::isalnum is undefined for negative values.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+'))
      return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become hex, so 0x1b is written as \x1b. Bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 text readable.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto line = FormatLine(msg.time, FromSpd(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

std::once_flag g_once;
std::shared_ptr<spdlog::logger> g_logger;
// The logger's one sink. Captures join and leave it while other threads log:
// its list of sinks is changed and walked under one lock, so a capture that
// leaves is never written to again (the logger's own list is not safe for that).
std::shared_ptr<spdlog::sinks::dist_sink_mt> g_sinks;

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point t, Level l, std::string_view msg) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  long off = 0;
  const std::tm tm = platform::LocalTime(tt, &off);
  char ts[64];
  std::size_t n = std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = "time=\"";
  out.append(ts, n);
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that the division and remainder work on a positive number:
    // -12600 seconds gives '-', 3 hours and 30 minutes, written -03:30.
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  out += "\" level=";
  out += LevelName(l);
  out += " msg=";
  if (NeedsQuoting(msg)) {
    AppendQuoted(out, msg);
  } else {
    out.append(msg);
  }
  return out;
}

void Init() {
  std::call_once(g_once, [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>());
    g_sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    g_sinks->add_sink(sink);
    g_logger = std::make_shared<spdlog::logger>("zv", g_sinks);
    g_logger->set_level(spdlog::level::info);
    // Trace is the lowest level, so every line that is logged is flushed at once.
    g_logger->flush_on(spdlog::level::trace);
  });
}

spdlog::logger& Logger() {
  Init();
  return *g_logger;
}

void SetLevel(Level l) {
  Logger().set_level(l == Level::kDebug     ? spdlog::level::debug
                     : l == Level::kInfo    ? spdlog::level::info
                     : l == Level::kWarning ? spdlog::level::warn
                                            : spdlog::level::err);
}

bool DebugEnabled() { return Logger().should_log(spdlog::level::debug); }

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  // Guards lines between the logging threads that append and a test that reads. The base class's
  // own mutex is held only around its sink calls, not by Lines().
  mutable std::mutex read_mu;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto line = FormatLine(msg.time, FromSpd(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
    std::lock_guard lk(read_mu);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  // g_sinks is null until Init() has run, and a capture may be made before anything is logged.
  Init();
  g_sinks->add_sink(sink_);
}

Capture::~Capture() { g_sinks->remove_sink(sink_); }

std::vector<std::string> Capture::Lines() const {
  // The copy is complete before the lock is released, so the caller's lines don't change as
  // logging goes on.
  std::lock_guard lk(sink_->read_mu);
  return sink_->lines;
}

std::string Capture::Text() const {
  std::string t;
  for (auto& l : Lines()) t += l + "\n";
  return t;
}

}  // namespace zv::log
