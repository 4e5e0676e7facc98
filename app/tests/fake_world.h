#pragma once
// The backend and DNS-over-HTTP fakes on loopback, and a deployment settings
// file that points the app at them (plain HTTP, cookie kept in the
// preferences), for tests that run the app's real start-up.

#include <QString>
#include <QTemporaryDir>

#include "fakes.h"
#include "model/json_read.h"

namespace zv::test {

class FakeWorld {
 public:
  // Starts the DNS-over-HTTP fake (api.zorvik.test is 127.0.0.1) and, unless
  // `withBackend` is false, the backend on a port of its choosing.
  bool start(bool withBackend = true);
  // Starts the backend on a given port (after a start without it).
  bool startBackend(int port);
  // Writes the settings file; the fallback endpoint names `backendPort`
  // (the running backend's port when -1). Returns its path.
  QString writeSettings(int backendPort = -1);
  // The same with these fallback endpoints and resolvers, in this order.
  QString writeSettings(const QStringList& endpoints, const QStringList& resolvers);
  // Lines added at the end of every settings file written (a [vpn] section
  // pointing at a fake local service, say).
  QString extraSettings;
  QString prefsFile() const { return dir_.path() + "/prefs.ini"; }
  QString dir() const { return dir_.path(); }

  // The backend's test hooks.
  void reset();
  void fault(const model::Json& spec);
  model::Json requests();
  int count(const std::string& path);
  // Signs the demo account in with a plain request and returns its cookie.
  QString demoCookie();

  FakeProcess backend;
  FakeProcess doh;

 private:
  QTemporaryDir dir_;
};

}  // namespace zv::test
