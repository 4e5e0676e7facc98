/*
 * Checks the text layout of log lines, the level filter, and captures that open and close while
 * other threads log. The time zone, the log level and descriptor 2 belong to the whole process, so
 * the tests set the ones they depend on themselves.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "log/log.h"

using namespace zv;

TEST(Log, LineFormatQuotesAndLevels) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1765798776);  // 2025-12-15T11:39:36Z
  EXPECT_EQ(log::FormatLine(t, log::Level::kInfo, "start task: TUN server"),
            "time=\"2025-12-15T11:39:36Z\" level=info msg=\"start task: TUN server\"");
  EXPECT_EQ(log::FormatLine(t, log::Level::kWarning, "plain"), "time=\"2025-12-15T11:39:36Z\" level=warning msg=plain");
  EXPECT_EQ(log::FormatLine(t, log::Level::kError, "a \"q\"\nb"),
            "time=\"2025-12-15T11:39:36Z\" level=error msg=\"a \\\"q\\\"\\nb\"");
  // The same instant read eight hours further east: 11:39:36 becomes 19:39:36, and the offset is
  // written as +08:00 where UTC gives Z.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(log::FormatLine(t, log::Level::kDebug, "x"), "time=\"2025-12-15T19:39:36+08:00\" level=debug msg=x");
}

TEST(Log, LevelFiltersAndCaptureSeesLines) {
  log::Capture cap;
  log::SetLevel(log::Level::kInfo);
  log::Debug("hidden {}", 1);
  log::Info("shown {}", 2);
  log::SetLevel(log::Level::kDebug);
  log::Debug("now shown {}", 3);
  auto lines = cap.Lines();
  // Three calls but two lines: the first Debug falls below kInfo and is dropped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"shown 2\""), std::string::npos);
  EXPECT_NE(lines[1].find("level=debug"), std::string::npos);
}

// Tests open and close captures while the program's threads keep logging: a
// capture must see what is logged while it lives, and leaving must never
// disturb (or be disturbed by) a line being written on another thread.
TEST(Log, CapturesComeAndGoWhileOtherThreadsLog) {
  log::SetLevel(log::Level::kInfo);
  const int saved = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  dup2(null, 2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&stop, t] {
      for (int i = 0; i < 1000000 && !stop.load(); ++i) log::Info("background {} {}", t, i);
    });
  int seen = 0;
  for (int i = 0; i < 500; ++i) {
    log::Capture outer;
    log::Capture cap;
    log::Info("capture {}", i);
    // The closing quote is part of the search text, so round 1 does not match a line reading
    // "capture 10".
    const std::string want = fmt::format("msg=\"capture {}\"", i);
    for (auto& l : cap.Lines()) seen += l.find(want) != std::string::npos;
  }
  stop.store(true);
  // Descriptor 2 is put back only after the join, so background lines do not reach the real
  // output.
  for (auto& w : writers) w.join();
  dup2(saved, 2);
  close(saved);
  close(null);
  EXPECT_EQ(seen, 500);
}
