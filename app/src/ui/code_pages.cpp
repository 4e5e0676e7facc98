/*
 * Runs the send-code and submit flows shared by the e-mail code forms. sendAutoCode() asks the
 * page for its target, starts the countdown and sends; submit() runs the page's checks, marks the
 * form busy and hands over to its runSubmit(). The base holds the fields, error line, busy flag
 * and timer, while the pages supply the target, the checks and the meaning of the reply codes. A
 * page's runSubmit() has to clear busy itself when the user is to try again. The coroutines check
 * a QPointer after each co_await before touching members.
 */
#include "ui/code_pages.h"

#include <QPointer>

#include "core/applog.h"
#include "core/email.h"
#include "core/global.h"
#include "net/api.h"

namespace zv::ui {

// The same code reads differently by page: -12 says the address is taken when linking, that the
// code could not be sent on the password pages, and that the account is registered on the e-mail
// change.
QString sendResultText(CodePage page, int code) {
  const bool link = page == CodePage::LinkEmail;
  // A password change or reset is for a registered address, so "already
  // registered" would tell the user the opposite of what went wrong.
  const bool forPassword = page == CodePage::ChangePassword || page == CodePage::ForgetPassword;
  switch (code) {
    case 0:
      return {};
    case -1:
      return QStringLiteral("服务器错误");
    case -10:
      if (link) return QStringLiteral("账户已经绑定过邮箱");
      return forPassword ? QStringLiteral("验证码发送失败，请稍后再试")
                         : QStringLiteral("账户已经注册");
    case -11:
      return QStringLiteral("邮箱无效");
    case -12:
      if (link) return QStringLiteral("邮箱已被注册");
      return forPassword ? QStringLiteral("验证码发送失败，请稍后再试")
                         : QStringLiteral("账户已经注册");
    case -13:
      return link ? QStringLiteral("发送频率过快") : QStringLiteral("请求过于频繁，请稍后再试");
    case -14:
      return QStringLiteral("服务器错误");
    default:
      return QStringLiteral("未知错误，请稍后再试");
  }
}

CodeFormBase::CodeFormBase(CodePage page, QObject* parent) : QObject(parent), page_(page) {
  connect(&timer_, &QTimer::timeout, this, &CodeFormBase::tick);
}

QString CodeFormBase::sendLabel() const {
  if (countdown_ == 0) return QStringLiteral("发送验证码");
  return QStringLiteral("等待") + QString::number(countdown_) + QStringLiteral("秒");
}

void CodeFormBase::showError(const QString& text) {
  error_ = text;
  emit changed();
}

void CodeFormBase::setBusy(bool on) {
  busy_ = on;
  emit changed();
}

bool CodeFormBase::checkPassword(const QString& empty, const QString& tooShort) {
  // Tested first because an empty password is also shorter than 6 and would get the wrong text.
  if (password_.isEmpty()) {
    showError(empty);
    return false;
  }
  if (password_.size() < 6) {
    showError(tooShort);
    return false;
  }
  return true;
}

void CodeFormBase::sendAutoCode() {
  if (countdown_ > 0) return;  // the button is disabled while counting
  std::optional<QString> target = codeTarget();
  // codeTarget() has already shown the reason, and no countdown has started, so the button stays
  // free.
  if (!target) return;
  // Set before the request goes out, so that a second press during the countdown is refused above.
  countdown_ = kCountdownSeconds;
  emit changed();
  timer_.start(tickInterval_);
  runSend(*target);
}

// The target is taken by value because the coroutine can outlive the optional in sendAutoCode()
// that it came from.
QCoro::Task<void> CodeFormBase::runSend(QString target) {
  QPointer<CodeFormBase> self(this);
  auto result = co_await net::API::sendVerifyCode(target);
  if (!self) co_return;
  // A reply without a usable code is no answer at all.
  int code = result ? *result : -1;
  // On success the countdown simply runs on to its end.
  if (code == 0) co_return;
  showError(sendResultText(page_, code));
  // The link page keeps counting down after a failure; the others free
  // the button at once.
  if (page_ != CodePage::LinkEmail) {
    timer_.stop();
    countdown_ = 0;
    emit changed();
  }
}

void CodeFormBase::tick() {
  // From 60, sixty ticks bring the value to 0 and the next one stops the timer; the test also
  // keeps the count from going negative.
  if (countdown_ == 0) {
    timer_.stop();
    return;
  }
  --countdown_;
  emit changed();
}

void CodeFormBase::submit() {
  if (busy_) return;
  if (!checkForm()) return;
  // Cleared after the checks, which write their own message; setBusy() then signals both changes
  // at once.
  error_.clear();
  setBusy(true);
  runSubmit();
}

// --- ChangeEmailPage -------------------------------------------------------

std::optional<QString> ChangeEmailController::codeTarget() {
  if (!app::isValidEmail(email_)) {
    showError(QStringLiteral("请输入合法邮箱"));
    return std::nullopt;
  }
  error_.clear();
  emit changed();
  return email_;
}

bool ChangeEmailController::checkForm() {
  if (!app::isValidEmail(email_)) {
    showError(QStringLiteral("请输入合法邮箱"));
    return false;
  }
  if (code_.isEmpty()) {
    showError(QStringLiteral("验证码为空"));
    return false;
  }
  return true;
}

QCoro::Task<void> ChangeEmailController::runSubmit() {
  QPointer<ChangeEmailController> self(this);
  auto result = co_await net::API::changeEmail(email_, code_);
  if (!self) co_return;
  // -1 matches none of the codes tested below and so ends in the server error.
  int code = result ? *result : -1;
  if (code == 0) {
    // The account page shows the new address from the refreshed user.
    auto user = co_await app::Global::fetchUserInfo();
    // A second wait needs a second check: the page may have closed during the fetch.
    if (!self) co_return;
    // The address has already been changed by now, so a failed refresh is only logged and success
    // is still reported.
    if (!user) app::log("change email: " + user.error());
    setBusy(false);
    if (onScreen_) emit succeeded(QStringLiteral("邮箱变更成功"));
    co_return;
  }
  if (code == -12) {
    showError(QStringLiteral("新邮箱已被注册，请直接登录。"));
  } else if (code == -15) {
    showError(QStringLiteral("验证码错误"));
  } else {
    showError(QStringLiteral("服务器错误"));
  }
  setBusy(false);
}

// --- ChangePasswordPage ----------------------------------------------------

std::optional<QString> ChangePasswordController::codeTarget() {
  // The code goes to the account's own address, so there is no field to check and the request
  // always has a target.
  error_.clear();
  emit changed();
  return accountEmail_;
}

bool ChangePasswordController::checkForm() {
  if (code_.isEmpty()) {
    showError(QStringLiteral("验证码为空"));
    return false;
  }
  return checkPassword(QStringLiteral("密码为空"), QStringLiteral("密码长度过短"));
}

QCoro::Task<void> ChangePasswordController::runSubmit() {
  QPointer<ChangePasswordController> self(this);
  auto result = co_await net::API::resetPassword(accountEmail_, password_, code_);
  if (!self) co_return;
  // -13 has no branch of its own here, so a missing reply shows the server error.
  int code = result ? *result : -13;
  setBusy(false);
  if (code == 0) {
    if (onScreen_) emit succeeded(QStringLiteral("密码修改成功"));
  } else if (code == -10) {
    showError(QStringLiteral("密码太短"));
  } else if (code == -12) {
    showError(QStringLiteral("验证码错误"));
  } else {
    showError(QStringLiteral("服务器错误"));
  }
}

// --- LinkEmail ---------------------------------------------------------------

QString LinkEmailController::linkFailedText() {
  return QStringLiteral("绑定未完成，请检查网络后重新提交");
}
QString LinkEmailController::refreshFailedText() {
  return QStringLiteral("邮箱已绑定，但账户信息未能刷新，请返回后重新打开账户页");
}

std::optional<QString> LinkEmailController::codeTarget() {
  error_.clear();
  emit changed();
  if (!app::isValidEmail(email_)) {
    showError(QStringLiteral("邮箱无效"));
    return std::nullopt;
  }
  return email_;
}

bool LinkEmailController::checkForm() {
  if (email_.isEmpty()) {
    showError(QStringLiteral("邮箱为空"));
    return false;
  }
  if (code_.isEmpty()) {
    showError(QStringLiteral("验证码为空"));
    return false;
  }
  return checkPassword(QStringLiteral("密码为空"), QStringLiteral("密码长度过短"));
}

QCoro::Task<void> LinkEmailController::runSubmit() {
  QPointer<LinkEmailController> self(this);
  auto reply = co_await net::API::linkEmail(email_, password_, code_);
  if (!self) co_return;
  net::ApiCode code = reply ? net::API::replyCode(*reply) : net::ApiCode{};
  if (!code) {
    app::log("link email: " + (reply ? code.error() : reply.error()));
    setBusy(false);
    showError(linkFailedText());
    co_return;
  }
  if (*code == 0) {
    // Busy until the page closes.
    auto user = co_await app::Global::fetchUserInfo();
    if (!self) co_return;
    // Unlike on the e-mail change page, a failed refresh is shown and the page stays open:
    // finished(true) follows only when the user has been read back.
    if (!user) {
      app::log("link email: " + user.error());
      setBusy(false);
      showError(refreshFailedText());
      co_return;
    }
    if (onScreen_) emit finished(true);
    co_return;
  }
  setBusy(false);
  if (*code == -10) {
    showError(QStringLiteral("该账户已经绑定邮箱"));
  } else if (*code == -14) {
    QString text;
    auto it = reply->find("error");
    // get<std::string>() throws on another JSON type, so anything but a string counts as no text.
    if (it != reply->end() && it->is_string())
      text = QString::fromStdString(it->get<std::string>());
    // The backend's own words, but only a line of them.
    if (text.size() > 200) text = text.left(200) + QStringLiteral("…");
    // A text of 250 units arrives here as its first 200 plus the ellipsis; an absent or empty one
    // gets the general message.
    showError(text.isEmpty() ? QStringLiteral("服务暂时出了问题") : text);
  } else if (*code == -15) {
    showError(QStringLiteral("验证码错误"));
  }
}

// --- ForgetPasswordPage ------------------------------------------------------

std::optional<QString> ForgetPasswordController::codeTarget() {
  error_.clear();
  emit changed();
  if (!app::isValidEmail(email_)) {
    showError(QStringLiteral("邮箱无效"));
    return std::nullopt;
  }
  return email_;
}

bool ForgetPasswordController::checkForm() {
  if (code_.isEmpty()) {
    showError(QStringLiteral("请输入验证码"));
    return false;
  }
  if (!app::isValidEmail(email_)) {
    showError(QStringLiteral("邮箱无效"));
    return false;
  }
  return checkPassword(QStringLiteral("请输入密码"), QStringLiteral("密码太短"));
}

QCoro::Task<void> ForgetPasswordController::runSubmit() {
  QPointer<ForgetPasswordController> self(this);
  auto result = co_await net::API::resetPassword(email_, password_, code_);
  if (!self) co_return;
  // Signs in only after a reset that succeeded with no session present; with a session, the flow
  // goes straight on to finished(true).
  if (result && *result == 0 && !net::API::isSigned()) {
    // The login page closes with true, which means a session exists: sign
    // in with the new password first (busy meanwhile).
    auto login = co_await net::API::login(email_, password_);
    if (!self) co_return;
    if (!login || *login != 0) {
      app::log("reset password: sign-in after the reset failed");
      // The reset stands although the sign-in failed, so the text sends the user to sign in rather
      // than to reset again.
      setBusy(false);
      showError(QStringLiteral("密码已重置，请关闭此页后使用新密码登录"));
      co_return;
    }
  }
  setBusy(false);
  if (!result) {
    // A garbled answer is no answer about the e-mail either.
    app::log("reset password: " + result.error());
    showError(QStringLiteral("服务器错误"));
    co_return;
  }
  switch (*result) {
    case 0:
      if (onScreen_) emit finished(true);
      break;
    case -10:
      showError(QStringLiteral("密码太短"));
      break;
    case -12:
      showError(QStringLiteral("验证码错误"));
      break;
    // This page works with a typed address, so -13 gets its own text; the password change page
    // folds it into the server error.
    case -13:
      showError(QStringLiteral("邮箱不存在，请区分邮箱大小写"));
      break;
    default:
      showError(QStringLiteral("服务器错误"));
  }
}

}  // namespace zv::ui
