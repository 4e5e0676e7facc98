// Ping mode: DNS round trips carried through one remote server.
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "dns/message.h"
#include "ksocks/server.h"
#include "log/log.h"
#include "main/app.h"
#include "policyroute/duration_text.h"
#include "util/platform.h"
#include "util/runtime.h"

namespace zv::cli {

namespace {

// A name every public resolver can answer; the content of the reply is not checked.
constexpr std::string_view kProbeName = "www.baidu.com.";

std::string Trim(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c); };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

struct Summary {
  int64_t sum = 0, max = 0, min = 0;
};

Task<Summary> PingLoop(std::shared_ptr<ksocks::Server> srv, PingArgs args) {
  const ksocks::ProxyDomainUnit unit{"udp", args.DNSServer + ":53"};
  const ksocks::Destination dst = unit;
  // The first stream waits for the pool's first session; it is not used.
  auto first = co_await srv->genNextConn(ksocks::PROXY_DOMAIN, dst);
  (void)first;

  std::mt19937 rng(std::random_device{}());
  Summary s;
  std::vector<uint8_t> buf(512);
  for (int i = 0; i < args.Count; ++i) {
    auto start = Clock::now();
    auto conn = co_await srv->genNextConn(ksocks::PROXY_DOMAIN, dst);
    if (!conn) {
      log::Error("Dial failed: {}", conn.error().msg);
      continue;
    }
    ConnPtr c = *conn;
    auto query = dns::Message::NewQuery(kProbeName, dns::kTypeA, uint16_t(rng()));
    Result<std::vector<uint8_t>> wire = query ? query->Pack() : Result<std::vector<uint8_t>>(Err(query.error()));
    if (!wire) {
      log::Error("Failed to pack DNS message: {}", wire.error().msg);
      c->Close();
      continue;
    }
    auto w = co_await c->Write(*wire);
    if (!w) {
      log::Error("Failed to send DNS query: {}", w.error().msg);
      c->Close();
      continue;
    }
    c->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    auto n = co_await c->Read(buf);
    if (!n) {
      log::Error("Failed to receive DNS response: {}", n.error().msg);
      c->Close();
      continue;
    }
    auto reply = dns::Message::Parse(std::span(buf).first(*n));
    if (!reply) {
      log::Error("Failed to unpack DNS response: {}", reply.error().msg);
      c->Close();
      continue;
    }
    auto elapsed = Clock::now() - start;
    log::Info("({})DNS Ping {} completed in {}", i, args.Server,
              policyroute::DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // 0 means "not set yet", so a 0 ms probe is replaced by the next one.
    if (s.min == 0 || ms < s.min) s.min = ms;
    c->Close();
    s.sum += ms;
    if (ms > s.max) s.max = ms;
  }
  co_return s;
}

}  // namespace

int PingMain() {
  initEcho();
  if (pingArgs.Server.empty()) {
    log::Error("Server is required");
    return 1;
  }
  // The average divides by the count, so a count below one has no meaning.
  if (pingArgs.Count < 1) {
    log::Error("Count must be at least 1, got {}", pingArgs.Count);
    return 1;
  }
  if (pingArgs.Token.empty()) {
    auto home = platform::HomeDir();
    if (!home) {
      log::Error("Failed to get user home directory: {}", home.error().msg);
      return 1;
    }
    std::string path = *home + "/.tun.rc";
    std::ifstream f(path, std::ios::binary);
    std::stringstream content;
    if (f) content << f.rdbuf();
    if (!f || f.bad()) {
      log::Error("Failed to read .tun.rc file: open {}: {}", path, std::strerror(errno));
      return 1;
    }
    log::Info("Read token from {}", path);
    pingArgs.Token = Trim(content.str());
  }

  Runtime rt;
  ksocks::ServerConfig cfg;
  cfg.Token = pingArgs.Token;
  cfg.Servers = {pingArgs.Server};
  cfg.Fd = -1;
  cfg.DNSCacheDisable = true;
  auto srv = ksocks::Server::NewServer(rt.Exec(), cfg);
  if (!srv) {
    log::Error("create server failed: {}", srv.error().msg);
    return 1;
  }
  (*srv)->Start();

  std::promise<Summary> done;
  auto fut = done.get_future();
  asio::co_spawn(asio::make_strand(rt.Exec()), PingLoop(*srv, pingArgs), [&done](std::exception_ptr e, Summary s) {
    if (e) s = Summary{};
    done.set_value(s);
  });
  Summary s = fut.get();
  log::Info("Average delay: {}ms, Max delay: {}ms, Min delay: {}ms", s.sum / pingArgs.Count, s.max, s.min);
  // In order: the server's tasks end and close their sessions while the
  // runtime still runs them; stopping the runtime first would leave them
  // parked, holding their sessions and streams.
  (*srv)->Shutdown();
  rt.Stop();
  return 0;
}

}  // namespace zv::cli
