#pragma once
// A URL launcher for tests: says which links "can be opened" from a list
// the test sets, and records what it was told to open instead of opening it.

#include <QStringList>
#include <QUrl>
#include <utility>
#include <vector>

#include "platform/url_launcher.h"

namespace zv::test {

class RecordingLauncher : public app::UrlLauncher {
 public:
  struct Launch {
    QString url;
    Mode mode;
  };
  // Links whose scheme is listed can be opened; none by default.
  QStringList openableSchemes;
  QStringList asked;
  std::vector<Launch> launched;

  QCoro::Task<bool> canLaunch(QUrl url) override {
    asked << url.toString();
    co_return openableSchemes.contains(url.scheme());
  }
  bool launch(const QUrl& url, Mode mode) override {
    launched.push_back({url.toString(), mode});
    return true;
  }

  // Installs a fresh one as the app's launcher and returns it (owned by the app).
  static RecordingLauncher* install() {
    auto owned = std::make_unique<RecordingLauncher>();
    RecordingLauncher* raw = owned.get();
    app::UrlLauncher::setInstance(std::move(owned));
    return raw;
  }
};

}  // namespace zv::test
