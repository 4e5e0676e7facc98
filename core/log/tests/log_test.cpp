#include <gtest/gtest.h>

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
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"shown 2\""), std::string::npos);
  EXPECT_NE(lines[1].find("level=debug"), std::string::npos);
}
