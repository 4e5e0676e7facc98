#include "ui/log_pages.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>

#include "platform/url_launcher.h"
#include "ui/shell.h"

namespace zv::ui {

app::VPNContronller& crashLogController() {
  static app::VPNContronller controller;
  return controller;
}

void LogListController::getCrashLogs() {
  if (!names_.isEmpty() || loading_) return;
  loading_ = true;
  emit changed();
  run();
}

QCoro::Task<void> LogListController::run() {
  QPointer<LogListController> self(this);
  auto names = co_await crashLogController().getCrashLog();
  if (!self) co_return;
  // Nothing, or an answer that is no list of names: an empty list, kept for
  // no longer than this answer so the next build asks again.
  names_ = names && *names ? **names : QStringList{};
  loading_ = false;
  answered_ = true;
  emit changed();
}

void LogViewerController::_loadLogFile() { run(); }

QCoro::Task<void> LogViewerController::run() {
  QPointer<LogViewerController> self(this);
  auto text = co_await crashLogController().getCrashLogContent(name_);
  if (!self) co_return;
  if (!text) {
    lines_ = {QStringLiteral("Error reading file")};
  } else {
    lines_ = text->split(QLatin1Char('\n'));
    std::reverse(lines_.begin(), lines_.end());
  }
  loaded_ = true;
  emit changed();
}

QString LogViewerController::exportPath() {
  // The user's own documents (or home) folder: the shared temporary folder
  // would let every account on the machine read the log, and a fixed name
  // there could be a link planted by another.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
  return folder + QStringLiteral("/crash_logs.txt");
}

void LogViewerController::_exportLogs() {
  if (lines_.isEmpty()) {
    Shell::instance()->showSnack(QStringLiteral("没有可导出的日志"), 4000);
    return;
  }
  const QString path = exportPath();
  QSaveFile f(path);
  QByteArray data = lines_.join(QLatin1Char('\n')).toUtf8();
  // Readable by the user alone, set on the new file before it takes the name.
  const bool ok = f.open(QIODevice::WriteOnly) &&
                  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                  f.write(data) == data.size() && f.commit();
  if (!ok) {
    Shell::instance()->showSnack(QStringLiteral("导出失败: ") + f.errorString(), 0);
    return;
  }
  // A desktop has no share sheet: the file manager opens at the file's
  // folder; the message names the file either way, so it can be found
  // without one.
  app::UrlLauncher::instance().launch(QUrl::fromLocalFile(QFileInfo(path).absolutePath()),
                                      app::UrlLauncher::Mode::externalApplication);
  Shell::instance()->showSnack(QStringLiteral("日志已导出到 ") + QDir::toNativeSeparators(path), 6000);
}

}  // namespace zv::ui
