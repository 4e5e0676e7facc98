#include <qcoro/qcoroprocess.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QProcess>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <qcoro/qcorotimer.h>

#include <QTcpSocket>
#include <cerrno>
#include <cstring>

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
  return serviceInstallerIn(folder);
}

ServiceInstaller serviceInstallerIn(const QString& folder) {
  // Installing over the package's service would put a second unit in front
  // of the package's, one that its upgrades and its removal never see.
  if (QFileInfo::exists(folder + kSystemServiceMarker)) return {folder, {}, {}};
  return {folder, "pkexec", {folder + "zorvik-service", "install"}};
}

QString userName() {
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return QString::fromLocal8Bit(pw->pw_name);
  return QString::number(::getuid());
}

void prepareInstallerProcess(QProcess&) {}

namespace {

QString autostartFile() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.config";
  return base + "/autostart/zorvikvpn.desktop";
}

// One argument of a desktop entry's Exec line: quoted, with the characters
// the quoting reserves escaped, then escaped again as the file's strings are.
QString execArgument(const QString& arg) {
  QString quoted;
  for (QChar c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted.replace("\\", "\\\\");
  quoted.replace("%", "%%");
  return '"' + quoted + '"';
}

}  // namespace

bool startsAtLogin() { return QFile::exists(autostartFile()); }

bool setStartAtLogin(bool on) {
  const QString path = autostartFile();
  if (!on) return !QFile::exists(path) || QFile::remove(path);
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Zorvik VPN\n"
                            "Exec=%1\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n")
                            .arg(execArgument(QCoreApplication::applicationFilePath()));
  f.write(entry.toUtf8());
  return f.commit();
}

namespace {

struct PeerEntry {
  bool found = false;
  quint32 uid = 0;
  quint64 inode = 0;
  QString error;
};

// The kernel's entry for the TCP socket bound to src:sport and connected to
// dst:dport (sock_diag, as `ss -e` shows it).
PeerEntry socketEntry(quint32 src, quint16 sport, quint32 dst, quint16 dport) {
  PeerEntry out;
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    out.error = QString("sock_diag: ") + std::strerror(errno);
    return out;
  }
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = htons(sport);
  msg.req.id.idiag_dport = htons(dport);
  msg.req.id.idiag_src[0] = htonl(src);
  msg.req.id.idiag_dst[0] = htonl(dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char buf[8192];
  pollfd p{fd, POLLIN, 0};
  ssize_t n = -1;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0 &&
      ::poll(&p, 1, 1000) > 0)
    n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n < 0) {
    out.error = "sock_diag: no answer";
    return out;
  }
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, std::size_t(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      out.error = "the connection's other end is not in the socket table";
      return out;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport != htons(sport) || m->id.idiag_dport != htons(dport)) continue;
    out.found = true;
    out.uid = m->idiag_uid;
    out.inode = m->idiag_inode;
    return out;
  }
  out.error = "the connection's other end is not in the socket table";
  return out;
}

}  // namespace

QCoro::Task<QString> untrustedLoopbackPeer(const QTcpSocket& socket) {
  bool v4 = false;
  const quint32 self = socket.localAddress().toIPv4Address(&v4);
  bool pv4 = false;
  const quint32 peer = socket.peerAddress().toIPv4Address(&pv4);
  if (!v4 || !pv4) co_return QStringLiteral("not an IPv4 loopback connection");
  const quint16 selfPort = socket.localPort(), peerPort = socket.peerPort();
  // Until the listening program accepts the connection, the kernel's entry
  // for its end has no owner (and reads as root): wait for the accept.
  using namespace std::chrono_literals;
  PeerEntry e;
  for (int i = 0; i < 100; ++i) {
    e = socketEntry(peer, peerPort, self, selfPort);
    if (!e.found) co_return e.error;
    if (e.inode != 0) break;
    co_await QCoro::sleepFor(10ms);
  }
  if (e.inode == 0) co_return QStringLiteral("the program on port %1 does not accept connections").arg(peerPort);
  if (e.uid == 0 || e.uid == ::getuid()) co_return QString();
  co_return QStringLiteral("port %1 is held by a program of another user (uid %2)").arg(peerPort).arg(e.uid);
}

}  // namespace zv::app::platform
