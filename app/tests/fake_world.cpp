/*
 * Brings up the DNS and backend fakes, writes a settings file that leads the app to them, and
 * drives the backend's test hooks with blocking HTTP calls. The fakes must be started before the
 * settings are written with default arguments, because the file contains the ports they reported.
 */
#include "fake_world.h"

#include <qcoro/qcorotask.h>

#include <QFile>

#include "net/http1_transport.h"

namespace zv::test {

bool FakeWorld::start(bool withBackend) {
  if (!dir_.isValid()) return false;
  if (!doh.start("zorvik-doh", {"--record", "api.zorvik.test", "1", "127.0.0.1"})) return false;
  return !withBackend || backend.start("zorvik-backend", {"--port", "0"});
}

bool FakeWorld::startBackend(int port) {
  return backend.start("zorvik-backend", {"--port", QString::number(port)});
}

QString FakeWorld::writeSettings(int backendPort) {
  // A test that starts without a backend passes the port it will later give to startBackend().
  if (backendPort < 0) backendPort = backend.port();
  return writeSettings({"http://api.zorvik.test:" + QString::number(backendPort)}, {doh.base()});
}

QString FakeWorld::writeSettings(const QStringList& endpoints, const QStringList& resolvers) {
  QString path = dir_.path() + "/zorvikvpn.conf";
  QFile conf(path);
  // Each call replaces the previous file at the same path; an empty path signals that it could not
  // be opened.
  if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
  conf.write(QString("[discovery]\nfallback_endpoints=%1\n"
                     "resolvers=%2\n[credential]\naes_key=ZvDemoKey0123456\n"
                     "md5_salt=zv-demo-s\n[app]\nprefs_file=prefs.ini\ncookie_store=prefs\n")
                 .arg(endpoints.join(", "), resolvers.join(", "))
                 .toUtf8());
  // These lines follow the [app] section, so they belong to it unless they open a section of their
  // own.
  conf.write(extraSettings.toUtf8());
  return path;
}

void FakeWorld::reset() { httpJson("POST", backend.base() + "/__testbed/reset", "{}"); }

void FakeWorld::fault(const model::Json& spec) {
  httpJson("POST", backend.base() + "/__testbed/fault", QByteArray::fromStdString(spec.dump()));
}

model::Json FakeWorld::requests() {
  return httpJson("GET", backend.base() + "/__testbed/requests");
}

int FakeWorld::count(const std::string& path) {
  int n = 0;
  // The comparison adds 1 or 0; an entry without a path is treated as having an empty one.
  for (const auto& r : requests()) n += r.value("path", "") == path;
  return n;
}

QString FakeWorld::demoCookie() {
  net::Http1Transport t;
  net::HttpRequest req{.method = "POST",
                       .url = QUrl(backend.base() + "/api/v1/login"),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = R"({"email":"demo@zorvik.test","password":"demo123456"})"};
  net::HttpResponse r = QCoro::waitFor(t.send(req));
  auto values = r.values("set-cookie");
  return values.isEmpty() ? QString() : QString::fromLatin1(values.first());
}

}  // namespace zv::test
