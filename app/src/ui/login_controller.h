#pragma once
// State and submit flow of the sign-in and registration pages.

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QString>

namespace zv::ui {

class AccountFormBase : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email MEMBER email_ NOTIFY changed)
  Q_PROPERTY(QString password MEMBER password_ NOTIFY changed)
  Q_PROPERTY(bool showPassword MEMBER showPassword_ NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // False once the page has left the screen; nothing is shown after that.
  Q_PROPERTY(bool onScreen MEMBER onScreen_ NOTIFY changed)
 public:
  using QObject::QObject;
  QString errorText() const { return error_; }
  bool busy() const { return busy_; }
  Q_INVOKABLE virtual void showError(const QString& text);

 signals:
  void changed();
  // Closes the page; true means a session now exists.
  void finished(bool result);

 protected:
  void setBusy(bool on);
  void returnWithStatus();
  // The checks both pages make before sending: shows the error and returns
  // false for an invalid address or an empty password.
  bool checkEmailAndPassword();
  QString email_, password_, error_;
  bool showPassword_ = false;
  bool busy_ = false;
  bool onScreen_ = true;
};

class LoginController : public AccountFormBase {
  Q_OBJECT
  QML_ELEMENT
 public:
  using AccountFormBase::AccountFormBase;
  Q_INVOKABLE void doLogin();
  Q_INVOKABLE void doForgetPassword();
  Q_INVOKABLE void doFindAccount();
  // The reset sheet closed; true (a new password was set) closes this page
  // with true as well.
  Q_INVOKABLE void forgetPasswordClosed(bool reset);
  void showError(const QString& text) override;

 signals:
  // The page opens the reset sheet with the e-mail typed so far.
  void openForgetPassword(const QString& email);
  void openFindAccount();

 private:
  QCoro::Task<void> runLogin();
};

class RegisterController : public AccountFormBase {
  Q_OBJECT
  QML_ELEMENT
 public:
  using AccountFormBase::AccountFormBase;
  // The verification dialog's result: true runs doRegister, anything else refuses.
  Q_INVOKABLE void verified(bool ok);
  Q_INVOKABLE void doRegister();

 private:
  QCoro::Task<void> runRegister();
};

// The error text of a registration result code.
QString registerErrorText(int code);

}  // namespace zv::ui
