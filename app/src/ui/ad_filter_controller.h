#pragma once
// The ad-filter page: one switch that writes through to the shared route
// settings at once.

#include <QtQml/qqmlregistration.h>

#include <QObject>

namespace zv::ui {

class AdFilterController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool enableAdFilter READ enableAdFilter NOTIFY changed)
  Q_PROPERTY(bool onScreen MEMBER onScreen_ NOTIFY changed)
 public:
  explicit AdFilterController(QObject* parent = nullptr);
  bool enableAdFilter() const { return enableAdFilter_; }
  // Stores the new state and says so while the page is shown.
  Q_INVOKABLE void setAdFilter(bool on);

 signals:
  void changed();

 private:
  bool enableAdFilter_ = false;
  bool onScreen_ = true;
};

}  // namespace zv::ui
