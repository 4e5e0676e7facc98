/*
 * Keeps one process-wide TLS configuration that starts from Qt's default; callers get copies, so
 * certificates added later reach only configurations fetched afterwards.
 */
#include "net/tls.h"

#include <QSslCertificate>

namespace zv::net {
namespace {
QSslConfiguration& config() {
  static QSslConfiguration c = QSslConfiguration::defaultConfiguration();
  return c;
}
}  // namespace

QSslConfiguration tlsConfiguration() { return config(); }

bool addTrustedCertificates(const QString& file) {
  auto certs = QSslCertificate::fromPath(file, QSsl::Pem);
  if (certs.isEmpty()) return false;
  config().addCaCertificates(certs);
  return true;
}

}  // namespace zv::net
