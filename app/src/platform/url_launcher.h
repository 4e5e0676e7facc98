#pragma once
// The one way the app opens outside links: asks whether a link can be
// opened, and opens it. Tests put a launcher of their own in its place, so
// nothing reaches a real browser.

#include <qcoro/qcorotask.h>

#include <QUrl>
#include <memory>

namespace zv::app {

class UrlLauncher {
 public:
  enum class Mode {
    // The launcher's in-app browser view. A desktop has none of its own:
    // the link opens in the default browser as well.
    inAppBrowserView,
    externalApplication,
  };
  virtual ~UrlLauncher() = default;

  virtual QCoro::Task<bool> canLaunch(QUrl url) = 0;
  // True when the link was handed to the desktop.
  virtual bool launch(const QUrl& url, Mode mode) = 0;

  static UrlLauncher& instance();
  // Replaces the launcher (tests); null restores the desktop's.
  static void setInstance(std::unique_ptr<UrlLauncher> launcher);
};

// Asks whether `url` can be opened and, if so, opens it in the external
// application. False when neither happened.
QCoro::Task<bool> openIfPossible(QUrl url);

}  // namespace zv::app
