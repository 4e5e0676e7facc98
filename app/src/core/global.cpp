/*
 * Holds the process-wide state and decides which servers a connection uses. init has to come
 * first, because the setters write through _prefs; the getters fall back to defaults while it is
 * null. After sign-in, initAfterAuth loads the user and the server list and starts the probes,
 * whose delays findFastestServer later compares. Probes write into the list itself, so each
 * coroutine holds a shared pointer to it.
 */
#include "core/global.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <QFuture>
#include <QPromise>

#include "core/applog.h"
#include "core/prefs.h"
#include "net/api.h"
#include "platform/platform.h"
#include "vpn/ping_server.h"

namespace zv::app {

Prefs* Global::_prefs = nullptr;
QString Global::appVersion;
int Global::buildNumber = 0;
QString Global::deviceName;
ServerListPtr Global::servers;
UserPtr Global::user;
bool Global::isDebug = false;

QCoro::Task<void> Global::init(Prefs* prefs, QString version, int build) {
  _prefs = prefs;
  deviceName = platform::deviceName();
  appVersion = version;
  buildNumber = build;
  log("App version: " + appVersion + " code: " + QString::number(buildNumber));
  co_return;
}

QCoro::Task<zv::app::Result<UserPtr>> Global::fetchUserInfo() {
  auto result = co_await net::API::userInfo();
  if (!result) co_return zv::app::Failure{result.error()};
  user = std::make_shared<const model::User>(std::move(*result));
  // An explicit copy: g++ 12 moves from a named static in co_return.
  UserPtr copy = user;
  co_return copy;
}

QCoro::Task<zv::app::Result<ServerListPtr>> Global::updateServer() {
  auto result = co_await net::API::getServerList();
  if (!result) co_return zv::app::Failure{result.error()};
  // A refresh installs a new list instead of changing the old one. Raw Server pointers taken
  // earlier stay valid only while someone still holds the old list.
  servers = std::make_shared<ServerList>(std::move(*result));
  ServerListPtr copy = servers;
  co_return copy;
}

QCoro::Task<std::optional<QString>> Global::initAfterAuth() {
  // Both requests are outstanding at once; results are taken as they arrive.
  auto userTask = fetchUserInfo();
  auto serverTask = updateServer();
  // Both tasks are awaited before either error is looked at; if both failed, the user's error is
  // the one returned.
  auto u = co_await userTask;
  auto s = co_await serverTask;
  if (!u) co_return u.error();
  if (!s) co_return s.error();
  // Not awaited: the probes go on in the background and sign-in does not wait for them.
  if (servers) pingServer(servers);
  co_return std::nullopt;
}

namespace {

// The first of several results; later ones are dropped.
struct FirstResult {
  QPromise<int64_t> promise;
  bool done = false;
  // The promise may be finished only once, yet each endpoint's probe calls this; done lets the
  // first through.
  void deliver(int64_t value) {
    if (done) return;
    done = true;
    promise.addResult(value);
    promise.finish();
  }
};

QCoro::Task<void> probeInto(ServerListPtr owner, model::ServerMeta& meta,
                            std::shared_ptr<FirstResult> first) {
  int64_t value = co_await PingServer::ping(meta);
  first->deliver(value);
  (void)owner;  // held until this probe has written its delay
}

}  // namespace

QCoro::Task<int64_t> Global::pingSignalServer(ServerListPtr owner, model::Server& server) {
  if (server.meta.empty()) co_return model::kUnmeasuredDelay;
  auto first = std::make_shared<FirstResult>();
  first->promise.start();
  QFuture<int64_t> future = first->promise.future();
  // The tasks are not kept, and the probes run on after this coroutine returns. Their shared
  // pointers keep both the promise and the list alive for the late ones.
  for (auto& meta : server.meta) probeInto(owner, meta, first);
  co_return co_await future;
}

QCoro::Task<void> Global::pingServer(ServerListPtr list) {
  if (!list) co_return;
  std::vector<QCoro::Task<int64_t>> pending;
  pending.reserve(list->size());
  // All servers are started before the first is awaited, so the wait is that of the slowest
  // server, not the sum.
  for (auto& server : *list) pending.push_back(pingSignalServer(list, server));
  for (auto& task : pending) co_await task;
}

QString Global::getVersion() { return appVersion + platform::versionSuffix(); }
QString Global::getChannel() { return platform::channel(); }

bool Global::isUseFastestServer() {
  // No saved choice counts as fastest.
  return _prefs ? _prefs->getBool("choose_fastest_server").value_or(true) : true;
}

void Global::setFatestServer(bool on) {
  _prefs->setBool("choose_fastest_server", on);
  _prefs->sync();
}

// Writes both keys together: a city turns the fastest mode off, and an empty one turns it on
// again.
void Global::setPreferCity(const QString& city) {
  _prefs->setBool("choose_fastest_server", city.isEmpty());
  _prefs->setString("prefer_city", city);
  _prefs->sync();
}

std::optional<QString> Global::preferCity() {
  return _prefs ? _prefs->getString("prefer_city") : std::nullopt;
}

// The result points into list and is null when no server has that city; the first match wins.
const model::Server* Global::findServerByCity(const ServerList& list, const QString& city) {
  const std::string c = city.toStdString();
  for (const auto& s : list) {
    if (s.city == c) return &s;
  }
  return nullptr;
}

const model::Server* Global::getCurrentServer() {
  auto city = preferCity();
  if (isUseFastestServer() || !city || !servers) return nullptr;
  return findServerByCity(*servers, *city);
}

const model::Server* Global::findFastestServer(const ServerList& list, const model::Server* exclude,
                                               bool premiumOnly) {
  // Starts above the 9999 used for an unmeasured delay, so such a server can still be chosen when
  // nothing better exists. On equal delays the earlier server stays, and a server without
  // endpoints cannot be chosen.
  int64_t best = 99999;
  const model::Server* chosen = nullptr;
  for (const auto& s : list) {
    if (exclude && s.server_id == exclude->server_id) continue;
    // An exact match, not a minimum: false considers only servers without vip, not all of them.
    if (s.vip != premiumOnly) continue;
    for (const auto& m : s.meta) {
      if (m.delay < best) {
        best = m.delay;
        chosen = &s;
      }
    }
  }
  return chosen;
}

std::pair<const model::Server*, const model::Server*> Global::getWorkingServer() {
  if (!servers || servers->empty()) return {nullptr, nullptr};
  auto city = preferCity();
  // The preferred server is taken whatever its vip flag, while the backup must have it. A city no
  // longer in the list falls through to the fastest pair below.
  if (!isUseFastestServer() && city) {
    if (const auto* p = findServerByCity(*servers, *city)) {
      return {p, findFastestServer(*servers, p, true)};
    }
  }
  const auto* f = findFastestServer(*servers, nullptr, true);
  if (!f) return {nullptr, nullptr};
  // The backup alone may be null, for example when only one vip server exists.
  return {f, findFastestServer(*servers, f, true)};
}

}  // namespace zv::app
