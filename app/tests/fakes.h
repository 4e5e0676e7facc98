#pragma once
// Starts the testbed's fakes (and nghttpx) as real processes on loopback.

#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "model/json_read.h"

namespace zv::test {

QString binDir();

// A program that prints "... listening on HOST:PORT" as its first line.
class FakeProcess {
 public:
  ~FakeProcess();
  bool start(const QString& program, const QStringList& args);
  // Ends the program (its open connections are reset); start() may follow.
  void stop();
  int port() const { return port_; }
  QString base() const { return "http://127.0.0.1:" + QString::number(port_); }

 private:
  std::unique_ptr<QProcess> proc_;
  int port_ = -1;
};

// Where the window tests put their pictures ($ZV_SCREENSHOT_DIR, created).
QString screenshotDir();
// Fails the running test unless `path` is a picture of `size` (when given)
// that is not one flat colour.
void expectPicture(const QString& path, QSize size = {});

// A free loopback port (bound and released; the caller binds it next).
int freePort();

// Synchronous helpers against a fake's test hooks.
model::Json httpJson(const QString& method, const QString& url, const QByteArray& body = {});

// nghttpx in front of a backend with a certificate made for the test.
class H2Front {
 public:
  ~H2Front();
  // `names` are the certificate's DNS names; with `sniName` set, the default
  // certificate carries another name and only a client sending `sniName`
  // as TLS server name gets the right one. `http1Only` offers no h2.
  bool start(int backendPort, const QStringList& names, const QString& sniName = {},
             bool http1Only = false);
  int port() const { return port_; }
  QString caFile() const { return dir_.path() + "/ca.pem"; }

 private:
  bool makeCerts(const QStringList& names, const QString& sniName);
  QTemporaryDir dir_;
  std::unique_ptr<QProcess> proc_;
  int port_ = -1;
};

}  // namespace zv::test
