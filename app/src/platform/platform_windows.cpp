#include <windows.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>

#include "platform/platform.h"

namespace zv::app::platform {

QString channel() { return "windows"; }
QString versionSuffix() { return "w"; }

QString deviceName() {
  QSettings reg(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion)",
                QSettings::NativeFormat);
  QString display = reg.value("DisplayVersion").toString();
  if (display.isEmpty()) display = reg.value("ReleaseId").toString();
  return "Windows " + display;
}

ServiceInstaller serviceInstaller() {
  // The running program's full path up to and including the last backslash.
  QString path = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
  QString folder = path.left(path.lastIndexOf('\\') + 1);
  // The folder already ends in a backslash; Windows reads the two as one.
  return {folder,
          "powershell",
          {"Start-Process", "-FilePath", "\"" + folder + "\\service\\install_service.bat\"",
           "-WindowStyle", "Hidden", "-Verb", "RunAs"}};
}

void prepareInstallerProcess(QProcess& process) {
  process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
    args->flags |= CREATE_NO_WINDOW;
  });
}

}  // namespace zv::app::platform
