#pragma once
// Texts that tell the backend which build it talks to. One source file per
// operating system implements them; CMake picks it.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

class QProcess;
class QTcpSocket;

namespace zv::app::platform {

// "windows" or "linux": the X-Channel and X-Platform headers, the device_config query.
QString channel();
// Appended to the app version the backend sees: "w" or "l".
QString versionSuffix();
// "Windows " + display version (22H2), or "Linux " + the distribution's pretty name.
QString deviceName();
// Whether the desktop has a program registered for links of this scheme
// ("https", "tg", ...).
QCoro::Task<bool> hasSchemeHandler(QString scheme);

// The program that installs and starts the local VPN service with elevated
// rights, and the app's folder it is taken from (logged before it runs).
struct ServiceInstaller {
  QString folder;
  QString program;
  QStringList arguments;
};
// Linux: pkexec <folder>zorvik-service install. Windows: PowerShell runs
// <folder>\service\install_service.bat hidden with the RunAs verb.
// No program when the system's package manager installed the app: its
// package runs the service, and the app never asks for elevated rights.
ServiceInstaller serviceInstaller();
// The same for an app in `folder` (ending in a separator): a file named
// kSystemServiceMarker there says the package runs the service.
ServiceInstaller serviceInstallerIn(const QString& folder);
inline constexpr const char* kSystemServiceMarker = "system-service";
// The name of the user running the app (for the group command it is told).
QString userName();
// Platform details of running it (no console window on Windows).
void prepareInstallerProcess(QProcess& process);

// Whether the app starts when the user logs in, and turning that on or off
// (true when done): an XDG autostart entry on Linux
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), the per-user Run key
// on Windows. Either names this very program.
bool startsAtLogin();
bool setStartAtLogin(bool on);

// Whether the program at the other end of a connected loopback socket may be
// trusted with what the app sends (the account token) or believed in what it
// answers (the tunnel's state): it must run as root (the local service, the
// core it starts) or as the app's own user. Another local user's program that
// took the port first is not. Empty when trusted; otherwise why not.
QCoro::Task<QString> untrustedLoopbackPeer(const QTcpSocket& socket);

}  // namespace zv::app::platform
