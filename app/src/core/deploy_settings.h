#pragma once
// What a deployment decides: where the backend is found, the credential's
// shared key and salt, the default website. Read once at start from one file.

#include <QString>
#include <QStringList>

namespace zv::app {

struct DeploySettings {
  // Host names whose TXT records list the API endpoints, tried in order.
  QStringList discoveryNames;
  // Used in order when no discovery name yields records.
  QStringList fallbackEndpoints;
  // DNS-over-HTTP resolvers, asked one after another.
  QStringList resolvers{"http://223.5.5.5", "http://223.6.6.6", "https://1.12.12.12",
                        "https://120.53.53.53"};
  QString defaultWebsite;
  // 16 ASCII characters shared with the backend.
  QString aesKey;
  // 9 ASCII characters shared with the backend.
  QString md5Salt;
  // Where the preferences live; empty for the user's config folder.
  QString prefsFile;
  // Extra certificate authorities (PEM) trusted besides the system's.
  QString caFile;
  // "keyring" (default) keeps the session cookie in the system keyring.
  QString cookieStore = "keyring";
  QString keyringService = "zorvikvpn";
  // The local VPN service and the tunnel core's control port.
  QString serviceUrl = "http://127.0.0.1:5413";
  QString controlHost = "127.0.0.1";
  int controlPort = 5433;

  // Reads an INI file; missing keys keep their defaults. Fails with a text
  // when the file cannot be read or a credential setting has the wrong length.
  static bool load(const QString& file, DeploySettings& out, QString& error);
  // The file named by --settings, else $ZORVIKVPN_SETTINGS, else zorvikvpn.conf
  // beside the program, else /etc/zorvikvpn/zorvikvpn.conf.
  static QString locate(const QString& fromCommandLine, const QString& appDir);

  static const DeploySettings& current();
  static void setCurrent(const DeploySettings& s);
};

}  // namespace zv::app
