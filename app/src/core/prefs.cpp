#include "core/prefs.h"

namespace zv::app {

// QSettings reads a dotted key ("route.disable_tun") literally, but a slash
// would open a group; keys of this store never contain one.
Prefs::Prefs(const QString& file)
    : settings_(std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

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
void Prefs::sync() { settings_->sync(); }
QString Prefs::fileName() const { return settings_->fileName(); }

}  // namespace zv::app
