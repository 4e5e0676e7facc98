#pragma once
// The app's one persistent key-value store (string keys; text, boolean and
// integer values), kept in an INI file.

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

namespace zv::app {

class Prefs {
 public:
  explicit Prefs(const QString& file);

  bool contains(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  void setString(const QString& key, const QString& value);
  void setBool(const QString& key, bool value);
  void setInt(const QString& key, qint64 value);
  void remove(const QString& key);
  void sync();
  QString fileName() const;

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace zv::app
