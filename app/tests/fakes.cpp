/*
 * Runs helper programs as child processes on loopback and gives tests blocking ways to reach them.
 * A fake announces its port on standard output, while the nghttpx front gets a port chosen
 * beforehand and is probed until it accepts a connection. The front also needs certificates, which
 * openssl creates in a temporary directory before the process starts. Child processes are tied to
 * the test's lifetime by their owners' destructors and by a parent-death signal.
 */
#include "fakes.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <csignal>

#include "net/http1_transport.h"

namespace zv::test {
namespace {
// A fake must not outlive a test that crashed or timed out.
void dieWithParent(QProcess& p) {
  // The modifier runs in the child just before the program is executed, and the setting survives
  // that step. Linux ties the signal to the parent thread that started the child, so that thread
  // has to live as long as the fake is needed.
  p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}
}  // namespace

QString binDir() {
  QString env = qEnvironmentVariable("ZV_BIN_DIR");
  return env.isEmpty() ? QCoreApplication::applicationDirPath() + "/../bin" : env;
}

FakeProcess::~FakeProcess() { stop(); }

// Safe to call twice or before start(): a missing or finished process is skipped. A running one
// gets 3 seconds to end on its own before it is killed, and the last wait collects it.
void FakeProcess::stop() {
  if (proc_ && proc_->state() != QProcess::NotRunning) {
    proc_->terminate();
    if (!proc_->waitForFinished(3000)) proc_->kill();
    proc_->waitForFinished(1000);
  }
}

bool FakeProcess::start(const QString& program, const QStringList& args) {
  proc_ = std::make_unique<QProcess>();
  // Only standard error is passed through; standard output must stay readable here because the
  // port is parsed from it.
  proc_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  dieWithParent(*proc_);
  proc_->start(binDir() + "/" + program, args);
  if (!proc_->waitForStarted(5000)) return false;
  QElapsedTimer t;
  // The program may take up to 10 seconds to print a complete line, polled in slices of 200 ms.
  t.start();
  while (!proc_->canReadLine() && t.elapsed() < 10000) proc_->waitForReadyRead(200);
  QString line = QString::fromUtf8(proc_->readLine()).trimmed();
  auto m = QRegularExpression(":(\\d+)$").match(line);
  if (!m.hasMatch()) return false;
  port_ = m.captured(1).toInt();
  return true;
}

QString screenshotDir() {
  QString dir = qEnvironmentVariable("ZV_SCREENSHOT_DIR", QDir::tempPath() + "/zorvik-screenshots");
  QDir().mkpath(dir);
  return dir;
}

void expectPicture(const QString& path, QSize size) {
  QImage img(path);
  // A fatal assertion returns from this function only, so the calling test continues with the
  // failure recorded.
  ASSERT_FALSE(img.isNull()) << "no picture in " << path.toStdString();
  // A default QSize is invalid, which is how callers skip the size check.
  if (size.isValid()) {
    EXPECT_EQ(img.size(), size) << path.toStdString();
  }
  // Count the pixels that differ from the most common colour: a blank or
  // failed grab is one colour throughout.
  QHash<QRgb, qint64> histogram;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) ++histogram[img.pixel(x, y)];
  }
  qint64 dominant = 0;
  for (qint64 n : histogram) dominant = std::max(dominant, n);
  // Widened before multiplying to keep the product in 64 bits. For example, a 100 x 100 picture
  // with 9500 pixels of one colour leaves 500 others, which fails the limit of 1000 below.
  const qint64 other = qint64(img.width()) * img.height() - dominant;
  EXPECT_GT(other, 1000) << path.toStdString() << " is almost one colour";
  EXPECT_GT(histogram.size(), 8) << path.toStdString() << " has almost no colours";
}

int freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  // Must be read before close(), since a closed server reports port 0.
  int p = s.serverPort();
  s.close();
  return p;
}

model::Json httpJson(const QString& method, const QString& url, const QByteArray& body) {
  net::Http1Transport t;
  net::HttpRequest req{.method = method.toLatin1(), .url = QUrl(url), .headers = {}, .body = body};
  if (!body.isEmpty())
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  // Spins an event loop until the coroutine finishes, so signals of other objects in this thread
  // may fire meanwhile.
  net::HttpResponse r = QCoro::waitFor(t.send(req));
  // With exceptions turned off, a body that is not JSON yields a discarded value that the caller
  // can test for.
  return model::Json::parse(r.body.toStdString(), nullptr, false);
}

H2Front::~H2Front() {
  if (proc_ && proc_->state() != QProcess::NotRunning) {
    proc_->terminate();
    if (!proc_->waitForFinished(3000)) proc_->kill();
    proc_->waitForFinished(1000);
  }
}

namespace {
// Standard output and error are merged so that the warning shows everything openssl printed.
bool run(const QString& cwd, const QStringList& args) {
  QProcess p;
  p.setWorkingDirectory(cwd);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start("openssl", args);
  if (!p.waitForFinished(30000) || p.exitCode() != 0) {
    qWarning("openssl %s failed: %s", qPrintable(args.join(' ')), p.readAll().constData());
    return false;
  }
  return true;
}
}  // namespace

// Creates a throwaway CA first, then signs the leaf certificates with it; a client that trusts
// caFile() accepts either leaf's chain. `names` must not be empty, because its first entry becomes
// the common name.
bool H2Front::makeCerts(const QStringList& names, const QString& sniName) {
  const QString d = dir_.path();
  if (!run(d, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
               "ca.pem", "-days", "2", "-subj", "/CN=zorvik test CA"})) {
    return false;
  }
  auto leaf = [&](const QString& base, const QStringList& dns) {
    QStringList alt;
    // Two names a.test and b.test end up as `subjectAltName=DNS:a.test,DNS:b.test` in the
    // extension file.
    for (const QString& n : dns) alt << "DNS:" + n;
    QFile ext(d + "/" + base + ".ext");
    ext.open(QIODevice::WriteOnly);
    ext.write(("subjectAltName=" + alt.join(',') + "\n").toUtf8());
    ext.close();
    return run(d, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out",
                   base + ".csr", "-subj", "/CN=" + dns.first()}) &&
           run(d,
               {"x509", "-req", "-in", base + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", base + ".ext"});
  };
  if (sniName.isEmpty()) return leaf("server", names);
  // The default certificate deliberately matches no requested name, so a client that omits the
  // server name fails host verification.
  return leaf("server", {"default.invalid"}) && leaf("sni", names);
}

bool H2Front::start(int backendPort, const QStringList& names, const QString& sniName,
                    bool http1Only) {
  if (!dir_.isValid() || !makeCerts(names, sniName)) return false;
  // nghttpx takes its port on the command line, so one has to be picked before it starts.
  port_ = freePort();
  const QString d = dir_.path();
  // An empty configuration keeps the machine's own nghttpx settings out of the test.
  QStringList args{"--conf=/dev/null",
                   "-f127.0.0.1," + QString::number(port_),
                   "-b127.0.0.1," + QString::number(backendPort),
                   "--workers=1",
                   "--no-ocsp",
                   "--log-level=WARN",
                   "--errorlog-file=" + d + "/error.log",
                   "--accesslog-file=" + d + "/access.log",
                   "--frontend-http2-read-timeout=30s",
                   d + "/server.key",
                   d + "/server.pem"};
  if (!sniName.isEmpty()) args << "--subcert=" + d + "/sni.key:" + d + "/sni.pem";
  if (http1Only) args << "--npn-list=http/1.1";
  proc_ = std::make_unique<QProcess>();
  proc_->setProcessChannelMode(QProcess::ForwardedChannels);
  dieWithParent(*proc_);
  proc_->start("/usr/sbin/nghttpx", args);
  if (!proc_->waitForStarted(5000)) return false;
  QElapsedTimer t;
  t.start();
  // A successful connection is the readiness signal. Each round uses a new socket, and a process
  // that has already exited ends the wait early.
  while (t.elapsed() < 10000) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port_));
    if (s.waitForConnected(200)) return true;
    if (proc_->state() == QProcess::NotRunning) return false;
    QThread::msleep(100);
  }
  return false;
}

}  // namespace zv::test
