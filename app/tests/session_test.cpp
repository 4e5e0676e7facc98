/*
 * Exercises the app's HTTP session and the API calls on it against a backend and a DNS-over-HTTPS
 * fake that run as separate processes. The fixture starts both, points the app's resolver at the
 * second and collects log lines; a test calls bind() to create the shared session, may arm a fault
 * in the backend, makes its calls and then reads back what the backend recorded. The session, the
 * cookie and the log observer are shared by the whole process, so bind() has to come before a call
 * that uses the session.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "app_env.h"
#include "core/applog.h"
#include "fakes.h"
#include "net/tls.h"

using zv::app::CookieStore;
using zv::model::Json;
using zv::net::API;
using zv::net::Session;

namespace {

class SessionTest : public zv::test::AppEnv {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on both fakes
  // running. The resolver has to be set before bind(), because getSession() looks the name up.
  void SetUp() override {
    AppEnv::SetUp();
    ASSERT_TRUE(backend_.start("zorvik-backend", {"--port", "0"}));
    ASSERT_TRUE(doh_.start("zorvik-doh", {"--record", "api.zorvik.test", "1", "127.0.0.1"}));
    zv::net::HTTPDNS::setResolvers({doh_.base()});
    zv::app::setLogObserver([this](const QString& l) { lines_ << l; });
  }
  void TearDown() override {
    // The observer captures this fixture, so it is removed before the fixture goes away; a later
    // log line would otherwise write into a destroyed lines_.
    zv::app::setLogObserver(nullptr);
    AppEnv::TearDown();
  }

  QString endpoint() const { return "http://api.zorvik.test:" + QString::number(backend_.port()); }
  void bind() { API::session = QCoro::waitFor(API::getSession(endpoint())); }
  // Arms the next count requests on path. A status of 0 keeps the real answer and applies only the
  // delay; 503 with count 2 fails two attempts and lets the third through.
  void fault(const char* path, int status, int count, int delayMs = 0) {
    Json body{{"path", path}, {"status", status}, {"count", count}, {"delay_ms", delayMs}};
    zv::test::httpJson("POST", backend_.base() + "/__testbed/fault",
                       QByteArray::fromStdString(body.dump()));
  }
  Json requests() { return zv::test::httpJson("GET", backend_.base() + "/__testbed/requests"); }
  // Needs at least one recorded request: back() on an empty array is undefined.
  Json lastHeaders() { return requests().back()["headers"]; }
  // Header names are case-insensitive; the fake records them as sent.
  static Json header(const Json& headers, const std::string& name) {
    for (const auto& [k, v] : headers.items()) {
      if (QString::fromStdString(k).compare(QString::fromStdString(name), Qt::CaseInsensitive) ==
          0) {
        return v;
      }
    }
    // Null stands for an absent header, which is why callers test is_null().
    return nullptr;
  }

  zv::test::FakeProcess backend_, doh_;
  QStringList lines_;
};

// The task's result, or none when it has not ended within `ms` (it hangs).
// A task left running writes into shared state only, never into this frame.
template <typename T>
std::optional<T> within(QCoro::Task<T> task, int ms) {
  auto out = std::make_shared<std::optional<T>>();
  QEventLoop loop;
  QPointer<QEventLoop> guard(&loop);
  // The continuation may run at once or long after this function has returned. In the second case
  // the loop is gone and guard is null, so quit() is not called on a dead object.
  std::move(task).then([out, guard](T value) {
    *out = std::move(value);
    if (guard) guard->quit();
  });
  // If the task had already finished, its quit() came before exec() and would be lost, leaving the
  // loop to run until the timer. The loop is entered only when there is still no value.
  if (!*out) {
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return *out;
}

TEST_F(SessionTest, PlainHttpUsesResolvedAddressAndHostHeader) {
  bind();
  EXPECT_EQ(API::session->baseUrl(), "http://127.0.0.1:" + QString::number(backend_.port()));
  Json reply = QCoro::waitFor(API::session->get("/api/v1/hello"));
  EXPECT_EQ(reply["statusCode"], 200);
  Json h = lastHeaders();
  EXPECT_EQ(h["Host"], endpoint().mid(7).toStdString());
  EXPECT_EQ(h["X-Version"], "1.4.2l");
  EXPECT_EQ(h["X-Channel"], "linux");
  EXPECT_EQ(h["X-Platform"], "linux");
  EXPECT_EQ(h["X-TimeZone"], std::to_string(zv::net::localUtcOffsetSeconds()));
  EXPECT_EQ(h["content-Type"], "application/json");
  EXPECT_TRUE(header(h, "cookie").is_null());

  // Unresolved: the endpoint itself is the base URL.
  auto direct = QCoro::waitFor(API::getSession("http://unknown.zorvik.test:8080"));
  EXPECT_EQ(direct->baseUrl(), "http://unknown.zorvik.test:8080");
  EXPECT_FALSE(direct->headers().get("Host"));
}

TEST_F(SessionTest, LoginRetriesOn503ThenSucceeds) {
  bind();
  // Two faults against three attempts: the failures are logged as retry 0 and retry 1, and the
  // third attempt succeeds.
  fault("/api/v1/login", 503, 2);
  auto code = QCoro::waitFor(API::login("demo@zorvik.test", "demo123456"));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(lines_.contains("network error: HTTP status 503, retry: 0"));
  EXPECT_TRUE(lines_.contains("network error: HTTP status 503, retry: 1"));
  for (const QString& l : lines_) EXPECT_FALSE(l.contains("demo123456")) << l.toStdString();
}

// Three 5xx answers: the backend was not reached (the screen says so rather
// than "wrong password"); the failure reply carries the mark.
TEST_F(SessionTest, ThreeFailuresAreNotReached) {
  bind();
  fault("/api/v1/login", 503, 3);
  auto code = QCoro::waitFor(API::login("demo@zorvik.test", "demo123456"));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), API::kNotReachedError);
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(SessionTest, GetFailureLogNamesTheEndpoint) {
  bind();
  fault("/api/v1/timestamp", 502, 3);
  EXPECT_FALSE(QCoro::waitFor(API::getServerTime()));
  // Attempts count from 0, so retry: 2 is the third and last. The log shows the endpoint by name,
  // not the resolved base URL.
  EXPECT_TRUE(
      lines_.contains("network error: HTTP status 502, retry: 2, remote server: " + endpoint()));
}

TEST_F(SessionTest, ClientErrorsAreRepliesNotRetried) {
  bind();
  EXPECT_FALSE(API::isSigned());
  auto info = QCoro::waitFor(API::userInfo());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "fail to load user info");
  EXPECT_EQ(requests().size(), 1u) << "401 is a reply";
}

TEST_F(SessionTest, CookieIsCapturedSentAndCleared) {
  bind();
  ASSERT_EQ(*QCoro::waitFor(API::login("demo@zorvik.test", "demo123456")), 0);
  EXPECT_TRUE(API::isSigned());
  auto stored = CookieStore::get();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->startsWith("zv_session="));
  // The store writes asynchronously, so the preferences are read after flush() has ended.
  QCoro::waitFor(CookieStore::flush());
  EXPECT_EQ(prefs_->getString("cookie"), stored) << "no keyring in this test: kept in preferences";

  auto user = QCoro::waitFor(API::userInfo());
  ASSERT_TRUE(user) << user.error().toStdString();
  EXPECT_EQ(user->meta.email, "demo@zorvik.test");
  EXPECT_EQ(header(lastHeaders(), "cookie"), stored->toStdString());

  // A new session (as after a restart) sends the stored cookie from the start.
  bind();
  ASSERT_TRUE(QCoro::waitFor(API::userInfo()));

  API::clearSession();
  EXPECT_FALSE(API::isSigned());
  EXPECT_FALSE(prefs_->contains("cookie"));
  auto after = QCoro::waitFor(API::userInfo());
  EXPECT_FALSE(after);
  EXPECT_TRUE(header(lastHeaders(), "cookie").is_null());
  for (const QString& l : lines_) EXPECT_FALSE(l.contains(*stored)) << l.toStdString();
}

TEST_F(SessionTest, ServerListIsSortedAndRecordsRead) {
  bind();
  ASSERT_EQ(*QCoro::waitFor(API::login("demo@zorvik.test", "demo123456")), 0);
  // An empty result means success here; a value is the error text.
  auto err = QCoro::waitFor(zv::app::Global::initAfterAuth());
  ASSERT_FALSE(err) << err->toStdString();
  ASSERT_TRUE(zv::app::Global::servers);
  std::vector<int64_t> idx;
  for (const auto& s : *zv::app::Global::servers) idx.push_back(s.index);
  EXPECT_EQ(idx, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(zv::app::Global::user);
  EXPECT_EQ(zv::app::Global::user->meta.time_zone, 28800);
}

TEST_F(SessionTest, RegisterSendsACredentialTheBackendAccepts) {
  bind();
  struct Case {
    const char* email;
    const char* password;
    int code;
  } cases[] = {{"new@zorvik.test", "secret1", 0},
               {"new@zorvik.test", "secret1", -11},
               {"weak@zorvik.test", "123", -10}};
  // Order matters: the first row creates the account, so the same address in the second row is
  // refused with -11.
  for (const auto& c : cases) {
    auto code = QCoro::waitFor(API::registerAccount(c.email, c.password));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code) << c.email;
  }
  // With another key the backend refuses the credential.
  auto s = zv::app::DeploySettings::current();
  s.aesKey = "AnotherKey012345";
  zv::app::DeploySettings::setCurrent(s);
  EXPECT_EQ(*QCoro::waitFor(API::registerAccount("other@zorvik.test", "secret1")), -14);
}

TEST_F(SessionTest, PostRefusesNonObjectJson) {
  bind();
  EXPECT_THROW(QCoro::waitFor(API::session->post("/api/v1/login", Json::array())),
               std::invalid_argument);
  // The exception comes before anything is sent, so the backend's record stays empty.
  EXPECT_EQ(requests().size(), 0u);
}

TEST_F(SessionTest, MultipartFormIsSent) {
  bind();
  ASSERT_EQ(*QCoro::waitFor(API::login("demo@zorvik.test", "demo123456")), 0);
  zv::net::MultipartForm form;
  form.addField("content", "连接很慢");
  form.addFile("file", "a.png", QByteArray("\x89PNG", 4), "image/png");
  auto reply = QCoro::waitFor(API::submitTicket(form));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["data"]["fields"], 2);
}

TEST_F(SessionTest, RemoteConfigAndOtherCalls) {
  bind();
  auto config = QCoro::waitFor(API::fetchRemoteConfig());
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["website"], "https://www.zorvik.test");
  EXPECT_NE(requests().back()["target"].get<std::string>().find("device=linux"), std::string::npos);
  EXPECT_TRUE(QCoro::waitFor(API::getServerTime()));
  EXPECT_EQ(*QCoro::waitFor(API::sendVerifyCode("x@zorvik.test")), 0);
  // No code was mailed to the demo address: the code is wrong.
  EXPECT_EQ(*QCoro::waitFor(API::resetPassword("demo@zorvik.test", "newpass1", "000000")), -12);
  auto found = QCoro::waitFor(API::lookupAccount("2026031512345678"));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["email"], "demo@zorvik.test");
  EXPECT_NE(requests().back()["target"].get<std::string>().find("order_id=2026031512345678"),
            std::string::npos);
  EXPECT_EQ(*QCoro::waitFor(API::changeEmailByOrderId("2026031512345678", "x@zorvik.test", "p")),
            -2);
  EXPECT_FALSE(QCoro::waitFor(API::linkEmail("x@zorvik.test", "p", "1"))) << "not signed in: 401";
  fault("/api/v1/verify_email", 503, 1);
  // One 503 is enough to give -1, so this call is not tried again as login is; a second try would
  // have met no fault and returned 0.
  EXPECT_EQ(*QCoro::waitFor(API::sendVerifyCode("x@zorvik.test")), -1);
}

// A peer that takes the connection and then says nothing must not keep a
// request waiting for ever: plain HTTP, TLS whose handshake never ends, and an
// HTTP/2 stream the server never answers each give up with a "timed out"
// failure. The HTTP/2 connection is usable again afterwards.
TEST_F(SessionTest, SilentPeerTimesOut) {
  zv::test::FakeProcess silent;
  ASSERT_TRUE(silent.start("zorvik-backend", {"--silent"}));
  zv::test::H2Front front;
  ASSERT_TRUE(front.start(backend_.port(), {"api.zorvik.test"}));
  // Without this the handshake with the front would fail on its certificate, and the third case
  // would not get as far as a stream that can time out.
  ASSERT_TRUE(zv::net::addTrustedCertificates(front.caFile()));
  const QString port = QString::number(silent.port());
  struct Case {
    const char* name;
    QString endpoint;
    bool answersLater;
  } cases[] = {
      {"plain HTTP, silent server", "http://api.zorvik.test:" + port, false},
      {"TLS handshake never answered", "https://api.zorvik.test:" + port, false},
      {"HTTP/2 stream never answered",
       "https://api.zorvik.test:" + QString::number(front.port()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // The backend behind the HTTP/2 front holds the first hello far longer
    // than any request may wait.
    fault("/api/v1/hello", 0, 1, 60000);
    auto session = QCoro::waitFor(API::getSession(c.endpoint));
    // One attempt gives one "timed out" line for the count below. The 60000 ms here is a backstop:
    // the session's own limit must end the request sooner, or reply stays empty.
    auto reply = within(session->get("/api/v1/hello", {}, 1), 60000);
    ASSERT_TRUE(reply) << "the request still waits";
    EXPECT_EQ(*reply, Json({{"statusCode", 500}, {zv::net::kNotReached, true}}));
    EXPECT_EQ(lines_.filter("timed out").size(), 1) << lines_.join('\n').toStdString();
    if (c.answersLater) {
      // Runs on the same session, so an HTTP/2 connection spoiled by the abandoned stream would
      // show here.
      auto again = within(session->get("/api/v1/timestamp", {}, 1), 60000);
      ASSERT_TRUE(again);
      EXPECT_EQ((*again)["statusCode"], 200);
    }
    // In the first two cases the delayed hello is not used up, since the backend is not contacted;
    // the reset keeps it from leaking into the next case.
    zv::test::httpJson("POST", backend_.base() + "/__testbed/reset", "{}");
  }
}

}  // namespace
