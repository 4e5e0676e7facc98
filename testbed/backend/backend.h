#pragma once
// In-memory fake of the web backend's JSON API.

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zv::testbed {

struct BackendOptions {
  std::string aesKey = "ZvDemoKey0123456";
  std::string md5Salt = "zv-demo-s";
  // Endpoints returned in every hello reply's "apis".
  std::vector<std::string> apis;
  // Endpoint address written into every server's "meta".
  std::string relayAddress = "127.0.0.1:7443";
  std::string website = "https://www.zorvik.test";
  std::string adBlockDns = "127.0.0.53";
  // Traffic the accounts have used (bytes), as the user record reports it.
  int64_t usedTraffic = 3435973837;
  std::string demoEmail = "demo@zorvik.test";
  std::string demoPassword = "demo123456";
  // Past order numbers of the demo account, which account recovery finds.
  std::vector<std::string> demoOrders = {"2026031512345678", "2025110887654321"};
  // Verification codes: a new one for the same e-mail is refused (-13) for
  // `codeIntervalSec`; a code is good for `codeTtlSec`. With `verifyCode`
  // empty each code is six random digits; every code is printed on stdout
  // (the demo's "mailbox").
  std::string verifyCode;
  int codeIntervalSec = 60;
  int codeTtlSec = 600;
  // The update offered to builds below `updateBuild` (0: no update at all).
  int updateBuild = 0;
  std::string updateVersion = "2.0.0";
  bool forceUpdate = false;
};

class Backend {
 public:
  explicit Backend(BackendOptions options);
  // Binds and serves on a thread; returns the bound port or -1.
  int start(const std::string& host, int port);
  void stop();
  httplib::Server& server() { return server_; }

 private:
  using Json = nlohmann::ordered_json;
  struct Account {
    std::string email;  // empty for an account made on a device without one
    std::string password;
    int64_t id;
    std::string token;
    int64_t registered;
    std::vector<std::string> orders;
  };
  struct VerifyCode {
    std::string code;
    std::chrono::steady_clock::time_point issued;
  };
  // An injected answer for one path. By default a 503 with a small JSON
  // body; `body` replaces the body as raw bytes (not necessarily JSON), and
  // `padBytes` makes it huge: when the body is a JSON object the padding is
  // a string member "pad" (still valid JSON), otherwise the body is repeated.
  struct Fault {
    int status = 503;
    int count = 0;
    int delayMs = 0;
    std::optional<std::string> body;
    std::string contentType = "application/json";
    size_t padBytes = 0;
  };
  static std::string faultBody(const Fault& fault);

  void routes();
  std::string newSession(int64_t id);
  // The account of the request's session cookie, or null.
  Account* accountOf(const httplib::Request& req);
  Account* byEmail(const std::string& email);
  Account* byOrder(const std::string& orderId);
  // Takes the code last sent to `email` when it matches and has not expired.
  bool takeCode(const std::string& email, const std::string& code);
  Json userJson(const Account& a);
  Json serversJson();
  // The demo catalogue; pictures and pages are served by this backend at `self`.
  Json explorerJson(const std::string& self);
  static void reply(httplib::Response& res, const Json& body, int status = 200);
  Account& addAccount(const std::string& email, const std::string& password);
  // The accounts as at start; sessions and codes forgotten.
  void restore();

  BackendOptions options_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::map<int64_t, Account> accounts_;
  std::map<std::string, int64_t> sessions_;
  std::map<std::string, VerifyCode> codes_;
  std::map<std::string, Fault> faults_;
  std::vector<Json> requests_;
  // Support tickets as received, each part's bytes in hex (the tests compare
  // pictures byte for byte).
  std::vector<Json> tickets_;
  int64_t nextId_ = 1000;
};

}  // namespace zv::testbed
