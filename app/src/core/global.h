#pragma once
// The app's shared state: preferences, version and device texts, the signed-in
// user, the server list, and the rules that pick the servers of a connection.

#include <qcoro/qcorotask.h>

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/result.h"
#include "model/server.h"
#include "model/user.h"

namespace zv::app {

class Prefs;

using ServerList = std::vector<model::Server>;
using ServerListPtr = std::shared_ptr<ServerList>;
using UserPtr = std::shared_ptr<const model::User>;

class Global {
 public:
  static Prefs* _prefs;
  static QString appVersion;
  static int buildNumber;
  static QString deviceName;
  static ServerListPtr servers;
  static UserPtr user;
  static bool isDebug;

  // Takes the opened preferences, reads device and package facts, logs the version.
  static QCoro::Task<void> init(Prefs* prefs, QString version, int build);
  // Fetches user and server list together; the first error, if any.
  static QCoro::Task<std::optional<QString>> initAfterAuth();
  static QCoro::Task<zv::app::Result<UserPtr>> fetchUserInfo();
  static QCoro::Task<zv::app::Result<ServerListPtr>> updateServer();

  static ServerListPtr getServers() { return servers; }
  static QString getVersion();
  static QString getChannel();
  static bool isUseFastestServer();
  static void setFatestServer(bool on);
  static void setPreferCity(const QString& city);
  static std::optional<QString> preferCity();

  static const model::Server* getCurrentServer();
  static const model::Server* findServerByCity(const ServerList& list, const QString& city);
  static const model::Server* findFastestServer(const ServerList& list,
                                                const model::Server* exclude, bool premiumOnly);
  // Probes every endpoint of every server of `list` at once and completes
  // when each server has delivered its first result; the other probes run
  // on and write their own endpoint's delay when they end. `list` is kept
  // alive until the last probe has ended.
  static QCoro::Task<void> pingServer(ServerListPtr list);
  // Probes every endpoint of `server` (an element of `owner`) at once and
  // completes with the first result; 9999 at once for a server without endpoints.
  static QCoro::Task<int64_t> pingSignalServer(ServerListPtr owner, model::Server& server);

  // (primary, backup); both point into the list they were taken from, which
  // the caller keeps alive (see `servers`).
  static std::pair<const model::Server*, const model::Server*> getWorkingServer();
};

}  // namespace zv::app
