#include <qcoro/qcoroprocess.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include "platform/platform.h"

namespace zv::app::platform {

QString channel() { return "linux"; }
QString versionSuffix() { return "l"; }

QString deviceName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) continue;
    while (!f.atEnd()) {
      QString line = QString::fromUtf8(f.readLine()).trimmed();
      if (!line.startsWith("PRETTY_NAME=")) continue;
      QString value = line.mid(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
      }
      return "Linux " + value;
    }
  }
  return "Linux";
}

QCoro::Task<bool> hasSchemeHandler(QString scheme) {
  // Only a plain scheme name reaches the command line.
  static const QRegularExpression plain("^[a-z][a-z0-9+.-]{0,31}$");
  if (!plain.match(scheme).hasMatch()) co_return false;
  QProcess query;
  auto p = qCoro(query);
  using namespace std::chrono_literals;
  // (Built outside the co_await: g++ 12 miscompiles string literals in a
  // braced list there.)
  const QString program = QStringLiteral("xdg-mime");
  QStringList args;
  args << QStringLiteral("query") << QStringLiteral("default") << "x-scheme-handler/" + scheme;
  if (!co_await p.start(program, args)) {
    co_return false;  // no xdg-utils: nothing could open it either
  }
  if (!co_await p.waitForFinished(3s)) {
    query.kill();
    co_return false;
  }
  co_return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0 &&
      !query.readAllStandardOutput().trimmed().isEmpty();
}

ServiceInstaller serviceInstaller() {
  // The folder of the running program, up to and including the last separator.
  QString folder = QCoreApplication::applicationDirPath();
  if (!folder.endsWith('/')) folder += '/';
  return {folder, "pkexec", {folder + "zorvik-service", "install"}};
}

void prepareInstallerProcess(QProcess&) {}

}  // namespace zv::app::platform
