/*
 * Drives account recovery in two steps: a lookup by order number, then a reset that moves the
 * account to a new e-mail and password. A successful lookup stores the order number it asked
 * about, and the reset sends that stored number, not the text now in the field. Both steps run as
 * coroutines that check a QPointer after each await, since the controller may be deleted
 * meanwhile. Failures end in showError, which stays silent while the sheet is off screen.
 */
#include "ui/find_account_controller.h"

#include <QPointer>

#include "core/applog.h"
#include "core/time_text.h"
#include "net/api.h"

namespace zv::ui {

QString findAccountErrorText(int code) {
  switch (code) {
    case -1:  // also a request that got no answer
    case -3:
      return QStringLiteral("找不到该订单号，请检查。");
    case -2:
      return QStringLiteral("密码至少6位");
    case -4:
      return QStringLiteral("请输入合法邮箱");
    case -5:
      return QStringLiteral("邮箱已被注册");
    default:
      return QStringLiteral("服务器错误");
  }
}

void FindAccountController::showError(const QString& text) {
  if (!onScreen_) return;
  error_ = text;
  emit changed();
}

void FindAccountController::lookupAccount() { runLookup(); }

QCoro::Task<void> FindAccountController::runLookup() {
  QPointer<FindAccountController> self(this);
  // Each lookup takes a new number; an answer whose number is no longer the latest is dropped, so
  // a slow old reply cannot overwrite a newer one.
  int seq = ++lookupSeq_;
  foundEmail_.clear();
  registeText_.clear();
  emit changed();
  app::log("orderId: " + orderId_);
  if (orderId_.isEmpty()) {
    showError(QStringLiteral("请输入订单号"));
    co_return;
  }
  showError(QString());
  // QML can change orderId_ during the await, so the number actually sent is kept for confirmed_.
  QString asked = orderId_;
  auto reply = co_await net::API::lookupAccount(asked);
  if (!self || seq != lookupSeq_) co_return;
  if (!reply) {
    showError(QStringLiteral("服务器错误，请稍后再试"));
    co_return;
  }
  net::ApiCode code = net::API::replyCode(*reply);
  if (!code || *code != 0) {
    showError(QStringLiteral("找不到该订单号，请检查。"));
    co_return;
  }
  // A found account needs its registration time; an answer without a
  // readable one is the backend's fault, not a found account.
  auto registe = reply->find("registe");
  auto email = reply->find("email");
  // A missing or null email is accepted and shown as empty; another type rejects the reply.
  bool emailOk = email == reply->end() || email->is_null() || email->is_string();
  if (registe == reply->end() || !registe->is_number_integer() || !emailOk) {
    showError(QStringLiteral("服务器错误，请稍后再试"));
    co_return;
  }
  QString text = app::ts2str(registe->get<int64_t>());
  confirmed_ = asked;
  foundEmail_ = email != reply->end() && email->is_string()
                    ? QString::fromStdString(email->get<std::string>())
                    : QString();
  registeText_ = text;
  emit changed();
}

void FindAccountController::doFindAccount() {
  if (busy_) return;
  if (newEmail_.isEmpty()) {
    showError(QStringLiteral("请输入新邮箱"));
    return;
  }
  if (newPassword_.size() < 6) {
    showError(QStringLiteral("密码至少6位"));
    return;
  }
  error_.clear();
  busy_ = true;
  emit changed();
  runReset();
}

QCoro::Task<void> FindAccountController::runReset() {
  QPointer<FindAccountController> self(this);
  auto result = co_await net::API::changeEmailByOrderId(confirmed_, newEmail_, newPassword_);
  if (!self) co_return;
  busy_ = false;
  emit changed();
  // No result counts as -1.
  int code = result ? *result : -1;
  if (code >= 0) {
    if (onScreen_) emit succeeded();
  } else {
    showError(findAccountErrorText(code));
  }
}

}  // namespace zv::ui
