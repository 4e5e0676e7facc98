#pragma once
// Finds and drives items of the app's real window, as the window tests do:
// by object name, visible items only, popups included.

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace zv::test {

// The first visible item of that name below root (breadth first), or null.
inline QQuickItem* findVisibleItem(QQuickItem* root, const QString& name) {
  QList<QQuickItem*> queue{root};
  while (!queue.isEmpty()) {
    QQuickItem* item = queue.takeFirst();
    if (item->objectName() == name && item->isVisible()) return item;
    queue.append(item->childItems());
  }
  return nullptr;
}

// Controls and texts of the window (popups included) that reach past its
// left or right edge, or texts drawn wider than their own box without being
// elided or wrapped (drawn over their neighbours); one line per fault.
inline QStringList itemsOutside(QQuickWindow* window) {
  QQuickItem* root = window->contentItem();
  while (root->parentItem()) root = root->parentItem();
  QStringList out;
  QList<QQuickItem*> queue{root};
  while (!queue.isEmpty()) {
    QQuickItem* item = queue.takeFirst();
    if (!item->isVisible() || item->opacity() == 0) continue;
    queue.append(item->childItems());
    const bool text = item->inherits("QQuickText");
    const bool control = item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") ||
                         item->inherits("QQuickTextEdit");
    if (!(text || control) || item->width() <= 0 || item->height() <= 0) continue;
    if (text && item->property("text").toString().isEmpty()) continue;
    qreal drawn = item->width();
    if (text && item->property("elide").toInt() == 0 && item->property("wrapMode").toInt() == 0) {
      const qreal content = item->property("contentWidth").toReal();
      if (content > item->width() + 1) {
        out << QStringLiteral("%1 \"%2\" is drawn %3 px wide in a box of %4")
                   .arg(item->objectName(), item->property("text").toString().left(40))
                   .arg(content)
                   .arg(item->width());
      }
      drawn = qMax(drawn, content);
    }
    const QRectF r = item->mapRectToScene(QRectF(0, 0, drawn, item->height()));
    if (r.left() < -0.5 || r.right() > window->width() + 0.5) {
      out << QStringLiteral("%1 %2 \"%3\" spans x %4..%5 of %6")
                 .arg(QString::fromLatin1(item->metaObject()->className()), item->objectName(),
                      item->property("text").toString().left(40))
                 .arg(r.left())
                 .arg(r.right())
                 .arg(window->width());
    }
  }
  return out;
}

class WindowDriver {
 public:
  explicit WindowDriver(QQuickWindow* window) : window_(window) {}

  // A visible item of that name, or null.
  QQuickItem* now(const QString& name) const {
    QQuickItem* root = window_->contentItem();
    while (root->parentItem()) root = root->parentItem();  // the overlay sits beside the content
    return findVisibleItem(root, name);
  }
  QQuickItem* waitFor(const QString& name, int ms = 15000) const {
    QQuickItem* found = nullptr;
    (void)QTest::qWaitFor([&] { return (found = now(name)); }, ms);
    return found;
  }
  bool waitGone(const QString& name, int ms = 5000) const {
    return QTest::qWaitFor([&] { return !now(name); }, ms);
  }
  void click(QQuickItem* item) const {
    if (!item) return;
    QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_, Qt::LeftButton, {}, c.toPoint());
  }
  void typeText(const QString& text) const {
    for (QChar c : text) QTest::keyClick(window_, c.toLatin1());
  }
  // Waits for page transitions and popup fades to end.
  void settle() const {
    QQuickItem* nav = now("navigator");
    (void)QTest::qWaitFor([&] { return nav && !nav->property("busy").toBool(); }, 5000);
    QTest::qWait(500);
  }

 private:
  QQuickWindow* window_;
};

}  // namespace zv::test
