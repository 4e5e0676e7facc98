#pragma once
// The account page: the user loaded afresh, the debug switch, and sign-out
// (stopping the tunnel first when the user agrees).

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <QTimer>

#include "core/global.h"

namespace zv::ui {

class AccountController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // 0 to 1; 1 once loading has finished, with or without a user.
  Q_PROPERTY(double progress READ progress NOTIFY changed)
  Q_PROPERTY(bool hasUser READ hasUser NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(bool disabled READ disabled NOTIFY changed)
  Q_PROPERTY(QString registeText READ registeText NOTIFY changed)
  Q_PROPERTY(bool debug READ debug NOTIFY changed)
  // The progress bar's step; tests make it short.
  Q_PROPERTY(int progressInterval MEMBER progressInterval_ NOTIFY changed)
  Q_PROPERTY(bool onScreen MEMBER onScreen_ NOTIFY changed)
 public:
  // Taps on the registration time that turn the debug mode on.
  static constexpr int kUnlockTaps = 7;

  explicit AccountController(QObject* parent = nullptr);
  double progress() const { return progress_; }
  bool hasUser() const { return user_ != nullptr; }
  QString email() const;
  bool disabled() const;
  QString registeText() const;
  bool debug() const { return app::Global::isDebug; }

  // Starts the progress bar and the user fetch; once per page.
  Q_INVOKABLE void load();
  // A page pushed from here closed: show the current user.
  Q_INVOKABLE void refreshFromGlobal();
  Q_INVOKABLE void tapRegisterTime();
  Q_INVOKABLE void buttonHandler();
  // "确认退出" in the dialog.
  Q_INVOKABLE void confirmLogout();
  Q_INVOKABLE void doLogout();

 signals:
  void changed();
  // The tunnel is up: ask before signing out.
  void askLogout();
  // The session is gone; the page leads to the introduction.
  void loggedOut();

 private:
  void tick();
  QCoro::Task<void> runLoad();
  QCoro::Task<void> runButtonHandler();

  double progress_ = 0;
  app::UserPtr user_;
  QTimer timer_;
  int progressInterval_ = 100;
  int taps_ = 0;
  bool loading_ = false;
  bool checking_ = false;
  bool onScreen_ = true;
};

}  // namespace zv::ui
