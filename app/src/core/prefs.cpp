#include "core/prefs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zv::app {

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Without a system keyring the session cookie lives in this file, so no other
// local user may read it. Qt saves the file by writing a new one and
// renaming it over the old, keeping the old file's permissions; a file that
// exists with owner-only permissions therefore stays so through every save,
// including the ones QSettings makes by itself later. A new file is created
// empty with those permissions before anything is written to it.
void makeOwnerOnly(const QString& path) {
  QFileInfo info(path);
  if (!info.exists()) {
    QDir().mkpath(info.absolutePath());
    QFile f(path);
    (void)f.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly);
    return;
  }
  QFile f(path);
  if ((f.permissions() & ~(kOwnerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser)) != 0) {
    f.setPermissions(kOwnerOnly);
  }
}

}  // namespace

// QSettings reads a dotted key ("route.disable_tun") literally, but a slash
// would open a group; keys of this store never contain one.
Prefs::Prefs(const QString& file) {
  makeOwnerOnly(file);
  settings_ = std::make_unique<QSettings>(file, QSettings::IniFormat);
}

bool Prefs::contains(const QString& key) const { return settings_->contains(key); }

std::optional<QString> Prefs::getString(const QString& key) const {
  if (!settings_->contains(key)) return std::nullopt;
  return settings_->value(key).toString();
}

std::optional<bool> Prefs::getBool(const QString& key) const {
  if (!settings_->contains(key)) return std::nullopt;
  return settings_->value(key).toBool();
}

std::optional<qint64> Prefs::getInt(const QString& key) const {
  if (!settings_->contains(key)) return std::nullopt;
  bool ok = false;
  qint64 v = settings_->value(key).toLongLong(&ok);
  if (!ok) return std::nullopt;
  return v;
}

void Prefs::setString(const QString& key, const QString& value) { settings_->setValue(key, value); }
void Prefs::setBool(const QString& key, bool value) { settings_->setValue(key, value); }
void Prefs::setInt(const QString& key, qint64 value) { settings_->setValue(key, value); }
void Prefs::remove(const QString& key) { settings_->remove(key); }

void Prefs::sync() {
  // The file may have been removed meanwhile; a new one starts owner-only too.
  makeOwnerOnly(settings_->fileName());
  settings_->sync();
}

QString Prefs::fileName() const { return settings_->fileName(); }

}  // namespace zv::app
