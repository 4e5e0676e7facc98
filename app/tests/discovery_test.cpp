/*
 * Drives endpoint discovery against fake resolvers and backends started as local processes. Names
 * are looked up over DNS-over-HTTPS, TXT records or the fallback list give the candidate
 * endpoints, and the selection keeps a candidate that answers in the session and the preferences.
 * The fakes are steered and inspected through their testbed paths, so a test can count the queries
 * that really reached a resolver. Resolvers, clock, settings and log observer are shared by the
 * whole process, so a test sets the ones it depends on before it makes a call.
 */
#include <gtest/gtest.h>

#include "app_env.h"
#include "core/applog.h"
#include "fakes.h"

using zv::model::Json;
using zv::net::API;
using zv::net::HTTPDNS;

namespace {

class DiscoveryTest : public zv::test::AppEnv {
 protected:
  void SetUp() override {
    AppEnv::SetUp();
    // The observer holds this, so TearDown has to remove it before the fixture is destroyed.
    zv::app::setLogObserver([this](const QString& l) { lines_ << l; });
  }
  void TearDown() override {
    zv::app::setLogObserver(nullptr);
    // A test may have installed a clock that refers to one of its local variables, which is gone
    // by now.
    HTTPDNS::setClock([] { return QDateTime::currentMSecsSinceEpoch(); });
    AppEnv::TearDown();
  }
  static Json queries(const zv::test::FakeProcess& doh) {
    return zv::test::httpJson("GET", doh.base() + "/__testbed/queries");
  }
  // The tests pass a count of -1 for a fault meant to last, and status 0 with a delay for a good
  // answer that comes late.
  void fault(const zv::test::FakeProcess& backend, int status, int count, int delayMs = 0) {
    Json body{
        {"path", "/api/v1/hello"}, {"status", status}, {"count", count}, {"delay_ms", delayMs}};
    zv::test::httpJson("POST", backend.base() + "/__testbed/fault",
                       QByteArray::fromStdString(body.dump()));
  }
  // Starts from the current settings, so everything but the two lists keeps its value.
  void settings(QStringList names, QStringList fallback) {
    auto s = zv::app::DeploySettings::current();
    s.discoveryNames = std::move(names);
    s.fallbackEndpoints = std::move(fallback);
    zv::app::DeploySettings::setCurrent(s);
  }
  QStringList lines_;
};

TEST_F(DiscoveryTest, DottedAddressNeedsNoLookup) {
  zv::test::FakeProcess doh;
  ASSERT_TRUE(doh.start("zorvik-doh", {}));
  HTTPDNS::setResolvers({doh.base()});
  auto r = QCoro::waitFor(HTTPDNS::getRecord("10.1.2.3"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, QStringList{"10.1.2.3"});
  EXPECT_EQ(queries(doh).size(), 0u);
}

// The resolvers fail in three different ways, by a refused connection, an HTTP error and a DNS
// error status, before the last one answers. Its answer is an alias (type 5), which has to be
// followed to the address record (type 1) of the second name.
TEST_F(DiscoveryTest, ResolversInOrderAliasesAndCache) {
  zv::test::FakeProcess down, nxdomain, good;
  ASSERT_TRUE(down.start("zorvik-doh", {"--http-status", "502"}));
  ASSERT_TRUE(nxdomain.start("zorvik-doh", {"--status", "3"}));
  ASSERT_TRUE(good.start("zorvik-doh", {"--record", "api.zorvik.test", "5", "edge.zorvik.test",
                                        "--record", "edge.zorvik.test", "1", "198.51.100.4"}));
  HTTPDNS::setResolvers({"http://127.0.0.1:1", down.base(), nxdomain.base(), good.base()});
  qint64 now = 1'000'000;
  HTTPDNS::setClock([&now] { return now; });

  auto ip = QCoro::waitFor(HTTPDNS::getIP("api.zorvik.test"));
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "198.51.100.4");
  // One query at each failing resolver shows that both were tried, in turn, before the good one.
  EXPECT_EQ(queries(down).size(), 1u);
  EXPECT_EQ(queries(nxdomain).size(), 1u);
  EXPECT_TRUE(lines_.filter("parse dns response error: ").size() >= 1)
      << "refused connection logged";
  EXPECT_EQ(lines_.filter("get remote domain api.zorvik.test asnwer : ").size(), 2);

  now += 59 * 60 * 1000;  // within the hour: from the cache
  EXPECT_EQ(*QCoro::waitFor(HTTPDNS::getIP("api.zorvik.test")), "198.51.100.4");
  EXPECT_EQ(queries(good).size(), 1u);
  // The age counts from the fetch and not from the last use: 59 + 2 = 61 minutes have passed since
  // the fetch, though the cached value was read only 2 minutes ago.
  now += 2 * 60 * 1000;  // past the hour: asked again
  EXPECT_EQ(*QCoro::waitFor(HTTPDNS::getIP("api.zorvik.test")), "198.51.100.4");
  EXPECT_EQ(queries(good).size(), 2u);
  EXPECT_FALSE(QCoro::waitFor(HTTPDNS::getIP("missing.zorvik.test")));
}

TEST_F(DiscoveryTest, NameIsEncodedIntoTheQuery) {
  zv::test::FakeProcess doh;
  ASSERT_TRUE(doh.start("zorvik-doh", {}));
  HTTPDNS::setResolvers({doh.base()});
  // Unencoded, the & would add a second type parameter and the # would cut off the rest of the
  // query. The fake must see the name whole and a single type.
  QCoro::waitFor(HTTPDNS::getRecord("evil.test&type=16#x y", 1));
  Json q = queries(doh);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["name"], "evil.test&type=16#x y");
  EXPECT_EQ(q[0]["type"], "1");
  EXPECT_EQ(q[0]["type_count"], 1);
  EXPECT_EQ(q[0]["target"], "/resolve?name=evil.test%26type%3D16%23x%20y&type=1");
}

TEST_F(DiscoveryTest, TxtRecordsGiveEndpointsElseFallback) {
  zv::test::FakeProcess doh;
  ASSERT_TRUE(
      doh.start("zorvik-doh", {"--record", "_b.zorvik.test", "16", "https://one.zorvik.test",
                               "--record", "_b.zorvik.test", "16", "http://two.zorvik.test:81"}));
  HTTPDNS::setResolvers({doh.base()});
  // The first name has no record, so the second is asked, and both of its records come back in
  // order. With the first name alone, the fallback list is used instead.
  settings({"_a.zorvik.test", "_b.zorvik.test"},
           {"https://f1.zorvik.test", "https://f2.zorvik.test"});
  EXPECT_EQ(QCoro::waitFor(API::fetchEndpoint()),
            (QStringList{"https://one.zorvik.test", "http://two.zorvik.test:81"}));
  settings({"_a.zorvik.test"}, {"https://f1.zorvik.test", "https://f2.zorvik.test"});
  EXPECT_EQ(QCoro::waitFor(API::fetchEndpoint()),
            (QStringList{"https://f1.zorvik.test", "https://f2.zorvik.test"}));
}

TEST_F(DiscoveryTest, FirstOkWinsEvenWhenLast) {
  zv::test::FakeProcess b1, b2, b3;
  ASSERT_TRUE(b1.start("zorvik-backend", {"--port", "0"}));
  ASSERT_TRUE(b2.start("zorvik-backend", {"--port", "0"}));
  // The two --api values are what this backend hands out, and they turn up in the stored "apis"
  // preference below.
  ASSERT_TRUE(b3.start("zorvik-backend", {"--port", "0", "--api", "http://127.0.0.1:9/x", "--api",
                                          "https://more.zorvik.test:8443"}));
  // The first two fail at once and the third answers after 1.5 seconds, so a selection that gave
  // up at the first failures would not pass.
  fault(b1, 503, -1);
  fault(b2, 503, -1);
  fault(b3, 0, 1, 1500);  // answers 200, but only after both others failed
  HTTPDNS::setResolvers({});
  auto ep = [](const zv::test::FakeProcess& b) {
    return "http://127.0.0.1:" + QString::number(b.port());
  };
  settings({}, {ep(b1), ep(b2), ep(b3)});
  ASSERT_TRUE(QCoro::waitFor(API::autoSelectAPI()));
  EXPECT_EQ(API::session->endpoint(), ep(b3));
  EXPECT_EQ(prefs_->getString("endpoint"), std::optional<QString>(ep(b3)));
  EXPECT_EQ(prefs_->getString("apis"),
            std::optional<QString>(R"(["http://127.0.0.1:9/x","https://more.zorvik.test:8443"])"));
  EXPECT_TRUE(lines_.contains("use endpoint " + ep(b3)));
  // One host is listed for each candidate, without its port and with repeats kept. No resolver
  // hosts lead the list, because none are set.
  EXPECT_EQ(API::doNotRoute, (QStringList{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));

  // Next time the stored apis join the candidates (and their hosts, without ports).
  HTTPDNS::setResolvers(
      {"http://223.5.5.5", "http://223.6.6.6", "https://1.12.12.12", "https://120.53.53.53"});
  fault(b3, 503, -1);
  HTTPDNS::setResolvers({});
  EXPECT_FALSE(QCoro::waitFor(API::autoSelectAPI())) << "all five fail";
  // Three candidates from the settings come first, then the two stored ones. The list is rebuilt
  // even though the selection fails, while the session stays as it was.
  EXPECT_EQ(API::doNotRoute,
            (QStringList{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "more.zorvik.test"}));
  EXPECT_EQ(API::session->endpoint(), ep(b3)) << "a failed selection keeps the session";
}

TEST_F(DiscoveryTest, DoNotRouteStartsWithTheResolvers) {
  zv::test::FakeProcess b;
  ASSERT_TRUE(b.start("zorvik-backend", {"--port", "0"}));
  settings({}, {"http://127.0.0.1:" + QString::number(b.port())});
  // Resolvers that cannot be reached from a test are never asked: the
  // candidate is an address.
  HTTPDNS::setResolvers(
      {"http://223.5.5.5", "http://223.6.6.6", "https://1.12.12.12", "https://120.53.53.53"});
  ASSERT_TRUE(QCoro::waitFor(API::autoSelectAPI()));
  // The resolver hosts lead in the order they were set, without their schemes, and the candidate's
  // host follows without its port.
  EXPECT_EQ(API::doNotRoute,
            (QStringList{"223.5.5.5", "223.6.6.6", "1.12.12.12", "120.53.53.53", "127.0.0.1"}));
}

}  // namespace
