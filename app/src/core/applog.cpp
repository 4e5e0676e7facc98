/*
 * Hands each line to the observer if one is set, keeps it in a bounded queue and prints it as
 * UTF-8. The observer runs before the queue's mutex is taken, so it can call recentAppLines
 * without a deadlock.
 */
#include "core/applog.h"

#include <QStringList>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/diag_report.h"

namespace zv::app {
namespace {
std::function<void(const QString&)>& observer() {
  static std::function<void(const QString&)> o;
  return o;
}

// The last lines, for a problem report's diagnostic file.
constexpr std::size_t kRecentLines = 300;
struct Recent {
  std::mutex mu;
  std::deque<QString> lines;
};
Recent& recent() {
  static Recent r;
  return r;
}
}  // namespace

void setLogObserver(std::function<void(const QString&)> o) { observer() = std::move(o); }

void log(const QString& line) {
  if (observer()) observer()(line);
  {
    auto& r = recent();
    std::lock_guard lk(r.mu);
    r.lines.push_back(line);
    // One line in, at most one out: the 301st push drops the oldest line.
    if (r.lines.size() > kRecentLines) r.lines.pop_front();
  }
  QByteArray bytes = line.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QStringList recentAppLines() {
  auto& r = recent();
  std::lock_guard lk(r.mu);
  return QStringList(r.lines.begin(), r.lines.end());
}
}  // namespace zv::app
