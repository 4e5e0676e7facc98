#pragma once
// The frame of the app: start-up (endpoint selection, session check), the way
// from the introduction to the main window, and what the main window does
// when it appears or becomes active again.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QRect>
#include <QUrl>
#include <QString>

class QQmlEngine;
class QJSEngine;

#include <qcoro/qcorotask.h>

namespace zv::ui {

class Shell : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString website READ website NOTIFY websiteChanged)
 public:
  // One shell per process, shared by QML and main(); QML takes it through create().
  static Shell* instance();
  static Shell* create(QQmlEngine*, QJSEngine*);

  // Splash screen: select an endpoint, then send the user on. Ends in one of
  // the signals below.
  Q_INVOKABLE void loopInit();
  // Introduction, after a login or registration that yielded true.
  Q_INVOKABLE void gotoHome();
  // The main window was created: start the background refreshes and watch
  // for the window becoming active again.
  Q_INVOKABLE void homeCreated();
  Q_INVOKABLE void homeDestroyed();
  Q_INVOKABLE void logLine(const QString& line);
  // The one way to show a snack message, from C++ controllers and QML alike
  // (a controller has no window of its own to find). durationMs 0 is the
  // snack's default duration; an empty colour is the snack's own dark grey.
  Q_INVOKABLE void showSnack(const QString& text, int durationMs = 0, const QString& color = {});

  QString website() const;

  // Opens an outside link with the desktop's opener; says so when there is
  // none that can (a link that does nothing leaves the user guessing).
  Q_INVOKABLE void openLink(const QUrl& url);
  static void sayLinkNotOpened();

  // The main window's last size and place (empty when none was kept, or
  // when it lies on no screen now); kept when the window closes.
  Q_INVOKABLE QRect savedGeometry() const;
  Q_INVOKABLE void saveGeometry(const QRect& geometry);

  // The main window was shown only because a tunnel was running when the
  // account could not be loaded (no session, a rejected one, or no backend).
  bool tunnelOnly() const { return tunnelOnly_; }
  // The home screen saw its tunnel close: a main window shown only for the
  // tunnel gives way to what the start-up decides now.
  void tunnelClosed();

 signals:
  void showOnBoarding();
  void showHome();
  // A sign-in or registration from the introduction has loaded the account:
  // the main window replaces the introduction if it is still the page shown.
  void introductionDone();
  void showErrorNetwork(bool relogin, const QString& message);
  // A short message for the snack bar; durationMs 0 means the default.
  void snack(const QString& text, int durationMs, const QString& color);
  void websiteChanged();

 private:
  explicit Shell(QObject* parent = nullptr);
  QCoro::Task<void> runLoopInit();
  // Whether the core's control port reports a tunnel that is up or on its
  // way (any state but idle, closed and not running).
  static QCoro::Task<bool> tunnelRunning();
  // The main window for a running tunnel, with a word on why the account
  // is missing.
  void showHomeForTunnel(const QString& why);
  QCoro::Task<void> runGotoHome();
  void lazyInit();
  QCoro::Task<void> runUpdateCheck();
  QCoro::Task<void> refreshExplorer();

  void onApplicationStateChanged(Qt::ApplicationState state);

  bool homeShown_ = false;
  bool wasActive_ = true;
  bool initRunning_ = false;
  bool tunnelOnly_ = false;
};

}  // namespace zv::ui
