/*
 * Loads the user for the account page, counts the taps that switch the debug mode and signs the
 * user out. The asynchronous steps hold a QPointer to the controller and test it after co_await,
 * because the page may be destroyed while they wait. State changes reach QML through the one
 * changed() signal.
 */
#include "ui/account_controller.h"

#include <QPointer>

#include "core/applog.h"
#include "core/time_text.h"
#include "net/api.h"
#include "ui/tunnel_control.h"

namespace zv::ui {

AccountController::AccountController(QObject* parent) : QObject(parent) {
  connect(&timer_, &QTimer::timeout, this, &AccountController::tick);
}

QString AccountController::email() const {
  return user_ ? QString::fromStdString(user_->meta.email) : QString();
}
bool AccountController::disabled() const { return user_ && user_->meta.disable; }
QString AccountController::registeText() const {
  return user_ ? app::ts2str(user_->meta.registe) : QString();
}

void AccountController::load() {
  if (loading_) return;
  loading_ = true;
  timer_.start(progressInterval_);
  runLoad();
}

// Creeps towards 70 % and never gets there by itself; the fetch sets 1.
void AccountController::tick() {
  // Without this stop a finished bar would be pulled back: from 1 the step is (0.7 - 1) / 10 =
  // -0.03.
  if (progress_ >= 1) {
    timer_.stop();
    return;
  }
  progress_ += (0.7 - progress_) / 10;
  emit changed();
}

QCoro::Task<void> AccountController::runLoad() {
  QPointer<AccountController> self(this);
  auto result = co_await app::Global::fetchUserInfo();
  if (!self) co_return;  // the page is gone
  if (result) {
    user_ = *result;
  } else {
    app::log("account page: " + result.error());
  }
  progress_ = 1;
  emit changed();
}

void AccountController::refreshFromGlobal() {
  // With no global user, the one already shown stays in place.
  if (!app::Global::user) return;
  user_ = app::Global::user;
  emit changed();
}

// Only the unlocking tap turns the debug mode on; any tap before or after
// turns it off.
void AccountController::tapRegisterTime() {
  // Taps 1 to 6 see taps_ at 0 to 5 and clear the flag; the seventh sees 6 and flips false to
  // true.
  if (taps_ == kUnlockTaps - 1) {
    app::Global::isDebug = !app::Global::isDebug;
  } else {
    app::Global::isDebug = false;
  }
  ++taps_;
  emit changed();
}

void AccountController::buttonHandler() {
  if (checking_) return;
  runButtonHandler();
}

QCoro::Task<void> AccountController::runButtonHandler() {
  QPointer<AccountController> self(this);
  // A QCoro task runs at once up to its first suspension, so this is set before buttonHandler()
  // returns and a second tap is ignored.
  checking_ = true;
  auto control = TunnelControl::current();
  bool connected = co_await control->connected();
  if (!self) co_return;
  checking_ = false;
  if (!connected) {
    doLogout();
  } else if (onScreen_) {
    emit askLogout();
  }
}

void AccountController::confirmLogout() {
  TunnelControl::current()->stop();
  doLogout();
}

void AccountController::doLogout() {
  net::API::clearSession();
  if (onScreen_) emit loggedOut();
}

}  // namespace zv::ui
