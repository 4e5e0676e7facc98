/*
 * Paints a country flag as a shadowed circle, or a grey launch icon when the code has no flag
 * file. The setters store the value, announce it and request a repaint; paint then looks the
 * resource up again from the code, so no image is cached between calls.
 */
#include "ui/flag_item.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <algorithm>

namespace zv::ui {

namespace {
const char kLaunchIcon[] = ":/Zorvik/images/launch_icon.svg";
}

VPNFlagSvg::VPNFlagSvg(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitWidth(size_);
  setImplicitHeight(size_);
}

void VPNFlagSvg::setCode(const QString& code) {
  if (code == code_) return;
  code_ = code;
  emit codeChanged();
  update();
}

void VPNFlagSvg::setSize(int size) {
  if (size == size_) return;
  size_ = size;
  setImplicitWidth(size);
  setImplicitHeight(size);
  emit sizeChanged();
  update();
}

QString VPNFlagSvg::flagResource(const QString& code) {
  // Codes come from the backend: only two or three letters name a file.
  static const QRegularExpression valid("^[A-Za-z]{2,3}$");
  if (!valid.match(code).hasMatch()) return {};
  QString path = ":/Zorvik/flags/" + code.toLower() + ".svg";
  return QFile::exists(path) ? path : QString();
}

bool VPNFlagSvg::isFlag() const { return !flagResource(code_).isEmpty(); }

void VPNFlagSvg::paint(QPainter* p) {
  const QRectF box(0, 0, width(), height());
  const double side = std::min(box.width(), box.height());
  if (side <= 0) return;
  p->setRenderHint(QPainter::Antialiasing);
  const QString flag = flagResource(code_);
  if (flag.isEmpty()) {
    // The launch icon, greyed: each pixel's lightness kept, its colour dropped.
    const int px = static_cast<int>(side) * 2;
    // Non-premultiplied pixels, so the grey computed below is not darkened by transparency. The
    // bitmap has twice the side, 60 pixels for 30.
    QImage img(px, px, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    {
      // The inner scope ends the painter before the pixels are edited directly.
      QPainter ip(&img);
      QSvgRenderer(QString(kLaunchIcon)).render(&ip, QRectF(QPointF(), img.size()));
    }
    for (int y = 0; y < img.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
      for (int x = 0; x < img.width(); ++x) {
        // Adding 40 lightens the icon, capped at 255: 100 becomes 140, 230 becomes 255.
        const int g = std::min(255, qGray(line[x]) + 40);
        line[x] = qRgba(g, g, g, qAlpha(line[x]));
      }
    }
    const QRectF target((box.width() - side) / 2, (box.height() - side) / 2, side, side);
    p->drawImage(target, img);
    return;
  }
  // A soft grey shadow (spread 1, blur 3) around the circle.
  const double blur = 3, spread = 1;
  // Leaves room for the shadow: a side of 30 gives a radius of 11, and the widest ring reaches 11
  // + 1 + 3 = 15, the item's edge.
  const double r = side / 2 - blur - spread;
  const QPointF c = box.center();
  p->setPen(Qt::NoPen);
  // Radii 15, 14 and 13 for that side; the translucent discs overlap, so the shadow deepens
  // towards the flag.
  for (int i = 3; i >= 1; --i) {
    QColor grey(0x9e, 0x9e, 0x9e, 40);
    p->setBrush(grey);
    p->drawEllipse(c, r + spread + blur * i / 3, r + spread + blur * i / 3);
  }
  QPainterPath circle;
  circle.addEllipse(c, r, r);
  p->save();
  p->setClipPath(circle);
  QSvgRenderer(flag).render(p, QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r));
  p->restore();
}

}  // namespace zv::ui
