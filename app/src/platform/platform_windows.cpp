/*
 * Answers the platform questions on Windows through the registry, the environment and Win32 calls.
 * The version name, scheme handlers and login start are looked up afresh on each call, so no state
 * is kept here. The loopback check goes from a socket's ports to the owning process and on to that
 * process's token; it returns an empty string only when the owner is this process or runs
 * elevated.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>

#include <QTcpSocket>
#include <cstdlib>

#include "platform/platform.h"

namespace zv::app::platform {

QString channel() { return "windows"; }
QString versionSuffix() { return "w"; }

QString deviceName() {
  QSettings reg(R"(HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion)",
                QSettings::NativeFormat);
  QString display = reg.value("DisplayVersion").toString();
  // Releases without DisplayVersion, such as 1909, carry their version in ReleaseId instead.
  if (display.isEmpty()) display = reg.value("ReleaseId").toString();
  return "Windows " + display;
}

QCoro::Task<bool> hasSchemeHandler(QString scheme) {
  // Web links count as openable without a registry lookup; another scheme, such as tg, needs its
  // class key.
  if (scheme == "http" || scheme == "https") co_return true;
  // A protocol handler is a class key with a "URL Protocol" value.
  QSettings reg(QStringLiteral("HKEY_CLASSES_ROOT\\") + scheme, QSettings::NativeFormat);
  co_return reg.contains("URL Protocol");
}

ServiceInstaller serviceInstaller() {
  // The running program's full path up to and including the last backslash.
  QString path = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
  return serviceInstallerIn(path.left(path.lastIndexOf('\\') + 1));
}

QString userName() { return qEnvironmentVariable("USERNAME"); }

ServiceInstaller serviceInstallerIn(const QString& folder) {
  // The folder already ends in a backslash; Windows reads the two as one.
  return {folder,
          "powershell",
          {"Start-Process", "-FilePath", "\"" + folder + "\\service\\install_service.bat\"",
           "-WindowStyle", "Hidden", "-Verb", "RunAs"}};
}

void prepareInstallerProcess(QProcess& process) {
  process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
    // Qt has already put flags of its own here, so this one is or-ed in rather than assigned.
    args->flags |= CREATE_NO_WINDOW;
  });
}

namespace {

// The per-user Run key, and our value in it.
constexpr const char* kRunKey = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "ZorvikVPN";

}  // namespace

bool startsAtLogin() {
  QSettings run(kRunKey, QSettings::NativeFormat);
  return run.contains(kRunValue);
}

bool setStartAtLogin(bool on) {
  QSettings run(kRunKey, QSettings::NativeFormat);
  if (on) {
    // The quotes keep a path with spaces, such as one under Program Files, together as one program
    // name.
    run.setValue(kRunValue, '"' + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + '"');
  } else {
    run.remove(kRunValue);
  }
  // QSettings delays its writes, so without the sync the status below could miss a failed one.
  run.sync();
  return run.status() == QSettings::NoError;
}

QCoro::Task<QString> untrustedLoopbackPeer(const QTcpSocket& socket) {
  // The owning process of the other end, from the TCP table, must run
  // elevated or as the app's own user.
  MIB_TCPTABLE_OWNER_PID* table = nullptr;
  // With no buffer and a size of 0, the first call fails but stores the size to allocate.
  DWORD size = 0;
  QString why = QStringLiteral("the owner of port %1 cannot be found").arg(socket.peerPort());
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) == NO_ERROR) break;
    std::free(table);
    table = static_cast<MIB_TCPTABLE_OWNER_PID*>(std::malloc(size));
    if (!table) co_return why;
  }
  DWORD owner = 0;
  bool found = false;
  for (DWORD i = 0; table && i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    // The peer's row mirrors this socket: with the app on port 50000 and the service on 8080, it
    // has local port 8080 and remote port 50000. The table holds ports in network byte order,
    // hence ntohs.
    if (ntohs(u_short(row.dwLocalPort)) == socket.peerPort() && ntohs(u_short(row.dwRemotePort)) == socket.localPort()) {
      owner = row.dwOwningPid;
      found = true;
      break;
    }
  }
  std::free(table);
  if (!found) co_return why;
  if (owner == GetCurrentProcessId()) co_return QString();
  // The limited query right is enough for opening the token, and Windows grants it for more
  // processes than the full one.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner);
  if (!process) co_return why;
  HANDLE token = nullptr;
  TOKEN_ELEVATION elevation{};
  DWORD got = 0;
  bool elevated = OpenProcessToken(process, TOKEN_QUERY, &token) &&
                  GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &got) &&
                  elevation.TokenIsElevated;
  if (token) CloseHandle(token);
  CloseHandle(process);
  if (elevated) co_return QString();
  co_return QStringLiteral("port %1 is held by a program that is not the local service").arg(socket.peerPort());
}

}  // namespace zv::app::platform
