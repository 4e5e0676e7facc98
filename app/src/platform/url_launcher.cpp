#include "platform/url_launcher.h"

#include <QDesktopServices>

#include "platform/platform.h"

namespace zv::app {
namespace {

// Qt's desktop services underneath: the desktop's registered handlers decide.
class DesktopLauncher : public UrlLauncher {
 public:
  QCoro::Task<bool> canLaunch(QUrl url) override {
    if (!url.isValid() || url.scheme().isEmpty()) co_return false;
    // A named value, not a temporary inside the co_await (g++ 12 destroys
    // those twice).
    QString scheme = url.scheme().toLower();
    co_return co_await platform::hasSchemeHandler(std::move(scheme));
  }
  bool launch(const QUrl& url, Mode) override {
    return url.isValid() && QDesktopServices::openUrl(url);
  }
};

std::unique_ptr<UrlLauncher>& slot() {
  static std::unique_ptr<UrlLauncher> s;
  return s;
}

}  // namespace

UrlLauncher& UrlLauncher::instance() {
  auto& s = slot();
  if (!s) s = std::make_unique<DesktopLauncher>();
  return *s;
}

void UrlLauncher::setInstance(std::unique_ptr<UrlLauncher> launcher) {
  slot() = std::move(launcher);
}

QCoro::Task<bool> openIfPossible(QUrl url) {
  if (!co_await UrlLauncher::instance().canLaunch(url)) co_return false;
  co_return UrlLauncher::instance().launch(url, UrlLauncher::Mode::externalApplication);
}

}  // namespace zv::app
