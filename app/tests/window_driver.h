#pragma once
// Finds and drives items of the app's real window, as the window tests do:
// by object name, visible items only, popups included.

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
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

// The name a screen reader announces for the item (empty when none): its
// Accessible.name, or for a button without one the text on it, as Qt Quick
// names buttons while a screen reader runs. A text of symbols alone ("✕")
// says nothing.
inline QString accessibleName(QQuickItem* item) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item);
  QString name = a ? a->text(QAccessible::Name).trimmed() : QString();
  if (name.isEmpty() && item->inherits("QQuickAbstractButton") &&
      item->property("display").toInt() != 1 /* IconOnly */) {
    name = item->property("text").toString().trimmed();
  }
  for (QChar c : name) {
    if (c.isLetterOrNumber()) return name;
  }
  return {};
}

// Controls of the window (popups included): buttons, switches and boxes,
// fields a person types into, sliders, items that Tab stops at, and items a
// MouseArea makes pressable (the item, not its MouseArea). Visible ones only.
inline QList<QQuickItem*> windowControls(QQuickWindow* window) {
  QQuickItem* root = window->contentItem();
  while (root->parentItem()) root = root->parentItem();
  QList<QQuickItem*> out;
  QList<QQuickItem*> queue{root};
  while (!queue.isEmpty()) {
    QQuickItem* item = queue.takeFirst();
    if (!item->isVisible() || item->opacity() == 0 || item->width() <= 0 || item->height() <= 0)
      continue;
    queue.append(item->childItems());
    QQuickItem* control = nullptr;
    if (item->inherits("QQuickAbstractButton") || item->inherits("QQuickSlider") ||
        item->inherits("QQuickComboBox") || item->inherits("QQuickSpinBox") || item->activeFocusOnTab()) {
      control = item;
    } else if (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) {
      // Read-only texts are labels.
      if (!item->property("readOnly").toBool()) control = item;
    } else if (item->inherits("QQuickMouseArea") && item->isEnabled() &&
               item->property("acceptedButtons").toInt() != 0 && item->parentItem() &&
               !item->parentItem()->inherits("QQuickPage") &&
               !item->parentItem()->inherits("QQuickContentItem")) {
      // (One that fills a page takes taps beside the fields, it is no control.)
      control = item->parentItem();
    }
    if (!control || out.contains(control)) continue;
    // The parts a combo box or spin box is drawn with are its own.
    bool part = false;
    for (QQuickItem* up = control->parentItem(); up; up = up->parentItem()) {
      part = part || up->inherits("QQuickComboBox") || up->inherits("QQuickSpinBox");
    }
    if (!part) out << control;
  }
  return out;
}

inline QString describe(QQuickItem* item) {
  const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return QStringLiteral("%1 \"%2\" text \"%3\" at %4,%5")
      .arg(QString::fromLatin1(item->metaObject()->className()), item->objectName(),
           item->property("text").toString().left(30))
      .arg(r.x())
      .arg(r.y());
}

// Controls that a screen reader would announce without a name, one line each.
inline QStringList unnamedControls(QQuickWindow* window) {
  QStringList out;
  for (QQuickItem* item : windowControls(window)) {
    if (accessibleName(item).isEmpty()) out << describe(item);
  }
  return out;
}

// Enabled controls that Tab never reaches within `presses` presses (Tab is
// pressed that many times, starting from whatever has the focus). A part of
// a control that takes the focus itself (the eye in a password field, the
// box of a settings row) needs no stop of its own.
inline QStringList controlsTabMisses(QQuickWindow* window, int presses) {
  QSet<QQuickItem*> reached;
  for (int i = 0; i < presses; ++i) {
    QTest::keyClick(window, Qt::Key_Tab);
    QTest::qWait(20);
    for (QQuickItem* f = window->activeFocusItem(); f; f = f->parentItem()) reached.insert(f);
  }
  QStringList out;
  const QList<QQuickItem*> controls = windowControls(window);
  for (QQuickItem* item : controls) {
    if (!item->isEnabled() || reached.contains(item)) continue;
    bool part = false;
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
      part = part || (controls.contains(up) && reached.contains(up));
    }
    if (!part) out << describe(item);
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
