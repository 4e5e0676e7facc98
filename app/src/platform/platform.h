#pragma once
// Texts that tell the backend which build it talks to. One source file per
// operating system implements them; CMake picks it.

#include <QString>
#include <QStringList>

class QProcess;

namespace zv::app::platform {

// "windows" or "linux": the X-Channel and X-Platform headers, the device_config query.
QString channel();
// Appended to the app version the backend sees: "w" or "l".
QString versionSuffix();
// "Windows " + display version (22H2), or "Linux " + the distribution's pretty name.
QString deviceName();

// The program that installs and starts the local VPN service with elevated
// rights, and the app's folder it is taken from (logged before it runs).
struct ServiceInstaller {
  QString folder;
  QString program;
  QStringList arguments;
};
// Linux: pkexec <folder>zorvik-service install. Windows: PowerShell runs
// <folder>\service\install_service.bat hidden with the RunAs verb.
ServiceInstaller serviceInstaller();
// Platform details of running it (no console window on Windows).
void prepareInstallerProcess(QProcess& process);

}  // namespace zv::app::platform
