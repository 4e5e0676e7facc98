/*
 * Supplies the settings tab with its texts and carries out its actions. The account text is the
 * one kept copy, renewed by refresh when a page over the main window closes; the other values are
 * read at each call, so changed only tells QML to ask again. The update check and the channel
 * links run as coroutines that can outlast the page, and messages go out through the shared Shell.
 */
#include "ui/settings_controller.h"

#include <QPointer>
#include <QUrl>

#include "core/applog.h"
#include "core/deploy_settings.h"
#include "core/device_config.h"
#include "core/global.h"
#include "platform/platform.h"
#include "platform/url_launcher.h"
#include "ui/navigation_service.h"
#include "ui/shell.h"
#include "ui/update_controller.h"

namespace zv::ui {

SettingsController::SettingsController(QObject* parent) : QObject(parent) {
  refresh();
  // The account page (and any other page over the main window) may have
  // changed the user; whenever one closes, read it again.
  connect(NavigationService::instance(), &NavigationService::popped, this,
          &SettingsController::refresh);
  // website() reads the address on demand, so passing the signal on is enough.
  connect(Shell::instance(), &Shell::websiteChanged, this, &SettingsController::changed);
}

void SettingsController::refresh() {
  auto user = app::Global::user;
  QString email = user ? QString::fromStdString(user->meta.email) : QString();
  // No user and a user with an empty e-mail both show as a guest.
  accountText_ = email.isEmpty() ? QStringLiteral("游客") : email;
  emit changed();
}

QString SettingsController::website() const { return app::DeviceConfig::getWebsite(); }

QString SettingsController::versionText() const {
  // Version "1.4" with build 57 reads "1.4(57)".
  return app::Global::getVersion() + "(" + QString::number(app::Global::buildNumber) + ")";
}

bool SettingsController::isDebug() const { return app::Global::isDebug; }

bool SettingsController::startAtLogin() const { return app::platform::startsAtLogin(); }

void SettingsController::setStartAtLogin(bool on) {
  if (!app::platform::setStartAtLogin(on))
    Shell::instance()->showSnack(on ? QStringLiteral("无法设置登录时启动") : QStringLiteral("无法取消登录时启动"), 2000);
  // Emitted on failure too: QML then reads startAtLogin again and the switch falls back to the
  // real state.
  emit changed();
}

bool SettingsController::openPage(const QString& page) {
  return NavigationService::instance()->push(page);
}

void SettingsController::openWebsite() {
  QString address = website();
  app::log("url: " + address);
  Shell::instance()->openLink(QUrl(address));
}

void SettingsController::checkUpdate() { runCheckUpdate(); }

QCoro::Task<void> SettingsController::runCheckUpdate() {
  QPointer<SettingsController> self(this);
  Shell::instance()->showSnack(QStringLiteral("检查更新中..."), 1000);
  // Named, not a temporary inside the co_await: g++ 12 destroys such
  // temporaries twice.
  std::function<bool()> stillShown = [self] { return self && self->onScreen_; };
  bool notReached = false;  // in this coroutine's frame, which outlives the check
  auto check = UpdateController::instance()->checkUpdate(std::move(stillShown), &notReached);
  auto shown = co_await std::move(check);
  if (!shown) {
    // A reply that could not be read: no message.
    app::log("update check failed: " + shown.error());
    co_return;
  }
  // A true result means no message is due. self is tested before onScreen_, as the controller may
  // have been destroyed during the wait.
  if (*shown || !self || !self->onScreen_) co_return;
  // A check that could not ask the backend says so, not "up to date".
  if (notReached) {
    Shell::instance()->showSnack(QStringLiteral("无法检查更新，请检查网络后重试"), 4000);
    co_return;
  }
  Shell::instance()->showSnack(QStringLiteral("已经是最新版本"), 4000);
}

QString SettingsController::telegramAppLink() {
  const QString& name = app::DeploySettings::current().telegramChannel;
  // Without a channel name the link stays empty, and openChannel skips it.
  return name.isEmpty() ? QString() : "tg://resolve?domain=" + name;
}
QString SettingsController::telegramWebLink() { return app::DeploySettings::current().telegramWeb; }
QString SettingsController::twitterAppLink() {
  const QString& name = app::DeploySettings::current().xAccount;
  return name.isEmpty() ? QString() : "twitter://user?screen_name=" + name;
}
QString SettingsController::twitterWebLink() { return app::DeploySettings::current().xWeb; }

void SettingsController::openTelegram() { openChannel(telegramAppLink(), telegramWebLink()); }
void SettingsController::openTwitter() { openChannel(twitterAppLink(), twitterWebLink()); }

// The links are taken by value because the callers pass temporaries, and a suspended coroutine
// must own its arguments. Being static, it touches no controller and can finish after the page is
// gone.
QCoro::Task<void> SettingsController::openChannel(QString appLink, QString webLink) {
  const QStringList links{appLink, webLink};
  for (const QString& link : links) {
    if (link.isEmpty()) continue;
    QUrl url(link);
    if (co_await app::UrlLauncher::instance().canLaunch(url)) {
      // A link reported as launchable may still fail to launch; the loop then goes on to the web
      // address, and the message appears only when neither opened.
      if (app::UrlLauncher::instance().launch(url, app::UrlLauncher::Mode::externalApplication)) co_return;
    }
  }
  Shell::sayLinkNotOpened();
}

}  // namespace zv::ui
