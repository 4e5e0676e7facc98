#pragma once
// Where the backend's session cookie is kept: the system keyring, or, only
// when no keyring answers, the preferences under "cookie" (with a warning).
// The value itself never appears in a log line.

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>

namespace zv::app {

class Prefs;

class CookieStore {
 public:
  enum class Backend { Keyring, Prefs };

  // Reads the stored cookie once at start; `useKeyring` false keeps it in the preferences.
  static QCoro::Task<void> load(Prefs* prefs, bool useKeyring, const QString& service);
  static std::optional<QString> get();
  // Stores a new value: in memory at once, persisted in the background.
  static void set(const QString& value);
  static void clear();
  static Backend backend();
  // Waits for pending keyring writes (tests and shutdown).
  static QCoro::Task<void> flush();
};

}  // namespace zv::app
