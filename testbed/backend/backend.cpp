/*
 * Answers account, e-mail code, server list and support requests from maps held in memory, with
 * extra /__testbed/ routes that let a test inject faults and read back what was received. The
 * constructor fills in the demo account and registers the handlers; start() then binds and listens
 * on its own thread until stop(). A request passes the pre-routing hook, which records it and may
 * answer with a fault, then its route handler, then the post-routing hook, which completes the
 * record. The handlers share the maps under mu_, which the private helpers that use those maps
 * expect to be held already.
 */
#include "backend.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "credential.h"

namespace zv::testbed {
namespace {

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each byte becomes two lower-case digits, so randomHex(16) gives 32 characters. Session tokens
// depend on this alphabet, as accountOf() reads only 0-9 and a-f.
std::string randomHex(int bytes) {
  std::vector<unsigned char> b(static_cast<size_t>(bytes));
  RAND_bytes(b.data(), bytes);
  std::string out;
  char buf[3];
  for (unsigned char c : b) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

bool plausibleEmail(const std::string& e) {
  static const std::regex re(R"(^[^@\s]+@[A-Za-z0-9\-]+(\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}$)");
  return std::regex_match(e, re);
}

}  // namespace

Backend::Backend(BackendOptions options) : options_(std::move(options)) {
  restore();
  routes();
}

// Sets the registration time 40 days back. The map keeps its nodes in place, so the returned
// reference survives later additions, but not restore().
Backend::Account& Backend::addAccount(const std::string& email, const std::string& password) {
  int64_t id = nextId_++;
  return accounts_[id] = Account{email, password, id, randomHex(16), now() - 86400 * 40, {}};
}

// Does not lock: mu_ is not recursive, and the route that calls this holds it. Resetting nextId_
// gives the demo account id 1000 again. Faults, recorded requests and tickets stay.
void Backend::restore() {
  accounts_.clear();
  sessions_.clear();
  codes_.clear();
  nextId_ = 1000;
  addAccount(options_.demoEmail, options_.demoPassword).orders = options_.demoOrders;
}

// Matches exactly, letter case included. Accounts made on a device have an empty e-mail, so an
// empty argument must find none of them. The pointer is good only while mu_ is held.
Backend::Account* Backend::byEmail(const std::string& email) {
  if (email.empty()) return nullptr;
  for (auto& [id, a] : accounts_) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// Only restore() fills in orders, for the demo account, so no other account can be found this way.
Backend::Account* Backend::byOrder(const std::string& orderId) {
  if (orderId.empty()) return nullptr;
  for (auto& [id, a] : accounts_) {
    for (const auto& o : a.orders) {
      if (o == orderId) return &a;
    }
  }
  return nullptr;
}

// A wrong code leaves the entry for another try; a matching one is used up even when it is too
// old. With a lifetime of 600 seconds it works at 599 and fails at 600. Callers make their other
// checks first, so a rejected request does not cost the user the code.
bool Backend::takeCode(const std::string& email, const std::string& code) {
  auto it = codes_.find(email);
  if (it == codes_.end() || code.empty() || it->second.code != code) return false;
  bool fresh = std::chrono::steady_clock::now() - it->second.issued <
               std::chrono::seconds(options_.codeTtlSec);
  codes_.erase(it);  // used or expired: either way it is gone
  return fresh;
}

int Backend::start(const std::string& host, int port) {
  // Port 0 lets the system pick a free port. Binding comes before the thread starts, so the
  // returned port is already taken and a failed bind leaves no thread behind.
  int bound =
      port == 0 ? server_.bind_to_any_port(host) : (server_.bind_to_port(host, port) ? port : -1);
  if (bound < 0) return -1;
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  return bound;
}

// server_.stop() makes listen_after_bind() return, which lets the join finish. The joinable() test
// covers a start() that failed and a second stop(). Call this before the object goes away, as
// destroying a joinable std::thread ends the program.
void Backend::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// Refusals such as a wrong password keep HTTP 200 and differ only in "code"; a malformed request
// passes 400 and a missing session 401.
void Backend::reply(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Adds an entry without touching older ones, so one account can be signed in several times.
std::string Backend::newSession(int64_t id) {
  std::string token = randomHex(16);
  sessions_[token] = id;
  return token;
}

Backend::Account* Backend::accountOf(const httplib::Request& req) {
  // The client sends back the Set-Cookie value as it came, attributes
  // included; only the zv_session pair counts.
  std::string cookie = req.get_header_value("Cookie");
  std::smatch m;
  // The name must stand at the start or after a semicolon, so old_zv_session=1f is not taken for
  // it. In zv_session=1f; Path=/ the value ends at the semicolon and gives 1f.
  static const std::regex re(R"((?:^|;\s*)zv_session=([0-9a-f]+))");
  if (!std::regex_search(cookie, m, re)) return nullptr;
  auto it = sessions_.find(m[1]);
  if (it == sessions_.end()) return nullptr;
  auto a = accounts_.find(it->second);
  return a == accounts_.end() ? nullptr : &a->second;
}

// padBytes is a lower bound: an object gains a string of that length, while other bodies are
// repeated whole, so 10 bytes padded to 25 come out as 30.
std::string Backend::faultBody(const Fault& fault) {
  std::string body =
      fault.body ? *fault.body : Json{{"code", -500}, {"msg", "injected fault"}}.dump();
  if (fault.padBytes == 0) return body;
  // With exceptions off, text that is not JSON gives a discarded value, for which is_object() is
  // false.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_object()) {
    j["pad"] = std::string(fault.padBytes, 'x');
    return j.dump();
  }
  // Repeating an empty body would never reach the size, and the loop below would not end.
  if (body.empty()) return std::string(fault.padBytes, 'x');
  std::string out;
  out.reserve(fault.padBytes + body.size());
  while (out.size() < fault.padBytes) out += body;
  return out;
}

Backend::Json Backend::userJson(const Account& a) {
  Json meta = Json::object();
  meta["id"] = a.id;
  meta["user_id"] = "ZV" + std::to_string(a.id);
  meta["total_traffic"] = int64_t{107374182400};
  meta["used_traffic"] = options_.usedTraffic;
  // Counted from each call, so the subscription always has 30 days left.
  meta["sub_expire"] = now() + 86400 * 30;
  meta["registe"] = a.registered;
  meta["email"] = a.email;
  // Made once with the account; the session cookie holds a different token.
  meta["token"] = a.token;
  meta["disable"] = false;
  meta["time_zone"] = 28800;
  Json open = Json::object();
  open["picture"] = "";
  open["sub"] = "";
  open["email"] = "";
  open["email_verified"] = false;
  return Json{{"meta", meta}, {"open", open}};
}

Backend::Json Backend::serversJson() {
  struct Row {
    const char* id;
    const char* city;
    const char* country;
    bool vip;
    int index;
  };
  // Deliberately out of index order: the client sorts.
  static const Row rows[] = {{"sg-1", "新加坡", "SG", true, 3},    {"jp-1", "东京", "JP", true, 1},
                             {"us-1", "洛杉矶", "US", true, 4},    {"hk-1", "香港", "HK", true, 2},
                             {"de-1", "法兰克福", "DE", false, 5}, {"kr-1", "首尔", "KR", true, 6}};
  Json list = Json::array();
  // Sorted by index the rows read jp, hk, sg, us, de, kr. They share one relay address, so every
  // choice leads to the same endpoint.
  for (const Row& r : rows) {
    Json meta = Json::object();
    meta["vpn_type"] = "tcp_socks";
    meta["net_type"] = "bgp";
    meta["address"] = options_.relayAddress;
    meta["enable"] = true;
    Json s = Json::object();
    s["server_id"] = r.id;
    s["info"] = std::string(r.city) + " 高速线路";
    s["city"] = r.city;
    s["country"] = r.country;
    s["vip"] = r.vip;
    s["index"] = r.index;
    s["meta"] = Json::array({meta});
    list.push_back(s);
  }
  return list;
}

Backend::Json Backend::explorerJson(const std::string& self) {
  // The picture argument has to be a name that pictureSvg() knows, or the image link answers 404.
  auto entry = [&](const char* title, const char* description, const char* picture,
                   std::string url, const char* type, int rank) {
    return Json{{"title", title},
                {"description", description},
                {"image", self + "/static/explorer/" + picture + ".svg"},
                {"url", std::move(url)},
                {"type", type},
                {"platform", "windows"},
                {"rank", rank}};
  };
  // Out of order on purpose, with two entries the app must drop: a type in
  // the wrong letter case and one it does not know.
  return Json::array({
      entry("KelvraVPN 官网", "产品介绍、套餐与下载，一站直达。", "globe", options_.website,
            "outer_link", 3),
      entry("新手指南", "三步连接：登录、选择线路、点一下电源键。遇到问题先看这里。", "guide",
            self + "/web/guide.html", "inside_webview", 1),
      entry("Telegram 频道", "线路公告与维护通知第一时间推送。", "channel",
            "https://t.me/zorvikvpn", "app", 2),
      entry("大写类型", "类型文字大小写不对，不应显示。", "globe", options_.website, "Outer_Link", 0),
      entry("小程序", "未知类型，不应显示。", "guide", options_.website, "mini_program", 4),
      entry("全球流媒体解锁指南：Netflix、HBO、Disney+ 与更多平台的观看设置与常见问题",
            "从账户地区、线路选择到播放器设置，一篇讲清楚如何在各个平台上顺畅观看高清内容，"
            "并附带常见错误代码的排查方法与联系客服的方式。",
            "play", options_.website + "/streaming", "outer_link", 5),
  });
}

namespace {

// Small square pictures for the catalogue, one colour and a glyph each.
std::string pictureSvg(const std::string& name) {
  static const std::map<std::string, std::pair<std::string, std::string>> pictures{
      {"globe",
       {"#1e88e5", R"(<circle cx="32" cy="32" r="16" fill="none" stroke="#fff" stroke-width="4"/>
<path d="M16 32h32M32 16c-8 10-8 22 0 32M32 16c8 10 8 22 0 32" fill="none" stroke="#fff" stroke-width="3"/>)"}},
      {"guide",
       {"#43a047", R"(<rect x="18" y="14" width="28" height="36" rx="3" fill="#fff"/>
<path d="M24 24h16M24 32h16M24 40h10" stroke="#43a047" stroke-width="3"/>)"}},
      {"channel", {"#29b6f6", R"(<path d="M14 31l34-13-6 30-10-8-5 5 1-8 14-12-17 10z" fill="#fff"/>)"}},
      {"play", {"#8e24aa", R"(<path d="M26 20l18 12-18 12z" fill="#fff"/>)"}},
  };
  auto it = pictures.find(name);
  if (it == pictures.end()) return {};
  return R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">)"
         R"(<rect width="64" height="64" rx="12" fill=")" +
         it->second.first + R"("/>)" + it->second.second + "</svg>\n";
}

// Linked from the explorer entry of type inside_webview. The raw string ends at the first closing
// parenthesis followed by a double quote, so the page text must not contain that pair.
const char* kGuidePage = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>新手指南</title>
<style>
body{margin:0;font-family:"Noto Sans CJK SC",sans-serif;background:#f5f7fb;color:#212121}
header{background:#1e88e5;color:#fff;padding:28px 20px}
h1{margin:0;font-size:26px}
ol{padding:8px 20px 8px 40px;font-size:17px;line-height:2}
.tip{margin:0 20px;padding:14px;background:#fff;border-left:6px solid #43a047}
</style></head>
<body><header><h1 id="heading">新手指南</h1><p>三步开始使用</p></header>
<ol><li>登录或注册账户</li><li>选择线路，或使用最快线路</li><li>点一下电源键连接</li></ol>
<p class="tip">连接失败时，先尝试更换线路。</p></body></html>
)";

}  // namespace

// Handlers that look up an account hold mu_ from the lookup to the reply, because the pointers
// lead into accounts_. The meaning of a negative code is set per route: -11 is a taken e-mail in
// register but an invalid one in verify_email.
void Backend::routes() {
  auto& s = server_;

  // Every request is recorded; a fault armed for its path answers instead.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Copied under the lock, so that the wait and the reply below run without it and other
    // requests go on meanwhile.
    Fault fault;
    {
      std::lock_guard lock(mu_);
      Json headers = Json::object();
      for (const auto& [k, v] : req.headers) headers[k] = v;
      // The control routes stay out of the record, so reading it does not change it. A fault can
      // still be armed for them, as the lookup below takes every path.
      if (req.path.rfind("/__testbed/", 0) != 0) {
        requests_.push_back(Json{{"method", req.method},
                                 {"path", req.path},
                                 {"target", req.target},
                                 {"headers", headers},
                                 {"body", req.body}});
        if (requests_.size() > 500) requests_.erase(requests_.begin());
      }
      auto it = faults_.find(req.path);
      if (it == faults_.end() || it->second.count == 0)
        return httplib::Server::HandlerResponse::Unhandled;
      fault = it->second;
      // A positive count runs down to 0, after which the entry does nothing; a negative one is
      // never lowered and holds until the fault is replaced or reset.
      if (it->second.count > 0) --it->second.count;
    }
    if (fault.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
    if (fault.status == 0) return httplib::Server::HandlerResponse::Unhandled;  // delay only
    res.status = fault.status;
    res.set_content(faultBody(fault), fault.contentType);
    return httplib::Server::HandlerResponse::Handled;
  });

  // The body is read only after the pre-routing step: the record of the
  // request gets it here.
  s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.body.empty() || req.path.rfind("/__testbed/", 0) == 0) return;
    std::lock_guard lock(mu_);
    // Goes back from the newest record, since others may have been added meanwhile, and stops at
    // the first with the same path and method. A body already filled in stays.
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
      if ((*it)["path"] == req.path && (*it)["method"] == req.method) {
        if ((*it)["body"].get_ref<const std::string&>().empty()) (*it)["body"] = req.body;
        break;
      }
    }
  });

  s.Post("/__testbed/fault", [this](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("path")) return reply(res, Json{{"error", "need path"}}, 400);
    // An omitted count means one use here, unlike the 0 in Fault, which means inactive. Sending
    // status 0 with delay_ms 2000 slows the next request by two seconds and leaves its answer
    // normal.
    Fault f;
    f.status = j.value("status", 503);
    f.count = j.value("count", 1);
    f.delayMs = j.value("delay_ms", 0);
    // "json": any JSON value sent as the body; "body": raw text sent as it is.
    if (j.contains("json")) f.body = j["json"].dump();
    // Comes second, so raw text wins when both are given.
    if (j.contains("body") && j["body"].is_string()) f.body = j["body"].get<std::string>();
    f.contentType = j.value("content_type", f.contentType);
    f.padBytes = j.value("pad_bytes", size_t{0});
    // The limit is 268435456 bytes, itself allowed, and is tested before the fault is stored, so
    // an oversized one never takes effect.
    if (f.padBytes > (size_t{256} << 20)) return reply(res, Json{{"error", "pad too big"}}, 400);
    std::lock_guard lock(mu_);
    faults_[j["path"].get<std::string>()] = std::move(f);
    reply(res, Json{{"ok", true}});
  });
  // Leaves accounts, sessions and codes as they are; /__testbed/restore handles those.
  s.Post("/__testbed/reset", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    faults_.clear();
    requests_.clear();
    tickets_.clear();
    reply(res, Json{{"ok", true}});
  });
  // Accounts back as at start (demo password, no other accounts), sessions
  // and codes forgotten.
  s.Post("/__testbed/restore", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    restore();
    reply(res, Json{{"ok", true}});
  });
  // The code last sent to ?email=, as the user would read it in the mail.
  s.Get("/__testbed/code", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Shows the code even after its lifetime, since an entry goes only when it is taken, replaced
    // or dropped by a restore. No entry gives an empty string.
    auto it = codes_.find(req.get_param_value("email"));
    reply(res, Json{{"code", it == codes_.end() ? "" : it->second.code}});
  });
  // Ages the code of {"email"} past its lifetime (and past the send interval).
  s.Post("/__testbed/expire_code", [this](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    // On a non-const object operator[] adds a null for a missing key, so is_string() refuses
    // absent and mistyped fields alike. is_object() must come first, since operator[] with a key
    // throws on an array or a failed parse. The routes below rely on the same order.
    if (!j.is_object() || !j["email"].is_string())
      return reply(res, Json{{"error", "need email"}}, 400);
    std::lock_guard lock(mu_);
    auto it = codes_.find(j["email"].get<std::string>());
    if (it != codes_.end()) {
      // With the defaults this moves the time back 660 seconds, so the code is refused as expired
      // and a new one can be sent at once.
      it->second.issued -= std::chrono::seconds(options_.codeTtlSec + options_.codeIntervalSec);
    }
    reply(res, Json{{"ok", it != codes_.end()}});
  });
  // A new account without an e-mail, as one made on a device, signed in
  // with the cookie of this reply.
  s.Post("/__testbed/device_login", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // The random password is not reported, so this cookie is the only way in until link_email sets
    // an e-mail and a password.
    Account& a = addAccount("", randomHex(8));
    res.set_header("Set-Cookie", "zv_session=" + newSession(a.id) + "; Path=/; HttpOnly");
    reply(res, Json{{"code", 0}, {"id", a.id}});
  });
  s.Get("/__testbed/tickets", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    reply(res, Json(tickets_));
  });
  s.Get("/__testbed/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    reply(res, Json(requests_));
  });

  s.Get("/api/v1/hello", [this](const httplib::Request&, httplib::Response& res) {
    reply(res, Json{{"code", 0}, {"apis", options_.apis}});
  });

  s.Post("/api/v1/login", [this](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j["email"].is_string() || !j["password"].is_string()) {
      return reply(res, Json{{"code", -3}, {"msg", "bad request"}}, 400);
    }
    std::lock_guard lock(mu_);
    Account* a = byEmail(j["email"].get<std::string>());
    // An unknown e-mail and a wrong password give the same answer; the null test has to come
    // first.
    if (!a || a->password != j["password"].get<std::string>()) {
      return reply(res, Json{{"code", -1}, {"msg", "wrong e-mail or password"}});
    }
    res.set_header("Set-Cookie", "zv_session=" + newSession(a->id) + "; Path=/; HttpOnly");
    reply(res, Json{{"code", 0}});
  });

  s.Post("/api/v1/register", [this](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j["email"].is_string() || !j["password"].is_string() ||
        !j["dd"].is_string()) {
      return reply(res, Json{{"code", -3}, {"msg", "bad request"}}, 400);
    }
    std::string email = j["email"], password = j["password"];
    // The first failed check decides the code, so a bad credential hides a bad e-mail. The checks
    // down to the password length use only the request and options_, so mu_ is taken after them.
    if (!checkCredential(j["dd"], options_.aesKey, options_.md5Salt)) {
      return reply(res, Json{{"code", -14}, {"msg", "bad device credential"}});
    }
    if (!plausibleEmail(email)) return reply(res, Json{{"code", -12}});
    // Counts bytes, not characters: two Chinese characters take six bytes in UTF-8 and pass.
    if (password.size() < 6) return reply(res, Json{{"code", -10}});
    std::lock_guard lock(mu_);
    if (byEmail(email)) return reply(res, Json{{"code", -11}});
    Account& a = addAccount(email, password);
    res.set_header("Set-Cookie", "zv_session=" + newSession(a.id) + "; Path=/; HttpOnly");
    reply(res, Json{{"code", 0}});
  });

  // One code per e-mail, mailed (here: printed); a new one only after the
  // send interval.
  s.Post("/api/v1/verify_email", [this](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j["email"].is_string()) return reply(res, Json{{"code", -3}}, 400);
    std::string email = j["email"];
    // The address need not belong to an account: change_email and link_email need a code for one
    // that is still free.
    if (!plausibleEmail(email)) return reply(res, Json{{"code", -11}});
    std::lock_guard lock(mu_);
    // Steady time, hiding the now() helper in this scope, so a change of the system clock cannot
    // age a code.
    auto now = std::chrono::steady_clock::now();
    auto it = codes_.find(email);
    // With an interval of 60 seconds a second request is refused at 59 and served at 60. A used
    // code has no entry, so the next one is sent without a wait.
    if (it != codes_.end() &&
        now - it->second.issued < std::chrono::seconds(options_.codeIntervalSec)) {
      return reply(res, Json{{"code", -13}});
    }
    std::string code = options_.verifyCode;
    if (code.empty()) {
      unsigned char b[4];
      RAND_bytes(b, sizeof b);
      // Four bytes make one 32-bit number, and its last six decimal digits are the code, with
      // leading zeros kept: 42 becomes 000042. The casts come before the shifts, since b[0] << 24
      // on a plain int could reach the sign bit.
      uint32_t n =
          (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) % 1000000;
      char buf[8];
      snprintf(buf, sizeof buf, "%06u", n);
      code = buf;
    }
    codes_[email] = VerifyCode{code, now};
    std::printf("verification code for %s: %s\n", email.c_str(), code.c_str());
    // Output to a pipe or file is buffered, so without the flush a reader would wait for the code.
    std::fflush(stdout);
    reply(res, Json{{"code", 0}});
  });

  // -10 password too short, -12 wrong or expired code, -13 no such e-mail.
  s.Post("/api/v1/reset_password", [this](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j["email"].is_string() || !j["password"].is_string() ||
        !j["code"].is_string()) {
      return reply(res, Json{{"code", -3}}, 400);
    }
    std::string email = j["email"], password = j["password"];
    std::lock_guard lock(mu_);
    Account* a = byEmail(email);
    if (!a) return reply(res, Json{{"code", -13}});
    if (password.size() < 6) return reply(res, Json{{"code", -10}});
    // Comes last, as a match uses up the code: after a -10 for a short password the same code
    // still works.
    if (!takeCode(email, j["code"])) return reply(res, Json{{"code", -12}});
    a->password = password;
    reply(res, Json{{"code", 0}});
  });

  // -11 invalid new e-mail, -12 already registered, -15 wrong or expired code.
  s.Post("/api/v1/user/change_email", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Account* a = accountOf(req);
    if (!a) return reply(res, Json{{"code", -401}}, 401);
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j["new_email"].is_string() || !j["code"].is_string()) {
      return reply(res, Json{{"code", -3}}, 400);
    }
    std::string to = j["new_email"];
    if (!plausibleEmail(to)) return reply(res, Json{{"code", -11}});
    if (byEmail(to)) return reply(res, Json{{"code", -12}});
    // The code is looked up under the new address, so one sent to the current e-mail does not
    // count.
    if (!takeCode(to, j["code"])) return reply(res, Json{{"code", -15}});
    a->email = to;
    reply(res, Json{{"code", 0}});
  });

  // -10 the account has an e-mail already, -14 with an "error" text, -15
  // wrong or expired code.
  s.Post("/api/v1/user/link_email", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Account* a = accountOf(req);
    if (!a) return reply(res, Json{{"code", -401}}, 401);
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j["email"].is_string() || !j["password"].is_string() ||
        !j["code"].is_string()) {
      return reply(res, Json{{"code", -3}}, 400);
    }
    std::string email = j["email"], password = j["password"];
    // Only an account without an e-mail gets past this, so linking happens once; later changes go
    // through change_email.
    if (!a->email.empty()) return reply(res, Json{{"code", -10}});
    if (!plausibleEmail(email)) return reply(res, Json{{"code", -14}, {"error", "邮箱无效"}});
    if (byEmail(email)) return reply(res, Json{{"code", -14}, {"error", "邮箱已被注册"}});
    if (password.size() < 6) return reply(res, Json{{"code", -14}, {"error", "密码长度过短"}});
    if (!takeCode(email, j["code"])) return reply(res, Json{{"code", -15}});
    a->email = email;
    a->password = password;
    reply(res, Json{{"code", 0}, {"data", nullptr}});
  });

  // Looks an account up by a past order number; -3 when none has it.
  s.Get("/api/v1/find_account", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Account* a = byOrder(req.get_param_value("order_id"));
    if (!a) return reply(res, Json{{"code", -3}});
    reply(res, Json{{"code", 0}, {"email", a->email}, {"registe", a->registered}});
  });
  // Moves the account of an order to a new e-mail and password: -2 short
  // password, -3 no such order, -4 invalid e-mail, -5 e-mail registered.
  s.Post("/api/v1/find_account", [this](const httplib::Request& req, httplib::Response& res) {
    Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j["order_id"].is_string() || !j["email"].is_string() ||
        !j["password"].is_string()) {
      return reply(res, Json{{"code", -3}}, 400);
    }
    std::string email = j["email"], password = j["password"];
    std::lock_guard lock(mu_);
    Account* a = byOrder(j["order_id"]);
    if (!a) return reply(res, Json{{"code", -3}});
    if (password.size() < 6) return reply(res, Json{{"code", -2}});
    if (!plausibleEmail(email)) return reply(res, Json{{"code", -4}});
    Account* other = byEmail(email);
    // Finding the account itself is fine, so the owner can keep the e-mail and set only a new
    // password.
    if (other && other != a) return reply(res, Json{{"code", -5}});
    a->email = email;
    a->password = password;
    // Whoever held the account before is signed out everywhere.
    std::erase_if(sessions_, [&](const auto& s) { return s.second == a->id; });
    reply(res, Json{{"code", 0}});
  });

  s.Post("/api/v1/user/support", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!accountOf(req)) return reply(res, Json{{"code", -401}}, 401);
    if (!req.is_multipart_form_data()) return reply(res, Json{{"code", -3}}, 400);
    // The parts as the server's multipart parser read them: per name, in the
    // order sent; a text field has no file name.
    static constexpr char kHex[] = "0123456789abcdef";
    Json parts = Json::object();
    for (const auto& [name, part] : req.files) {
      std::string hex;
      hex.reserve(part.content.size() * 2);
      for (unsigned char c : part.content) {
        // High half first: byte 0xAF gives af. The loop variable is unsigned, so c >> 4 stays
        // within 0 to 15.
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
      }
      // parts[name] starts as null and push_back() turns it into a list, so a name sent twice gets
      // two entries.
      parts[name].push_back(Json{{"filename", part.filename},
                                 {"content_type", part.content_type},
                                 {"hex", hex},
                                 {"size", part.content.size()}});
    }
    // The second lookup cannot fail, as mu_ has been held since the first.
    tickets_.push_back(Json{{"account", accountOf(req)->id}, {"parts", parts}});
    reply(res, Json{{"code", 0}, {"data", {{"fields", req.files.size()}}}});
  });

  s.Get("/api/v1/user/info", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Account* a = accountOf(req);
    if (!a) return reply(res, Json{{"code", -401}, {"msg", "not signed in"}}, 401);
    reply(res, Json{{"code", 0}, {"data", userJson(*a)}});
  });

  s.Get("/api/v1/user/servers", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (!accountOf(req)) return reply(res, Json{{"code", -401}}, 401);
    reply(res, Json{{"code", 0}, {"data", serversJson()}});
  });

  s.Get("/api/v1/timestamp", [](const httplib::Request&, httplib::Response& res) {
    reply(res, Json{{"code", 0}, {"data", now()}});
  });

  s.Get("/api/v1/app_update", [this](const httplib::Request& req, httplib::Response& res) {
    // platform and version only have to be present; the build number alone decides.
    if (req.get_param_value("platform").empty() || req.get_param_value("version").empty() ||
        req.get_param_value("version_code").empty()) {
      return reply(res, Json{{"code", -3}}, 400);
    }
    // atoll() gives 0 for text that is not a number, which counts as an old build.
    long long build = std::atoll(req.get_param_value("version_code").c_str());
    // With updateBuild 200, build 199 is offered the update and build 200 gets null data.
    if (options_.updateBuild <= 0 || build >= options_.updateBuild) {
      return reply(res, Json{{"code", 0}, {"data", nullptr}});
    }
    reply(res, Json{{"code", 0},
                    {"data",
                     {{"download_url", options_.website + "/download"},
                      {"force_update", options_.forceUpdate},
                      {"version", options_.updateVersion},
                      {"update_info", "1. 新增路由设置与广告过滤器\n2. 修复若干问题，提升连接稳定性"}}}});
  });

  s.Get("/api/v1/explorer", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("platform").empty()) return reply(res, Json{{"code", -3}}, 400);
    // Links use the address and port the request came in on, so they work with a port picked by
    // the system.
    reply(res, Json{{"code", 0},
                    {"data", explorerJson("http://" + req.local_addr + ":" +
                                          std::to_string(req.local_port))}});
  });

  s.Get(R"(/static/explorer/([a-z]+)\.svg)", [](const httplib::Request& req, httplib::Response& res) {
    std::string svg = pictureSvg(req.matches[1]);
    if (svg.empty()) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "max-age=86400");
    res.set_content(svg, "image/svg+xml");
  });

  s.Get("/web/guide.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kGuidePage, "text/html; charset=utf-8");
  });

  s.Get("/api/v1/device_config", [this](const httplib::Request& req, httplib::Response& res) {
    // Only the presence of device is tested; every device gets the same values.
    if (req.get_param_value("device").empty()) return reply(res, Json{{"code", -3}}, 400);
    reply(res,
          Json{{"code", 0},
               {"data", {{"ad_block_dns", options_.adBlockDns}, {"website", options_.website}}}});
  });
}

}  // namespace zv::testbed
