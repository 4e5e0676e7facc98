/*
 * Exercises the HTTPS client against a local TLS front that passes requests on to a fake backend,
 * while a fake HTTP DNS server supplies the addresses. Each test starts a front of its own and
 * registers that front's CA file before the first request, because certificate verification would
 * otherwise fail for the wrong reason. The backend logs what reaches it, so a test can compare the
 * reply the client got with the request that arrived.
 */
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QThread>

#include "app_env.h"
#include "fakes.h"
#include "net/h2_transport.h"
#include "net/tls.h"

using zv::model::Json;
using zv::net::API;
using zv::net::H2Transport;
using zv::net::HTTPDNS;

namespace {

class H2Test : public zv::test::AppEnv {
 protected:
  // Port 0 lets the system pick a free port. The resolver is set last because doh_ has a base
  // address only once it runs. Both names map to loopback, so a test chooses its outcome by name
  // alone.
  void SetUp() override {
    AppEnv::SetUp();
    ASSERT_TRUE(backend_.start("zorvik-backend", {"--port", "0"}));
    ASSERT_TRUE(doh_.start("zorvik-doh", {"--record", "api.zorvik.test", "1", "127.0.0.1",
                                          "--record", "wrong.zorvik.test", "1", "127.0.0.1"}));
    HTTPDNS::setResolvers({doh_.base()});
  }
  Json requests() { return zv::test::httpJson("GET", backend_.base() + "/__testbed/requests"); }
  zv::test::FakeProcess backend_, doh_;
};

// The certificate for api.zorvik.test is only served to a client that sends
// that name as TLS server name; the default one names another host. The
// connection goes to the address the HTTP DNS lookup gave (the name itself
// resolves nowhere).
TEST_F(H2Test, H2ToChosenAddressWithHostNameForSniAndVerification) {
  zv::test::H2Front front;
  ASSERT_TRUE(front.start(backend_.port(), {"api.zorvik.test"}, "api.zorvik.test"));
  ASSERT_TRUE(zv::net::addTrustedCertificates(front.caFile()));
  QString endpoint = "https://api.zorvik.test:" + QString::number(front.port());
  auto session = QCoro::waitFor(API::getSession(endpoint));
  EXPECT_EQ(session->baseUrl(), endpoint);
  Json reply = QCoro::waitFor(session->get("/api/v1/hello"));
  EXPECT_EQ(reply["statusCode"], 200);
  // The cast to a reference throws std::bad_cast if the session runs on another transport, which
  // fails the test here.
  auto& t = dynamic_cast<H2Transport&>(session->transport());
  EXPECT_EQ(t.lastRoute(), "h2 127.0.0.1");
  Json h = requests().back()["headers"];
  EXPECT_EQ(h["Host"], ("api.zorvik.test:" + QString::number(front.port())).toStdString());

  // Several requests share one connection.
  QCoro::waitFor(session->get("/api/v1/timestamp"));
  Json posted = QCoro::waitFor(session->post(
      "/api/v1/login", Json{{"email", "demo@zorvik.test"}, {"password", "demo123456"}}));
  EXPECT_EQ(posted["code"], 0);
  // Hello, timestamp and login make three requests, yet the count stays at 1.
  EXPECT_EQ(t.connectionsOpened(), 1);
}

TEST_F(H2Test, CertificateForAnotherNameFails) {
  zv::test::H2Front front;
  ASSERT_TRUE(front.start(backend_.port(), {"api.zorvik.test"}));
  ASSERT_TRUE(zv::net::addTrustedCertificates(front.caFile()));
  auto session =
      QCoro::waitFor(API::getSession("https://wrong.zorvik.test:" + QString::number(front.port())));
  Json reply = QCoro::waitFor(session->get("/api/v1/hello"));
  // A failed handshake arrives as an ordinary reply, not as an exception. The empty log below
  // shows that the request never got through to the backend.
  EXPECT_EQ(reply, Json({{"statusCode", 500}, {zv::net::kNotReached, true}}));
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(H2Test, ServerWithoutH2GetsHttp11InTheSameAttempt) {
  zv::test::H2Front front;
  ASSERT_TRUE(front.start(backend_.port(), {"localhost"}, {}, /*http1Only=*/true));
  ASSERT_TRUE(zv::net::addTrustedCertificates(front.caFile()));
  auto session =
      QCoro::waitFor(API::getSession("https://localhost:" + QString::number(front.port())));
  Json reply = QCoro::waitFor(session->get("/api/v1/hello", {}, 1));
  EXPECT_EQ(reply["statusCode"], 200);
  EXPECT_EQ(dynamic_cast<H2Transport&>(session->transport()).lastRoute(), "http/1.1");
}

TEST_F(H2Test, IdleConnectionIsClosedAndReopened) {
  zv::test::H2Front front;
  ASSERT_TRUE(front.start(backend_.port(), {"api.zorvik.test"}));
  ASSERT_TRUE(zv::net::addTrustedCertificates(front.caFile()));
  // Built directly instead of through a session, so that the idle limit can be cut to 200 ms.
  H2Transport t(
      "api.zorvik.test", static_cast<quint16>(front.port()),
      [](QString h) { return HTTPDNS::getIP(h); }, /*idleMs=*/200);
  zv::net::HttpRequest req;
  req.url = QUrl("https://api.zorvik.test:" + QString::number(front.port()) + "/api/v1/hello");
  EXPECT_EQ(QCoro::waitFor(t.send(req)).status, 200);
  EXPECT_EQ(QCoro::waitFor(t.send(req)).status, 200);
  EXPECT_EQ(t.connectionsOpened(), 1);
  // 600 ms is three times the idle limit. waitFor keeps the event loop running during the pause,
  // which a blocking sleep would not, so timers can still fire.
  QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(600)));
  EXPECT_EQ(QCoro::waitFor(t.send(req)).status, 200);
  // The counter covers the transport's whole life: one connection for the first two requests and
  // one after the pause.
  EXPECT_EQ(t.connectionsOpened(), 2);
}

}  // namespace
