/*
 * Turns the stored per-program routing choice into lists for QML and writes edits back. The mode
 * and the program list live in app::RouteSetting, so the getters read them anew and edits go
 * through store(), which saves both together and signals the change. The installed applications
 * are the one thing kept here, scanned on first use.
 */
#include "ui/app_route_controller.h"

#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <QVariantMap>

#include "core/route_setting.h"
#include "ui/shell.h"

namespace zv::ui {
namespace {

// The service takes at most this many programs.
constexpr int kMaxPrograms = 256;

// Indexed by the mode number; must stay in step with mode(), which maps the texts back, and with
// kTexts in modeText().
const char* kModes[] = {"", "bypass", "only"};

QVariantMap row(const QString& program, const QString& name, const QString& icon) {
  return {{"program", program}, {"name", name}, {"iconFile", icon}};
}

}  // namespace

AppRouteController::AppRouteController(QObject* parent) : QObject(parent) {}

const QList<app::InstalledApp>& AppRouteController::apps() const {
  // Reading every desktop entry waits until something shows them.
  if (!scanned_) {
    installed_ = app::installedApps();
    scanned_ = true;
  }
  return installed_;
}

int AppRouteController::mode() const {
  const QString& m = app::RouteSetting::getInstance().appRouteMode;
  // A stored text other than these two counts as off.
  return m == "bypass" ? 1 : m == "only" ? 2 : 0;
}

void AppRouteController::setMode(int mode) {
  if (mode < 0 || mode > 2 || mode == this->mode()) return;
  store(kModes[mode], app::RouteSetting::getInstance().appRouteApps);
}

QVariantList AppRouteController::chosen() const {
  QVariantList out;
  for (const QString& p : app::RouteSetting::getInstance().appRouteApps) {
    const auto& all = apps();
    auto it = std::find_if(all.begin(), all.end(), [&](const app::InstalledApp& a) { return a.program == p; });
    if (it != all.end()) out << row(p, it->name, it->iconFile);
    else out << row(p, QFileInfo(p).fileName(), QString());
  }
  return out;
}

QVariantList AppRouteController::installed() const {
  const QStringList& listed = app::RouteSetting::getInstance().appRouteApps;
  QVariantList out;
  for (const auto& a : apps())
    if (!listed.contains(a.program)) out << row(a.program, a.name, a.iconFile);
  return out;
}

bool AppRouteController::addProgram(const QString& text) {
  QString path = text.trimmed();
  if (path.startsWith("file://")) path = QUrl(path).toLocalFile();
  const QString program = app::programPath(path);
  auto* shell = Shell::instance();
  if (program.isEmpty()) {
    shell->showSnack(QStringLiteral("找不到该程序，请输入程序的完整路径"), 1500);
    return false;
  }
  QStringList apps = app::RouteSetting::getInstance().appRouteApps;
  // Compared after programPath() has resolved the input, since its results are what gets added to
  // the list.
  if (apps.contains(program)) return false;
  // With 255 programs listed one more fits; with 256 the next is refused.
  if (apps.size() >= kMaxPrograms) {
    shell->showSnack(QStringLiteral("最多添加%1个应用").arg(kMaxPrograms), 1500);
    return false;
  }
  apps << program;
  store(app::RouteSetting::getInstance().appRouteMode, apps);
  return true;
}

void AppRouteController::removeProgram(const QString& program) {
  QStringList apps = app::RouteSetting::getInstance().appRouteApps;
  // Nothing removed means nothing to store or signal.
  if (apps.removeAll(program) == 0) return;
  store(app::RouteSetting::getInstance().appRouteMode, apps);
}

void AppRouteController::rescan() {
  installed_ = app::installedApps();
  // Set so that getters called in answer to changed() use this scan instead of starting another.
  scanned_ = true;
  emit changed();
}

QString AppRouteController::modeText() const {
  static const char* kTexts[] = {"关闭", "以下应用不走VPN", "仅以下应用走VPN"};
  return QString::fromUtf8(kTexts[mode()]);
}

void AppRouteController::store(const QString& mode, const QStringList& apps) {
  app::RouteSetting::getInstance().setAppRoute(mode, apps);
  emit changed();
}

}  // namespace zv::ui
