/*
 * Holds one width and height and works out the percentage units from them on each read, so the
 * single changed() signal covers the five properties.
 */
#pragma once
// Window measures the screens size their controls from.

#include <QtQml/qqmlregistration.h>

#include <QObject>

namespace zv::ui {

class SizeConfig : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(double screenWidth READ screenWidth NOTIFY changed)
  Q_PROPERTY(double screenHeight READ screenHeight NOTIFY changed)
  Q_PROPERTY(double blockSizeHorizontal READ blockSizeHorizontal NOTIFY changed)
  Q_PROPERTY(double blockSizeVertical READ blockSizeVertical NOTIFY changed)
  Q_PROPERTY(double textMultiplier READ textMultiplier NOTIFY changed)
 public:
  using QObject::QObject;
  Q_INVOKABLE void init(double width, double height);
  double screenWidth() const { return w_; }
  double screenHeight() const { return h_; }
  double blockSizeHorizontal() const { return w_ / 100; }
  double blockSizeVertical() const { return h_ / 100; }
  // A thousandth of the height: 800 gives a vertical block of 8 and a multiplier of 0.8.
  double textMultiplier() const { return blockSizeVertical() / 10; }
 signals:
  void changed();

 private:
  // The measures read 0 until init() has run.
  double w_ = 0, h_ = 0;
};

}  // namespace zv::ui
