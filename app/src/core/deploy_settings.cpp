/*
 * Turns one INI file into a DeploySettings and holds the process-wide copy. The caller finds the
 * path with locate, reads it with load and publishes the result with setCurrent; until then
 * current returns the built-in defaults. load stops at the first problem and reports it as a text.
 */
#include "core/deploy_settings.h"

#include <QFileInfo>
#include <QSettings>

namespace zv::app {
namespace {

DeploySettings& instance() {
  static DeploySettings s;
  return s;
}

QStringList readList(QSettings& ini, const QString& key, const QStringList& fallback) {
  // A key that is present but empty gives an empty list, not the fallback, so a deployment can
  // switch a default list off.
  if (!ini.contains(key)) return fallback;
  QStringList out;
  for (const QString& item : ini.value(key).toStringList()) {
    // Blank items are dropped: "a, ,b" gives a and b.
    QString t = item.trimmed();
    if (!t.isEmpty()) out << t;
  }
  return out;
}

}  // namespace

bool DeploySettings::load(const QString& file, DeploySettings& out, QString& error) {
  if (!QFileInfo(file).isReadable()) {
    error = "cannot read deployment settings " + file;
    return false;
  }
  QSettings ini(file, QSettings::IniFormat);
  if (ini.status() != QSettings::NoError) {
    error = "malformed deployment settings " + file;
    return false;
  }
  // Filled as a local and copied to out at the very end, so a failed load leaves the caller's
  // settings untouched.
  DeploySettings s;
  s.discoveryNames = readList(ini, "discovery/names", s.discoveryNames);
  s.fallbackEndpoints = readList(ini, "discovery/fallback_endpoints", s.fallbackEndpoints);
  s.resolvers = readList(ini, "discovery/resolvers", s.resolvers);
  s.defaultWebsite = ini.value("app/default_website", s.defaultWebsite).toString();
  s.aesKey = ini.value("credential/aes_key").toString();
  s.md5Salt = ini.value("credential/md5_salt").toString();
  s.prefsFile = ini.value("app/prefs_file").toString();
  s.caFile = ini.value("app/ca_file").toString();
  s.cookieStore = ini.value("app/cookie_store", s.cookieStore).toString();
  s.keyringService = ini.value("app/keyring_service", s.keyringService).toString();
  s.serviceUrl = ini.value("vpn/service_url", s.serviceUrl).toString();
  s.controlHost = ini.value("vpn/control_host", s.controlHost).toString();
  // toInt gives 0 for text that is not a number, which the range check below then refuses.
  s.controlPort = ini.value("vpn/control_port", s.controlPort).toInt();
  if (s.controlPort <= 0 || s.controlPort > 65535) {
    error = "vpn/control_port must be a TCP port";
    return false;
  }
  // Relative paths are taken from the settings file's folder.
  const QString base = QFileInfo(file).absolutePath();
  // With the settings in /etc/zorvikvpn, "ca.pem" becomes "/etc/zorvikvpn/ca.pem". An empty path
  // stays empty, since that has a meaning of its own.
  for (QString* p : {&s.prefsFile, &s.caFile}) {
    if (!p->isEmpty() && QFileInfo(*p).isRelative()) *p = base + "/" + *p;
  }
  if (!s.aesKey.isEmpty() && (s.aesKey.size() != 16 || s.aesKey.toLatin1().size() != 16)) {
    error = "credential/aes_key must be 16 ASCII characters";
    return false;
  }
  if (!s.md5Salt.isEmpty() && s.md5Salt.size() != 9) {
    error = "credential/md5_salt must be 9 ASCII characters";
    return false;
  }
  // Both lists are empty by default, so the file has to fill at least one of them.
  if (s.fallbackEndpoints.isEmpty() && s.discoveryNames.isEmpty()) {
    error = "deployment settings name neither discovery names nor fallback endpoints";
    return false;
  }
  out = s;
  return true;
}

// Only the file beside the program is tested for existence. A path from the command line or the
// environment is returned as given, so a mistyped one fails in load instead of falling through to
// another file.
QString DeploySettings::locate(const QString& fromCommandLine, const QString& appDir) {
  if (!fromCommandLine.isEmpty()) return fromCommandLine;
  QString env = qEnvironmentVariable("ZORVIKVPN_SETTINGS");
  if (!env.isEmpty()) return env;
  QString beside = appDir + "/zorvikvpn.conf";
  if (QFileInfo::exists(beside)) return beside;
  return "/etc/zorvikvpn/zorvikvpn.conf";
}

// The reference is to the single shared instance, so a later setCurrent changes what its holders
// see.
const DeploySettings& DeploySettings::current() { return instance(); }
void DeploySettings::setCurrent(const DeploySettings& s) { instance() = s; }

}  // namespace zv::app
