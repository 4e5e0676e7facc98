#pragma once
// The slider puzzle's rule: the gap sits at a random place; a piece released
// less than 10 logical pixels from it on either side passes.

#include <QtQml/qqmlregistration.h>

#include <QObject>

namespace zv::ui {

class SliderCaptcha : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double gapX READ gapX NOTIFY gapChanged)
  Q_PROPERTY(double gapY READ gapY NOTIFY gapChanged)
  Q_PROPERTY(double tolerance READ tolerance CONSTANT)
 public:
  using QObject::QObject;
  // Places a new gap inside a picture of the given size for a piece of `piece` pixels.
  Q_INVOKABLE void reset(double width, double height, double piece);
  Q_INVOKABLE bool check(double pieceX) const;
  static bool within(double pieceX, double gapX, double tolerance = 10.0);

  double gapX() const { return gapX_; }
  double gapY() const { return gapY_; }
  double tolerance() const { return 10.0; }
 signals:
  void gapChanged();

 private:
  double gapX_ = 0, gapY_ = 0;
};

}  // namespace zv::ui
