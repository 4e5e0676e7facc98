#include <QCoreApplication>
#include <QFile>
#include <QProcess>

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

ServiceInstaller serviceInstaller() {
  // The folder of the running program, up to and including the last separator.
  QString folder = QCoreApplication::applicationDirPath();
  if (!folder.endsWith('/')) folder += '/';
  return {folder, "pkexec", {folder + "zorvik-service", "install"}};
}

void prepareInstallerProcess(QProcess&) {}

}  // namespace zv::app::platform
