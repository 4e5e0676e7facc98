// Draws images/example.jpeg, the recovery sheet's help picture: a payment
// receipt with its 16-digit order number marked. Build and run from app/:
//   g++ -std=c++17 -fPIC tools/make_help_picture.cpp $(pkg-config --cflags --libs Qt6Gui) \
//       -o /tmp/make_help_picture && QT_QPA_PLATFORM=offscreen /tmp/make_help_picture
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const int w = 540, h = 720;
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(QColor("#f2f3f5"));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont font("Noto Sans CJK SC");

  // Title bar of the payment app's bill page.
  p.fillRect(0, 0, w, 70, QColor("#1677ff"));
  font.setPixelSize(26);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, w, 70), Qt::AlignCenter, "账单详情");

  // The receipt card.
  QRectF card(24, 96, w - 48, h - 130);
  QPainterPath path;
  path.addRoundedRect(card, 14, 14);
  p.fillPath(path, Qt::white);

  font.setPixelSize(22);
  font.setBold(false);
  p.setFont(font);
  p.setPen(QColor("#333333"));
  p.drawText(QRectF(card.left(), card.top() + 28, card.width(), 34), Qt::AlignCenter,
             "KelvraVPN 会员充值");
  font.setPixelSize(44);
  font.setBold(true);
  p.setFont(font);
  p.setPen(QColor("#111111"));
  p.drawText(QRectF(card.left(), card.top() + 70, card.width(), 60), Qt::AlignCenter, "-30.00");

  struct Row {
    const char* key;
    const char* value;
  };
  const Row rows[] = {{"当前状态", "支付成功"},
                      {"支付时间", "2026-03-15 12:34:56"},
                      {"商品说明", "会员 30 天"},
                      {"支付方式", "余额"},
                      {"订单号", "2026031512345678"},
                      {"商户单号", "M20260315000981"}};
  font.setPixelSize(20);
  qreal y = card.top() + 170;
  for (const Row& r : rows) {
    bool order = QString(r.key) == "订单号";
    QRectF line(card.left() + 24, y, card.width() - 48, 52);
    if (order) {
      // The number the user types into the sheet.
      p.setPen(QPen(QColor("#e53935"), 3));
      p.setBrush(QColor(255, 235, 238));
      p.drawRoundedRect(line.adjusted(-10, -2, 10, 2), 8, 8);
      p.setBrush(Qt::NoBrush);
    }
    font.setBold(order);
    p.setFont(font);
    p.setPen(QColor("#888888"));
    p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, r.key);
    p.setPen(order ? QColor("#e53935") : QColor("#333333"));
    p.drawText(line, Qt::AlignRight | Qt::AlignVCenter, r.value);
    y += 64;
  }
  font.setPixelSize(18);
  font.setBold(false);
  p.setFont(font);
  p.setPen(QColor("#e53935"));
  p.drawText(QRectF(card.left(), y + 10, card.width(), 30), Qt::AlignCenter,
             "↑ 16位订单号");
  p.end();
  return img.save("images/example.jpeg", "JPEG", 85) ? 0 : 1;
}
