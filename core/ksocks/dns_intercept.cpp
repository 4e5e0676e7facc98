// DNS queries entering the adapter are answered here: from the cache, from the
// direct public resolvers for listed names, or through the tunnel.
#include "dns/dns.h"
#include "dns/message.h"
#include "ksocks/server.h"
#include "log/log.h"
#include "policyroute/route.h"

namespace zv::ksocks {

// Serves one flow, answering its queries one after another. A failed read, parse, lookup or pack
// ends the loop and closes the connection without a reply to that query.
Task<void> Server::HandleDNSQuery(ConnPtr conn, asio::ip::address serverIp, bool direct) {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    // Renewed each round, so the three seconds limit the wait for the next query, not the life of
    // the flow.
    conn->SetReadDeadline(Clock::now() + std::chrono::seconds(3));
    auto n = co_await conn->Read(buf);
    if (!n) break;
    // Only the first n bytes belong to this query; the rest of buf may hold a longer one from an
    // earlier round.
    auto query = dns::Message::Parse(std::span(buf).first(*n));
    if (!query) {
      log::Error("unpack dns query failed: {}", query.error().msg);
      break;
    }
    auto reply = co_await DNSQuery(*query, serverIp, direct);
    if (!reply) {
      log::Error("dns query failed: {}", reply.error().msg);
      break;
    }
    auto wire = reply->Pack();
    if (!wire) {
      log::Error("pack dns response failed: {}", wire.error().msg);
      break;
    }
    co_await conn->Write(*wire);
  }
  conn->Close();
}

Task<Result<dns::Message>> Server::SpeedChinaDNS(const dns::Message& msg) {
  auto r = co_await dnsResolver_->Exchange(msg);
  if (!r) co_return Err("speed china dns failed: " + r.error().msg);
  co_return std::move(*r);
}

Task<Result<dns::Message>> Server::DNSQuery(const dns::Message& msg, asio::ip::address dnsIp, bool direct) {
  if (msg.QuestionCount() == 0) co_return Err("empty question section");
  // Answers for a program outside the tunnel may differ from the tunnel's
  // (a name's nearest address): they neither come from nor go to the cache.
  if (direct) co_return co_await SpeedChinaDNS(msg);
  const std::string name = msg.QuestionName(0);
  // The type is part of the key, so A and AAAA answers for one name stay apart. Only the first
  // question counts.
  const std::string key = fmt::format("{}_{}", name, msg.QuestionType(0));
  if (dnsCache_) {
    if (auto hit = dnsCache_->Get(key)) {
      // The client matches replies by id, and the cached answer came from a different query.
      hit->SetId(msg.Id());
      dnsCache_->CacheHit.fetch_add(1);
      co_return std::move(*hit);
    }
    dnsCache_->CacheMiss.fetch_add(1);
  }
  if (Router && Router->MatchDomain(name)) {
    auto r = co_await SpeedChinaDNS(msg);
    if (!r) co_return Err(r.error());
    // Answers with an error code are passed on but not stored, so the next query asks the
    // resolvers again.
    if (r->Rcode() == 0 && dnsCache_) dnsCache_->Set(key, *r);
    co_return std::move(*r);
  }

  // An adapter peer address is replaced by the DNS server learned from a session, waiting up to
  // kTunnelDnsTimeout for it. Other addresses are asked through the tunnel unchanged.
  if (Fd >= 0 && IsAdapterPeer(dnsIp)) {
    auto remote = co_await AwaitRemoteDNS(kTunnelDnsTimeout);
    if (!remote) co_return Err("no session has named the tunnel's DNS server yet");
    dnsIp = *remote;
  }
  const Destination dst = Addr{"udp", dnsIp, 53};
  // Each query gets a stream of its own, which every path below must close.
  auto stream = co_await genNextConn(PROXY_UDP, dst);
  if (!stream) co_return Err("gen next conn failed: " + stream.error().msg);
  ConnPtr s = *stream;
  auto wire = msg.Pack();
  if (!wire) {
    s->Close();
    co_return Err("pack dns query failed: " + wire.error().msg);
  }
  auto w = co_await s->Write(*wire);
  if (!w || *w < wire->size()) {
    s->Close();
    co_return Err("write dns query failed: " + (w ? std::string("short write") : w.error().msg));
  }
  std::vector<uint8_t> buf(1500);
  // A lost answer must not hold the flow and the stream for the session's lifetime.
  s->SetReadDeadline(Clock::now() + kTunnelDnsTimeout);
  auto n = co_await s->Read(buf);
  if (!n) {
    s->Close();
    co_return Err("read dns query failed: " + n.error().msg);
  }
  auto reply = dns::Message::Parse(std::span(buf).first(*n));
  // Closed before the parse result is checked, so both outcomes release the stream.
  s->Close();
  if (!reply) co_return Err("unpack dns response failed: " + reply.error().msg);
  if (dnsCache_) dnsCache_->Set(key, *reply);
  co_return std::move(*reply);
}

// Needs dnsCache_ to be set, as the loop uses it unchecked. Runs until a sleep reports that it was
// cut short, which cancelling Context brings about.
Task<void> Server::StartDNSCleanup() {
  const CancelToken tok = Context;
  const std::chrono::steady_clock::duration period = std::chrono::seconds(60);
  for (;;) {
    const bool ticked = co_await SleepFor(period, tok);
    if (!ticked) break;
    dnsCache_->Cleanup();
  }
  log::Debug("cleanup exit");
}

}  // namespace zv::ksocks
