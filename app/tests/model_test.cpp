/*
 * Checks how server and user records are read from JSON, written back and summed up. Small
 * builders supply one valid document each; a test changes a member and feeds the result to
 * fromJson, which yields either the record or an error with a message. The later tests start from
 * a record that was read and compare its written text, its smallest delay and its log line with
 * exact values.
 */
#include <gtest/gtest.h>

#include "model/server.h"
#include "model/user.h"

using zv::model::Json;
using zv::model::Server;
using zv::model::ServerMeta;
using zv::model::User;
using zv::model::UserMeta;

namespace {

Json metaJson() {
  return Json::parse(R"({"vpn_type":"tcp_socks","net_type":"cn2","address":"1.2.3.4:443",
                         "enable":true,"delay":85})");
}

Json serverJson() {
  Json s = Json::parse(R"({"server_id":"jp1","info":"Tokyo 1","city":"Tokyo","country":"JP",
                           "vip":true,"index":3,"meta":[]})");
  s["meta"].push_back(metaJson());
  return s;
}

Json userJson() {
  return Json::parse(R"({"meta":{"id":7,"user_id":"u7","total_traffic":1073741824,
      "used_traffic":1048576,"sub_expire":1900000000,"registe":1700000000,
      "email":"a@b.cd","token":"tok","disable":false,"time_zone":28800},
      "open":{"picture":"p","sub":"s","email":"a@b.cd","email_verified":true}})");
}

}  // namespace

// Fractions are cut toward zero, so 12.7 reads as 12 and -3.9 as -3, not -4. A missing or null
// delay is no error and gives 9999.
TEST(ServerMetaRead, DelayAbsentNullAndFractional) {
  struct Case {
    const char* delay;  // nullptr: key absent
    int64_t want;
  } cases[] = {{nullptr, 9999}, {"null", 9999}, {"12.7", 12}, {"-3.9", -3}, {"140", 140}};
  for (const auto& c : cases) {
    Json j = metaJson();
    if (c.delay) {
      j["delay"] = Json::parse(c.delay);
    } else {
      j.erase("delay");
    }
    auto m = ServerMeta::fromJson(j);
    ASSERT_TRUE(m) << (c.delay ? c.delay : "absent");
    EXPECT_EQ(m->delay, c.want);
  }
}

// 3.0 is held as a floating-point number and still reads as 3, while the text "3" fails the
// record: strings are not converted.
TEST(ServerRead, IndexTruncatesNumbersAndRefusesStrings) {
  Json j = serverJson();
  j["index"] = 3.0;
  auto s = Server::fromJson(j);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->index, 3);
  j["index"] = "3";
  EXPECT_FALSE(Server::fromJson(j));
}

TEST(ServerRead, RequiredKeysAndTypes) {
  for (const char* key : {"server_id", "info", "city", "country", "vip", "index", "meta"}) {
    Json j = serverJson();
    j.erase(key);
    auto r = Server::fromJson(j);
    ASSERT_FALSE(r) << key;
    // The message has to name the missing key, so that a bad reply can be traced to its member.
    EXPECT_NE(r.error().message.find(key), std::string::npos);
  }
  Json wrong = serverJson();
  wrong["vip"] = 1;  // a number is not a boolean
  EXPECT_FALSE(Server::fromJson(wrong));
  wrong = serverJson();
  wrong["meta"][0]["address"] = 5;  // one bad endpoint fails the whole server
  EXPECT_FALSE(Server::fromJson(wrong));
  EXPECT_FALSE(Server::fromJson(Json::array()));
  EXPECT_FALSE(Server::fromJson(Json("text")));
}

// A missing and a null time_zone both read as 0, while the token, the boolean type of
// email_verified and the open block are strict.
TEST(UserRead, TimeZoneOptionalTokenRequired) {
  Json j = userJson();
  j["meta"].erase("time_zone");
  auto u = User::fromJson(j);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->meta.time_zone, 0);
  j["meta"]["time_zone"] = nullptr;
  ASSERT_TRUE(User::fromJson(j));
  EXPECT_EQ(User::fromJson(j)->meta.time_zone, 0);
  j["meta"].erase("token");
  EXPECT_FALSE(User::fromJson(j));
  Json k = userJson();
  k["open"]["email_verified"] = "true";
  EXPECT_FALSE(User::fromJson(k));
  Json m = userJson();
  m.erase("open");
  EXPECT_FALSE(User::fromJson(m));
}

TEST(Writers, KeyOrderFollowsTheRecordNotTheAlphabet) {
  auto u = User::fromJson(userJson());
  ASSERT_TRUE(u);
  // The texts are compared character by character, so moving a member in toJson breaks this test
  // even though the JSON means the same.
  EXPECT_EQ(u->toJson().dump(),
            R"({"meta":{"id":7,"user_id":"u7","total_traffic":1073741824,"used_traffic":1048576,)"
            R"("sub_expire":1900000000,"registe":1700000000,"email":"a@b.cd","token":"tok",)"
            R"("disable":false,"time_zone":28800},"open":{"picture":"p","sub":"s",)"
            R"("email":"a@b.cd","email_verified":true}})");
  Json sj = serverJson();
  // Reading fills in 9999 for the erased delay, and writing then puts that number out instead of
  // leaving the key away.
  sj["meta"][0].erase("delay");
  auto s = Server::fromJson(sj);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->toJson().dump(),
            R"({"server_id":"jp1","info":"Tokyo 1","city":"Tokyo","country":"JP","vip":true,)"
            R"("index":3,"meta":[{"vpn_type":"tcp_socks","net_type":"cn2",)"
            R"("address":"1.2.3.4:443","enable":true,"delay":9999}]})");
}

TEST(Writers, RoundTripEqualsOriginal) {
  auto u = User::fromJson(userJson());
  ASSERT_TRUE(u);
  EXPECT_EQ(*User::fromJson(u->toJson()), *u);
  auto s = Server::fromJson(serverJson());
  ASSERT_TRUE(s);
  EXPECT_EQ(*Server::fromJson(s->toJson()), *s);
}

TEST(ServerDelay, SmallestEndpointAndBounds) {
  auto s = Server::fromJson(serverJson());
  ASSERT_TRUE(s);
  // No endpoints gives 99999, which differs from the 9999 of an endpoint with no known delay; a
  // default ServerMeta carries 9999, as the last check shows.
  s->meta.clear();
  EXPECT_EQ(s->getDelay(), 99999);
  for (int64_t d : {9999, 140, 85}) {
    ServerMeta m;
    m.delay = d;
    s->meta.push_back(m);
  }
  EXPECT_EQ(s->getDelay(), 85);
  s->meta = {ServerMeta{}, ServerMeta{}};
  EXPECT_EQ(s->getDelay(), 9999);
}

TEST(ServerText, LogForm) {
  auto s = Server::fromJson(serverJson());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->toString(),
            "<Server>[server=JP-Tokyo server meta: [<ServerMeta>[addr:1.2.3.4:443]] delay = 85 ms");
  s->meta.push_back(s->meta[0]);
  s->meta[1].address = "5.6.7.8:80";
  EXPECT_EQ(s->toString(),
            "<Server>[server=JP-Tokyo server meta: [<ServerMeta>[addr:1.2.3.4:443], "
            "<ServerMeta>[addr:5.6.7.8:80]] delay = 85 ms");
}

TEST(ServerRead, EmptyMetaReadsWithTopDelay) {
  Json j = serverJson();
  j["meta"] = Json::array();
  auto s = Server::fromJson(j);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->getDelay(), 99999);
}

TEST(IntegerRead, OutOfRangeNumbersAreRefused) {
  Json j = serverJson();
  // Each value lies outside the signed 64-bit range, whose upper end is 9223372036854775807.
  // 18446744073709551615 still fits an unsigned 64-bit integer, so a reader that converted it
  // without a range check would end up with -1.
  for (const char* v : {"1e300", "18446744073709551615", "-1e19"}) {
    j["index"] = Json::parse(v);
    EXPECT_FALSE(Server::fromJson(j)) << v;
  }
}
