#pragma once
// A fresh app state per test: a temporary preferences file, Global set up,
// the cookie kept in the preferences, HTTP DNS pointed at the given resolvers.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "core/cookie_store.h"
#include "core/deploy_settings.h"
#include "core/global.h"
#include "core/prefs.h"
#include "core/route_setting.h"
#include "net/api.h"
#include "net/httpdns.h"

namespace zv::test {

class AppEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    prefs_ = std::make_unique<app::Prefs>(dir_.path() + "/prefs.ini");
    app::DeploySettings s;
    s.aesKey = "ZvDemoKey0123456";
    s.md5Salt = "zv-demo-s";
    s.fallbackEndpoints = {"https://api.invalid"};
    s.defaultWebsite = "https://www.zorvik.test";
    app::DeploySettings::setCurrent(s);
    QCoro::waitFor(app::Global::init(prefs_.get(), "1.4.2", 7));
    QCoro::waitFor(app::CookieStore::load(prefs_.get(), false, "zorvikvpn-test"));
    app::Global::servers.reset();
    app::Global::user.reset();
    app::RouteSetting::resetInstanceForTests();
    net::API::kv = prefs_.get();
    net::API::session.reset();
    net::HTTPDNS::clearCacheForTests();
    net::HTTPDNS::setResolvers({});
  }
  void TearDown() override {
    net::API::session.reset();
    app::Global::_prefs = nullptr;
    net::API::kv = nullptr;
  }

  QTemporaryDir dir_;
  std::unique_ptr<app::Prefs> prefs_;
};

}  // namespace zv::test
