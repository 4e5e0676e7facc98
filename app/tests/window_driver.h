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
