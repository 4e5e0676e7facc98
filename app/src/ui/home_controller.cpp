/*
 * Runs the home screen's connect, disconnect and reconnect flows as coroutines over one shared VPN
 * controller. A button press reads the tunnel's state afresh and then starts or stops it; a server
 * change while connected stops, waits for the core to go and starts again. The flows report
 * through setState for the caption and through the progress functions for the ring. Since the
 * screen can be deleted during an await, they hold a QPointer to it and their own shared pointer
 * to the VPN controller. A timer refreshes the traffic figures while the application is active.
 */
#include "ui/home_controller.h"

#include "vpn/local_http.h"

#include <qcoro/qcorotimer.h>

#include <QDateTime>
#include <QGuiApplication>
#include <cstdlib>

#include "core/applog.h"
#include "core/route_setting.h"
#include "core/traffic_string.h"
#include "net/api.h"
#include "ui/navigation_service.h"
#include "ui/shell.h"

namespace zv::ui {

using app::VPNError;
using app::VPNState;
using namespace std::chrono_literals;

namespace {

// Outlive the screen, so that coming back to the tab shows the last figures
// at once. Negative until the first refresh of the process.
int64_t lastTotal = -1;
// Account usage plus the tunnel's own, written by updateBox and read by usedTraffic.
int64_t lastUsed = -1;

std::chrono::milliseconds ms(int n) { return std::chrono::milliseconds(n); }

}  // namespace

QString ErrorMsg::textFor(VPNError error) {
  switch (error) {
    case VPNError::tooManyDevice:
      return QStringLiteral("当前在线设备数量过多");
    case VPNError::userDisabled:
      return QStringLiteral("你已被禁用，请联系客服获取支持");
    default:
      return QStringLiteral("服务器暂时无法连接，请尝试其他服务器");
  }
}

// Maps the controller's failure text to a snack message by exact match or prefix, so rewording
// those texts elsewhere sends them to the general message at the end.
QString ErrorMsg::serviceStartText(const QString& failure) {
  if (failure == app::untrustedServiceText()) return failure;
  // The package's service: the text already names the command that helps.
  if (failure.startsWith(QStringLiteral("服务启动失败："))) return failure;
  // The installer program (pkexec) could not be run at all: no way to ask
  // for administrator rights on this desktop.
  static const QLatin1String kCannotRun("cannot run ");
  if (failure.startsWith(kCannotRun)) {
    // For "cannot run /usr/bin/pkexec: reason" the part between the prefix and the colon is the
    // path, and its last section, "pkexec", goes into the message. Without a colon the whole rest
    // is taken.
    const int colon = failure.indexOf(QLatin1String(": "), kCannotRun.size());
    const QString program = failure.mid(kCannotRun.size(), colon < 0 ? -1 : colon - kCannotRun.size());
    return QStringLiteral("服务启动失败：找不到授权程序") + program.section('/', -1);
  }
  return QStringLiteral("服务启动失败：请添加VPN配置");
}

QString ErrorMsg::startRefusedText(const QString& failure) {
  if (failure == app::untrustedServiceText()) return failure;
  if (failure == QLatin1String("No available server")) {
    return QStringLiteral("没有可用的服务器，请检查网络后重试");
  }
  if (failure.startsWith(QLatin1String("VPN service unreachable"))) {
    return QStringLiteral("VPN服务没有响应，请稍后重试");
  }
  return QStringLiteral("VPN服务拒绝了连接请求，请稍后重试");
}

void ErrorMsg::showMsg(VPNError error) { Shell::instance()->showSnack(textFor(error)); }
void ErrorMsg::showRawMsg(const QString& text) { Shell::instance()->showSnack(text); }

HomeController::Timings& HomeController::timings() {
  static Timings t;
  return t;
}

HomeController::HomeController(QObject* parent)
    : QObject(parent), vpn_(std::make_shared<app::VPNContronller>()), user_(app::Global::user) {
  // The route page may have changed the routing mode.
  connect(NavigationService::instance(), &NavigationService::popped, this,
          &HomeController::routeChanged);
  // Copied once here, so a later change to pollMs does not reach this controller.
  vpn_->pollInterval = ms(timings().pollMs);
  // Every step of the ring's animation redraws the screen.
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toDouble();
    emit progressChanged();
  });
}

HomeController::~HomeController() {
  animation_.stop();
  if (refresh_) refresh_->stop();
}

bool HomeController::clockIsOff(qint64 deviceSeconds, qint64 serverSeconds) {
  // Exactly 180 seconds still passes; 181 does not.
  return std::abs(deviceSeconds - serverSeconds) > 180;
}

QString HomeController::caption() const {
  switch (state_) {
    case VPNState::connecting:
      return QStringLiteral("连接中...");
    case VPNState::connected:
      return QStringLiteral("已连接");
    case VPNState::closing:
      return QStringLiteral("断开中...");
    case VPNState::changing:
      return QStringLiteral("切换其他线路...");
    default:
      return QStringLiteral("选择服务器");
  }
}

QString HomeController::usedTraffic() const {
  int64_t used = lastUsed;
  // Before the first refresh the account's stored figure stands in, or 0 with no user.
  if (used < 0) used = user_ ? user_->meta.used_traffic : 0;
  app::TrafficString t(used);
  return t.getTraffic() + t.getUnit();
}

QString HomeController::routeMode() const {
  return app::RouteSetting::getInstance().enableSmartRoute ? QStringLiteral("智能路由")
                                                           : QStringLiteral("全局路由");
}

void HomeController::openRouteSettings() { NavigationService::instance()->push("ProxySettingPage"); }

void HomeController::setState(VPNState state) {
  if (state == state_) return;
  state_ = state;
  emit stateChanged();
}

// Jumps the ring without animation. The animation is stopped first, or its next step would
// overwrite the value.
void HomeController::setProgressNow(double value) {
  animation_.stop();
  progress_ = target_ = value;
  durationMs_ = 0;
  emit progressChanged();
}

void HomeController::animateProgress(double target, int durationMs) {
  animation_.stop();
  target_ = target;
  durationMs_ = durationMs;
  // Starts from the value now shown, so a change of direction midway does not make the ring jump.
  animation_.setStartValue(progress_);
  animation_.setEndValue(target);
  animation_.setDuration(std::max(1, durationMs));
  animation_.start();
  emit progressChanged();
}

void HomeController::takeCurrentServer() {
  const model::Server* s = app::Global::getCurrentServer();
  city_ = s ? QString::fromStdString(s->city) : QString();
  country_ = s ? QString::fromStdString(s->country) : QString();
  emit serverChanged();
}

void HomeController::initState() {
  setState(VPNState::idle);
  // Set before connecting, so the first state change is compared with the real starting state.
  wasActive_ = qGuiApp->applicationState() == Qt::ApplicationActive;
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          &HomeController::onApplicationStateChanged);
  initUI();
  takeCurrentServer();
  checkServerTime();
}

void HomeController::onApplicationStateChanged(Qt::ApplicationState state) {
  const bool active = state == Qt::ApplicationActive;
  const bool resumed = active && !wasActive_;
  wasActive_ = active;
  // Only a change from inactive to active refreshes the screen; leaving the active state drops the
  // timer, and initUI builds a new one on return.
  if (resumed) {
    initUI();
  } else if (!active && refresh_) {
    refresh_->stop();
    refresh_.reset();
  }
}

QCoro::Task<void> HomeController::initUI() {
  QPointer<HomeController> self(this);
  // Reuses a running timer, so repeated calls do not stack up refreshes.
  if (!refresh_) {
    refresh_ = std::make_unique<QTimer>();
    refresh_->setInterval(timings().trafficMs);
    connect(refresh_.get(), &QTimer::timeout, this, [this] { updateBox(); });
    refresh_->start();
  }
  // The local copy keeps the VPN controller alive through the await even if this screen is
  // destroyed.
  auto vpn = vpn_;
  auto state = co_await vpn->getState();
  if (!self) co_return;
  if (!state) {
    app::log("vpn state read failed: " + state.error());
    co_return;
  }
  // A core not listening yet must not hide a start that is under way.
  if (!(*state == VPNState::notalive && state_ == VPNState::connecting)) setState(*state);
  // Other states leave the ring alone, so an animation under way keeps running.
  if (*state == VPNState::connected) {
    setProgressNow(1);
  } else if (*state == VPNState::idle || *state == VPNState::closed) {
    setProgressNow(0);
  }
}

QCoro::Task<void> HomeController::updateBox() {
  QPointer<HomeController> self(this);
  auto vpn = vpn_;
  auto usage = co_await vpn->getVPNDataUsage();
  if (!self || !usage) co_return;
  if (!user_) co_return;
  lastTotal = user_->meta.total_traffic;
  // The tunnel's usage is added to the account's stored total: 500 stored and 20 read show as 520.
  // A failed read returns earlier and keeps the last figures.
  lastUsed = user_->meta.used_traffic + *usage;
  emit trafficChanged();
}

// Reads the state and also shows it. A failed read gives nullopt and leaves the shown state as it
// was; the caller gets the state even when the screen has gone.
QCoro::Task<std::optional<VPNState>> HomeController::getCurrentState() {
  QPointer<HomeController> self(this);
  auto vpn = vpn_;
  auto state = co_await vpn->getState();
  if (!state) {
    app::log("vpn state read failed: " + state.error());
    co_return std::nullopt;
  }
  if (self) setState(*state);
  co_return *state;
}

void HomeController::handleVPNService() { runHandleVPNService(); }

QCoro::Task<void> HomeController::runHandleVPNService() {
  QPointer<HomeController> self(this);
  auto state = co_await getCurrentState();
  if (!self || !state) co_return;
  app::log("press button, current vpn state: " + app::toString(*state));
  if (*state == VPNState::idle || *state == VPNState::closed || *state == VPNState::notalive) {
    // Shown only for a tunnel that has gone meanwhile: with no account
    // loaded there is nothing to start; the start-up decides again.
    if (Shell::instance()->tunnelOnly()) {
      Shell::instance()->tunnelClosed();
      co_return;
    }
    co_await reqVPNStart();
  } else {
    // Reached in the connecting state too, so a second press cancels a start. The flag tells the
    // waiting reqVPNStart that this stop was asked for.
    stopRequested_ = true;
    co_await reqVPNStop();
  }
}

QCoro::Task<bool> HomeController::reqVPNStart() {
  QPointer<HomeController> self(this);
  // Counts running starts for the life of the coroutine frame, so each co_return lowers the count.
  // The signal goes out only between 0 and 1, and the QPointer covers a screen deleted first.
  struct Starting {
    QPointer<HomeController> c;
    explicit Starting(HomeController* h) : c(h) {
      if (++c->starting_ == 1) emit c->startingChanged();
    }
    ~Starting() {
      if (c && --c->starting_ == 0) emit c->startingChanged();
    }
  } starting(this);
  auto vpn = vpn_;
  stopRequested_ = false;
  // The pair points into this list; it stays alive while the start runs.
  app::ServerListPtr list = app::Global::servers;
  auto [primary, backup] = app::Global::getWorkingServer();
  if (!primary) {
    ErrorMsg::showRawMsg(QStringLiteral("服务器获取失败，请尝试重启APP"));
    co_return false;
  }
  // With a single usable server, both places in the start request get it.
  if (!backup) backup = primary;

  // Named values only in co_await expressions (g++ 12 may destroy a
  // temporary there twice).
  const std::function<void()> onStarting = [] {
    Shell::instance()->showSnack(QStringLiteral("VPN服务启动中..."), 3000);
  };
  auto failure = co_await vpn->startDaemonService(onStarting);
  if (failure) {
    app::log("vpn service start failed: " + failure->message);
    ErrorMsg::showRawMsg(ErrorMsg::serviceStartText(failure->message));
    if (self) {
      animateProgress(0, 500);
      setState(VPNState::closed);
    }
    co_return false;
  }

  // Three seconds for each meta entry of both servers: 2 and 3 entries give 15. When the backup is
  // the primary, its entries count twice.
  const int wait = 3 * static_cast<int>(primary->meta.size() + backup->meta.size());
  app::log("wait time: " + QString::number(wait) + " for vpn connect");
  // The ring creeps to half over the whole wait; the second half is kept for a real connection.
  if (self) animateProgress(0.5, wait * 1000);

  const app::UserPtr user = app::Global::user;
  const QString token = user ? QString::fromStdString(user->meta.token) : QString();
  auto refused = co_await vpn->vpnStart(token, *primary, *backup);
  if (refused) {
    app::log("vpn start failed: " + refused->message);
    ErrorMsg::showRawMsg(ErrorMsg::startRefusedText(refused->message));
    // The ring and the caption go back to rest: nothing is starting.
    if (self) {
      animateProgress(0, 500);
      setState(VPNState::closed);
    }
    co_return false;
  }

  // Passes each state reported during the wait to the caption, and does nothing once the screen
  // has gone.
  const std::function<void(VPNState)> onState = [self](VPNState s) {
    if (self) self->setState(s);
  };
  auto state = co_await vpn->waitVpnState(wait, onState);
  // The press that set the flag runs its own stop, so this start ends without a second stop or an
  // error message.
  if (self && stopRequested_) co_return false;
  if (!state) {
    app::log("vpn state read failed: " + state.error());
    if (state.error() == app::untrustedServiceText()) ErrorMsg::showRawMsg(state.error());
    co_return false;
  }
  if (*state == VPNState::connected) {
    if (self) animateProgress(1, 500);
    co_return true;
  }
  auto error = co_await vpn->getError();
  // Without the screen, reqVPNStop cannot be called, but the failed tunnel must still be stopped,
  // so the local pointer does it.
  if (self) {
    co_await reqVPNStop();
  } else {
    co_await vpn->vpnStop();
  }
  if (!error) {
    app::log("vpn error read failed: " + error.error());
    co_return false;
  }
  app::log("vpn error: " + app::toString(*error));
  if (*error != VPNError::noError) {
    ErrorMsg::showMsg(*error);
  } else if (!stopRequested_) {
    // The wait ended with no tunnel and no cause from the core.
    ErrorMsg::showRawMsg(QStringLiteral("连接超时，请尝试其他服务器"));
  }
  co_return false;
}

// Shows closing with the ring moving to half, waits for the stop call to return, then lets
// vpnClosed bring everything to rest.
QCoro::Task<void> HomeController::reqVPNStop() {
  QPointer<HomeController> self(this);
  auto vpn = vpn_;
  setState(VPNState::closing);
  animateProgress(0.5, 500);
  co_await vpn->vpnStop();
  if (self) co_await vpnClosed();
}

QCoro::Task<void> HomeController::vpnClosed() {
  QPointer<HomeController> self(this);
  animateProgress(0, 500);
  setState(VPNState::closed);
  // A main window shown only for a running tunnel has done its work.
  if (Shell::instance()->tunnelOnly()) {
    Shell::instance()->tunnelClosed();
    co_return;
  }
  // The pause comes before the fetch; a failed fetch keeps the old user and its figures.
  co_await QCoro::sleepFor(ms(timings().userRefreshMs));
  // The backend's updated traffic total.
  auto user = co_await app::Global::fetchUserInfo();
  if (!self || !user) co_return;
  user_ = *user;
  emit trafficChanged();
}

// Stops, waits until the core reports a stopped state, pauses and starts again. reqVPNStop returns
// only after vpnClosed, so its pause and user refresh come first.
QCoro::Task<void> HomeController::restartVPN() {
  QPointer<HomeController> self(this);
  co_await reqVPNStop();
  // Waits for the core to be gone, reading its state at a sane pace and for
  // a bounded time.
  bool stopped = false;
  // With the default timings, 100 reads 100 ms apart give about ten seconds plus the reads
  // themselves. A failed read uses up one try.
  for (int i = 0; self && i < timings().reconnectPolls; ++i) {
    auto state = co_await getCurrentState();
    if (!self) co_return;
    if (state) {
      app::log("current vpn state " + app::toString(*state));
      if (*state == VPNState::closed || *state == VPNState::idle || *state == VPNState::notalive) {
        stopped = true;
        break;
      }
    }
    co_await QCoro::sleepFor(ms(timings().reconnectPollMs));
  }
  if (!self) co_return;
  if (!stopped) {
    app::log("vpn did not stop, no reconnect");
    co_return;
  }
  co_await QCoro::sleepFor(ms(timings().restartPauseMs));
  if (self) co_await reqVPNStart();
}

void HomeController::serverChosen(bool fastest, const QString& serverId) {
  if (fastest) {
    app::Global::setFatestServer(true);
  } else {
    auto list = app::Global::servers;
    const model::Server* chosen = nullptr;
    if (list) {
      for (const auto& s : *list) {
        if (QString::fromStdString(s.server_id) == serverId) chosen = &s;
      }
    }
    // An unknown id or a missing list changes nothing. For a known one the server's city is stored
    // as the preference, not its id.
    if (!chosen) return;
    app::Global::setFatestServer(false);
    app::Global::setPreferCity(QString::fromStdString(chosen->city));
  }
  takeCurrentServer();
  // Only an established tunnel is restarted; otherwise the choice waits for the next start.
  if (state_ == VPNState::connected) restartVPN();
}

QCoro::Task<void> HomeController::checkServerTime() {
  QPointer<HomeController> self(this);
  auto t = co_await net::API::getServerTime();
  if (!t || !self) co_return;
  // The device clock is read after the reply, so the wait for it does not count as a difference. A
  // failed request shows no dialog.
  if (clockIsOff(QDateTime::currentSecsSinceEpoch(), *t)) emit showClockDialog();
}

}  // namespace zv::ui
