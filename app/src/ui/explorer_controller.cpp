/*
 * Fills the explorer page from the catalogue and opens the entry the user taps. startLoading()
 * resets the bar and starts a numbered load, while the timer moves the bar until the answer sets
 * it to 1. Replies that are out of date, or that come after the controller is gone, are dropped.
 */
#include "ui/explorer_controller.h"

#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "core/applog.h"
#include "platform/url_launcher.h"
#include "ui/navigation_service.h"

namespace zv::ui {

ExplorerController::ExplorerController(QObject* parent) : QObject(parent) {
  timer_.setInterval(100);
  connect(&timer_, &QTimer::timeout, this, &ExplorerController::tick);
}

QVariantList ExplorerController::entries() const {
  QVariantList out;
  for (const auto& e : entries_) {
    out << QVariantMap{{"title", QString::fromStdString(e.title)},
                       {"description", QString::fromStdString(e.description)},
                       {"image", QString::fromStdString(e.image)},
                       {"url", QString::fromStdString(e.url)},
                       {"type", QString::fromStdString(model::explorerTypeText(e.type))}};
  }
  return out;
}

void ExplorerController::setProgress(double p) {
  progress_ = p;
  emit progressChanged();
}

void ExplorerController::tick() {
  // Ends the timer on the tick after the load has set 1; a further step would pull the bar back to
  // 0.97.
  if (progress_ >= 1) {
    timer_.stop();
    return;
  }
  // Creeps towards 0.7 and never reaches it: the real end is the answer.
  setProgress(progress_ + (0.7 - progress_) / 10);
}

void ExplorerController::startLoading() {
  timer_.stop();
  // Left at 1 from an earlier load, the first tick would stop the timer.
  setProgress(0);
  timer_.start();
  // Only the latest load may finish the page.
  load(++generation_);
}

QCoro::Task<void> ExplorerController::load(int generation) {
  QPointer<ExplorerController> self(this);
  auto result = co_await app::ExplorerInfoUpdater::updateExplorerInfo(false);
  // self is tested first, since generation_ is a member and must not be read once the controller
  // is destroyed. If load 1 answers after load 2 has started, 1 != 2 ends it here.
  if (!self || generation != generation_) co_return;
  if (!result) {
    app::log("explorer catalogue: " + result.error());
    // The bar still finishes, and entries from an earlier load stay.
    setProgress(1);
    co_return;
  }
  if (!onScreen_) co_return;
  setProgress(1);
  // A successful answer without a list empties the page.
  entries_ = result->value_or(app::ExplorerInfoUpdater::List{});
  emit entriesChanged();
}

void ExplorerController::handlerTap(int index) {
  // The index comes from the caller; -1 or the list's own size is ignored rather than read out of
  // bounds.
  if (index < 0 || index >= static_cast<int>(entries_.size())) return;
  handlerTap(entries_[static_cast<size_t>(index)]);
}

void ExplorerController::handlerTap(const model::ExplorerInfo& entry) {
  using Mode = app::UrlLauncher::Mode;
  QUrl url(QString::fromStdString(entry.url));
  switch (entry.type) {
    case model::ExplorerType::outLink:
      app::UrlLauncher::instance().launch(url, Mode::inAppBrowserView);
      break;
    case model::ExplorerType::insideWebView:
      NavigationService::instance()->push(
          "WebViewPage", {{"url", url.toString()}, {"title", QString::fromStdString(entry.title)}});
      break;
    case model::ExplorerType::app:
      app::UrlLauncher::instance().launch(url, Mode::externalApplication);
      break;
    case model::ExplorerType::unknown:
      break;
  }
}

}  // namespace zv::ui
