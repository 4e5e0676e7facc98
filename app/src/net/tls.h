#pragma once
// The TLS configuration every client of the app uses: the system's
// certificate authorities plus those a deployment adds.

#include <QSslConfiguration>
#include <QString>

namespace zv::net {

QSslConfiguration tlsConfiguration();
// Adds the PEM certificates of `file`; false when none could be read.
bool addTrustedCertificates(const QString& file);

}  // namespace zv::net
