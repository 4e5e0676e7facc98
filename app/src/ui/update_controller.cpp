/*
 * Asks the backend for an update, reads its JSON into an Update and passes the pieces to the
 * window through showUpdateDialog. The reply is read completely before the signal goes out, so a
 * partly readable one opens no dialog. C++ and QML share one instance, made on first use.
 */
#include "ui/update_controller.h"

#include <QJSEngine>
#include <QUrl>

#include "model/read_macros.h"
#include "net/api.h"
#include "platform/url_launcher.h"
#include "ui/shell.h"

namespace zv::ui {
namespace {

struct Update {
  std::string downloadUrl;
  bool force = false;
  std::string version;
  std::string info;
};

model::Read<Update> readUpdate(const model::Json& data) {
  const model::Json* obj = nullptr;
  ZV_READ(obj, model::requireObject(data, "update"));
  Update u;
  ZV_READ(u.downloadUrl, model::readString(*obj, "download_url"));
  ZV_READ(u.force, model::readBool(*obj, "force_update"));
  ZV_READ(u.version, model::readString(*obj, "version"));
  ZV_READ(u.info, model::readString(*obj, "update_info"));
  return u;
}

}  // namespace

UpdateController* UpdateController::instance() {
  static auto* s = new UpdateController();
  return s;
}

UpdateController* UpdateController::create(QQmlEngine*, QJSEngine* engine) {
  auto* s = instance();
  // QML would otherwise take ownership of what create() returns and could delete the instance that
  // C++ still uses.
  engine->setObjectOwnership(s, QJSEngine::CppOwnership);
  return s;
}

QCoro::Task<app::Result<bool>> UpdateController::checkUpdate(std::function<bool()> stillShown,
                                                            bool* notReached) {
  auto data = co_await net::API::checkUpdate(notReached);
  if (!data) co_return false;
  auto update = readUpdate(*data);
  if (!update) co_return app::Failure{QString::fromStdString(update.error().message)};
  // Asked after the wait, because the screen may have gone while the request ran; an empty
  // function counts as still shown.
  if (stillShown && !stillShown()) co_return false;
  emit showUpdateDialog(QString::fromStdString(update->version),
                        QString::fromStdString(update->info),
                        QString::fromStdString(update->downloadUrl), update->force);
  co_return true;
}

void UpdateController::download(const QString& url) { Shell::instance()->openLink(QUrl(url)); }

}  // namespace zv::ui
