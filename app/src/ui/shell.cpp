/*
 * Decides at start-up which page the app opens on, and serves the whole window with snack
 * messages, external links, saved geometry and refreshes on resume. loopInit picks an endpoint,
 * checks the session and loads the account, then ends in one signal: home, onboarding or a network
 * error. If one of those three steps fails while a tunnel runs, home is shown instead, and
 * tunnelClosed later repeats the start. homeCreated and homeDestroyed bracket the time in which a
 * resume triggers refreshes.
 */
#include "ui/shell.h"

#include <QGuiApplication>
#include <QJSEngine>
#include <QScreen>

#include "core/applog.h"
#include "core/device_config.h"
#include "core/explorer_info_updater.h"
#include "core/global.h"
#include "core/prefs.h"
#include "net/api.h"
#include "platform/url_launcher.h"
#include "ui/update_controller.h"
#include "vpn/vpn_controller.h"

namespace zv::ui {

Shell::Shell(QObject* parent) : QObject(parent) {
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          &Shell::onApplicationStateChanged);
}

Shell* Shell::instance() {
  static Shell* shell = new Shell();
  return shell;
}

Shell* Shell::create(QQmlEngine*, QJSEngine* engine) {
  Shell* s = instance();
  engine->setObjectOwnership(s, QJSEngine::CppOwnership);
  return s;
}

void Shell::logLine(const QString& line) { app::log(line); }

void Shell::showSnack(const QString& text, int durationMs, const QString& color) {
  emit snack(text, durationMs, color);
}

QString Shell::website() const { return app::DeviceConfig::getWebsite(); }

void Shell::openLink(const QUrl& url) {
  app::openIfPossible(url).then([](bool opened) {
    if (!opened) sayLinkNotOpened();
  });
}

void Shell::sayLinkNotOpened() {
  instance()->showSnack(QStringLiteral("无法打开链接：没有找到可用的浏览器"), 4000);
}

QRect Shell::savedGeometry() const {
  app::Prefs* prefs = app::Global::_prefs;
  if (!prefs) return {};
  auto x = prefs->getInt(QStringLiteral("window.x")), y = prefs->getInt(QStringLiteral("window.y"));
  auto w = prefs->getInt(QStringLiteral("window.width")),
       h = prefs->getInt(QStringLiteral("window.height"));
  // All four values must be present and each side within 1 to 20000; otherwise an empty rectangle
  // means no saved place.
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0 || *w > 20000 || *h > 20000) return {};
  const QRect kept{int(*x), int(*y), int(*w), int(*h)};
  // A screen unplugged since: the window opens where the desktop puts it.
  for (QScreen* screen : QGuiApplication::screens()) {
    if (screen->availableGeometry().intersects(kept)) return kept;
  }
  // The size is kept and only the position moves: 1200x800 saved at x 2560, with just a 1920 wide
  // screen at 0 left, goes to the top left of that screen's available area.
  return QRect(0, 0, kept.width(), kept.height()).translated(
      QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry().topLeft()
                                       : QPoint());
}

void Shell::saveGeometry(const QRect& geometry) {
  app::Prefs* prefs = app::Global::_prefs;
  // An empty rectangle would fail the size check in savedGeometry, so it must not replace a good
  // one.
  if (!prefs || !geometry.isValid()) return;
  prefs->setInt(QStringLiteral("window.x"), geometry.x());
  prefs->setInt(QStringLiteral("window.y"), geometry.y());
  prefs->setInt(QStringLiteral("window.width"), geometry.width());
  prefs->setInt(QStringLiteral("window.height"), geometry.height());
  prefs->sync();  // the process may end right after the window closed
}

void Shell::loopInit() {
  if (initRunning_) return;
  runLoopInit();
}

QCoro::Task<void> Shell::runLoopInit() {
  initRunning_ = true;
  tunnelOnly_ = false;
  // The tunnel is read beside the endpoint selection (the task runs at
  // once): a tunnel left running by the last session must be shown with a
  // way to stop it, even when the account cannot be loaded.
  auto tunnel = tunnelRunning();
  bool ok = co_await net::API::autoSelectAPI();
  if (!ok) {
    const bool up = co_await tunnel;
    // Cleared after the wait, so no second start overlaps this one, but before the signals, so a
    // handler may call loopInit at once.
    initRunning_ = false;
    if (up) {
      showHomeForTunnel(QStringLiteral("VPN仍在运行；网络连接故障，账户信息暂时无法加载"));
      co_return;
    }
    emit showErrorNetwork(false, QStringLiteral("网络连接故障，请检查网络连接。"));
    co_return;
  }
  if (!net::API::isSigned()) {
    const bool up = co_await tunnel;
    initRunning_ = false;
    if (up) {
      showHomeForTunnel(QStringLiteral("VPN仍在运行；断开后请重新登录"));
      co_return;
    }
    emit showOnBoarding();
    co_return;
  }
  auto error = co_await app::Global::initAfterAuth();
  if (error) {
    app::log("init after auth failed: " + *error);
    const bool up = co_await tunnel;
    initRunning_ = false;
    if (up) {
      showHomeForTunnel(QStringLiteral("VPN仍在运行；账户信息加载失败，断开后请重新登录"));
      co_return;
    }
    emit showOnBoarding();
    co_return;
  }
  initRunning_ = false;
  if (!app::Global::user || !app::Global::servers) {
    emit showErrorNetwork(true, QStringLiteral("拉起服务端配置失败，请重试。"));
    co_return;
  }
  emit showHome();
}

QCoro::Task<bool> Shell::tunnelRunning() {
  // Owned by this frame: the start-up may have moved on by the reply.
  auto vpn = std::make_shared<app::VPNContronller>();
  auto state = co_await vpn->getState();
  // No answer counts as no tunnel, so a failed start goes on to its ordinary error or sign-in
  // page.
  if (!state) {
    app::log("tunnel state at start-up: " + state.error());
    co_return false;
  }
  using app::VPNState;
  // Any state but these three counts as running and so gets a home page to stop it from.
  const bool up = *state != VPNState::idle && *state != VPNState::closed && *state != VPNState::notalive;
  if (up) app::log("tunnel found running at start-up: " + app::toString(*state));
  co_return up;
}

void Shell::showHomeForTunnel(const QString& why) {
  // Set before showHome, so that a tunnelClosed raised while home opens already finds it.
  tunnelOnly_ = true;
  emit showHome();
  showSnack(why, 6000);
}

void Shell::tunnelClosed() {
  // Does nothing in an ordinary session. After a tunnel-only start without a sign-in, the close
  // runs the start-up again, which can now find no tunnel and end in showOnBoarding.
  if (!tunnelOnly_) return;
  tunnelOnly_ = false;
  loopInit();
}

void Shell::gotoHome() { runGotoHome(); }

QCoro::Task<void> Shell::runGotoHome() {
  auto error = co_await app::Global::initAfterAuth();
  if (error) {
    app::log("init after auth failed: " + *error);
    co_return;
  }
  emit introductionDone();
}

void Shell::homeCreated() {
  homeShown_ = true;
  // Seeded from the present state, so a later report of the same active state is not taken for a
  // resume that would repeat lazyInit.
  wasActive_ = qGuiApp->applicationState() == Qt::ApplicationActive;
  lazyInit();
  runUpdateCheck();
}

QCoro::Task<void> Shell::runUpdateCheck() {
  std::function<bool()> stillShown = [this] { return homeShown_; };
  auto check = UpdateController::instance()->checkUpdate(std::move(stillShown));
  auto shown = co_await std::move(check);
  if (!shown) app::log("update check failed: " + shown.error());
}

QCoro::Task<void> Shell::refreshExplorer() {
  auto result = co_await app::ExplorerInfoUpdater::updateExplorerInfo(true);
  if (!result) app::log("explorer catalogue: " + result.error());
}

void Shell::homeDestroyed() { homeShown_ = false; }

void Shell::lazyInit() {
  // The continuation ignores the result, so the signal goes out either way; SettingsController
  // passes it on and QML reads the address again.
  app::DeviceConfig::initDeviceConfig().then([this](auto) { emit websiteChanged(); });
  refreshExplorer();
}

void Shell::onApplicationStateChanged(Qt::ApplicationState state) {
  bool active = state == Qt::ApplicationActive;
  bool resumed = active && !wasActive_;
  // Recorded before the early return, so changes are tracked without a home page too, and only a
  // step from inactive to active counts as a resume.
  wasActive_ = active;
  if (!resumed || !homeShown_) return;
  // A changed network may need another endpoint.
  lazyInit();
  net::API::autoSelectAPI();
}

}  // namespace zv::ui
