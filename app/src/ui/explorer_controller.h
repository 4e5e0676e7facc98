#pragma once
// The explorer tab: loads the catalogue (from the cache when it has one)
// behind a progress bar that creeps towards 70 %, and opens an entry the way
// its kind asks for.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QTimer>
#include <QVariantList>

#include "core/explorer_info_updater.h"

namespace zv::ui {

class ExplorerController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // 0 at start, 1 once loading has finished.
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  // One map per entry: title, description, image, url, type.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)
  Q_PROPERTY(bool onScreen MEMBER onScreen_ NOTIFY onScreenChanged)
 public:
  explicit ExplorerController(QObject* parent = nullptr);

  double progress() const { return progress_; }
  QVariantList entries() const;

  // Loads, or loads again (the failure view's tap).
  Q_INVOKABLE void startLoading();
  // Opens entry `index` of the list shown.
  Q_INVOKABLE void handlerTap(int index);
  void handlerTap(const model::ExplorerInfo& entry);

 signals:
  void progressChanged();
  void entriesChanged();
  void onScreenChanged();

 private:
  QCoro::Task<void> load(int generation);
  void tick();
  void setProgress(double p);

  double progress_ = 0;
  app::ExplorerInfoUpdater::List entries_;
  QTimer timer_;
  int generation_ = 0;
  bool onScreen_ = true;
};

}  // namespace zv::ui
