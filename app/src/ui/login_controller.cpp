/*
 * Checks the typed e-mail and password, sends them to the backend and turns the result code into
 * an error text or a finished(true) signal. The submit methods drop a call while busy_ is set,
 * then start a coroutine that checks the fields, sets busy_, awaits the API and clears busy_
 * again. A failed field check returns before busy_ is touched.
 */
#include "ui/login_controller.h"

#include "core/applog.h"
#include "core/email.h"
#include "net/api.h"

namespace zv::ui {

void AccountFormBase::showError(const QString& text) {
  error_ = text;
  emit changed();
}

void AccountFormBase::setBusy(bool on) {
  busy_ = on;
  emit changed();
}

void AccountFormBase::returnWithStatus() { emit finished(true); }

bool AccountFormBase::checkEmailAndPassword() {
  if (!app::isValidEmail(email_)) {
    showError(QStringLiteral("邮箱无效"));
    return false;
  }
  if (password_.isEmpty()) {
    showError(QStringLiteral("密码为空"));
    return false;
  }
  return true;
}

// Drops errors once the page has left the screen, including those of the shared field checks,
// which reach this override through the virtual call.
void LoginController::showError(const QString& text) {
  if (!onScreen_) return;
  AccountFormBase::showError(text);
}

void LoginController::doLogin() {
  if (busy_) return;
  runLogin();
}

QCoro::Task<void> LoginController::runLogin() {
  QPointer<LoginController> self(this);
  if (!checkEmailAndPassword()) co_return;
  // No signal here: the changed emitted by setBusy also publishes the cleared error.
  error_.clear();
  setBusy(true);
  auto result = co_await net::API::login(email_, password_);
  if (!self) co_return;  // the page is gone
  // A result without a value becomes -13, which is not zero and so cannot pass for success.
  int code = result ? *result : -13;
  if (code == 0) {
    returnWithStatus();
  } else if (!result && result.error() == net::API::kNotReachedError) {
    // No answer at all is no verdict on the password.
    app::log("login fail: backend not reached");
    showError(QStringLiteral("网络连接失败，请检查网络后重试"));
  } else {
    app::log("login fail, coe= " + QString::number(code));
    showError(QStringLiteral("密码错误"));
  }
  setBusy(false);
}

void LoginController::doForgetPassword() { emit openForgetPassword(email_); }
void LoginController::doFindAccount() { emit openFindAccount(); }

void LoginController::forgetPasswordClosed(bool reset) {
  if (reset) returnWithStatus();
}

QString registerErrorText(int code) {
  switch (code) {
    case -10:
      return QStringLiteral("密码过弱");
    case -11:
      return QStringLiteral("账户已经注册");
    case -12:
      return QStringLiteral("邮箱无效");
    default:
      return QStringLiteral("服务器错误");
  }
}

void RegisterController::verified(bool ok) {
  if (busy_) return;
  if (!ok) {
    showError(QStringLiteral("验证失败"));
    return;
  }
  doRegister();
}

void RegisterController::doRegister() {
  if (busy_) return;
  runRegister();
}

QCoro::Task<void> RegisterController::runRegister() {
  QPointer<RegisterController> self(this);
  if (!checkEmailAndPassword()) co_return;
  // Five characters are refused here without a request, six go on; code -10 from the backend gives
  // the same text.
  if (password_.size() < 6) {
    showError(QStringLiteral("密码过弱"));
    co_return;
  }
  error_.clear();
  setBusy(true);
  auto result = co_await net::API::registerAccount(email_, password_);
  if (!self) co_return;
  // -13 has no case in registerErrorText, so a failed call shows the default text.
  int code = result ? *result : -13;
  if (code == 0) {
    returnWithStatus();
  } else {
    showError(registerErrorText(code));
  }
  setBusy(false);
}

}  // namespace zv::ui
