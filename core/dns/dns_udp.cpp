#include "dns/dns_udp.h"

#include "log/log.h"
#include "util/bounded_queue.h"
#include "util/runtime.h"
#include "util/wait_group.h"

namespace zv::dns {

std::string SingleUDPClient::Url() const { return Addr::Udp(DNSServer).ToString(); }

Task<Result<std::vector<uint8_t>>> SingleUDPClient::Exchange(std::span<const uint8_t> query) const {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + timeout_;
  // The time limit cancels a dial in progress and closes the socket, so the
  // exchange ends even with a connection that ignores its deadlines.
  auto limit = std::make_shared<CancelSource>();
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([limit](std::error_code ec) {
    if (!ec) limit->Cancel();
  });
  struct StopTimer {
    asio::steady_timer& t;
    ~StopTimer() { t.cancel(); }
  } stop_timer{timer};

  // Arguments as named objects: g++ 12 mishandles temporaries inside co_await.
  std::string network = "udp", address = Url();
  const CancelToken tok = limit->Token();
  auto dialed = co_await dial_(std::move(network), std::move(address), tok);
  if (!dialed) co_return Err(limit->Cancelled() ? TimeoutError() : dialed.error());
  ConnPtr conn = std::move(*dialed);
  struct CloseConn {
    ConnPtr c;
    ~CloseConn() { c->Close(); }
  } close_conn{conn};
  auto on_limit = limit->Token().OnCancel([conn] { conn->Close(); });
  conn->SetDeadline(deadline);

  auto w = co_await conn->Write(query);
  if (!w) co_return Err(limit->Cancelled() ? TimeoutError() : w.error());
  std::vector<uint8_t> buf(kMaxReplySize);
  auto r = co_await conn->Read(buf);
  if (!r) co_return Err(limit->Cancelled() ? TimeoutError() : r.error());
  buf.resize(*r);
  co_return buf;
}

Task<Result<Message>> DNSUDPResolver::Exchange(const Message& query) {
  auto packed = query.Pack();
  if (!packed) co_return Err(packed.error());
  const std::string name = query.QuestionName(0);
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*packed));

  // One slot per server plus one for the end marker, so no task ever waits on
  // the queue. The marker (an empty result) goes in after every server task has
  // finished, behind any answer; closing the queue instead could drop an answer
  // that nobody had taken yet.
  auto results = std::make_shared<BoundedQueue<dnsResult>>(ex_, clients_.size() + 1);
  auto done = std::make_shared<WaitGroup>();
  done->Add(int(clients_.size()));
  for (const auto& client : clients_) {
    Spawn(ex_, [client, bytes, results, done]() -> Task<void> {
      auto reply = co_await client.Exchange(*bytes);
      if (reply) results->TryPut(dnsResult{std::move(*reply), client.Url()});
      done->Done();
    });
  }
  Spawn(ex_, [results, done]() -> Task<void> {
    co_await done->AsyncWait();
    results->TryPut(dnsResult{});
  });

  auto first = co_await results->Take();
  if (!first || first->Url.empty()) co_return Err("all DNS UDP clients failed");
  log::Debug("DNSUDPResolver: Domain lookup {} get result from {}", name, first->Url);
  auto reply = Message::Parse(first->Data);
  if (!reply) co_return Err(reply.error());
  co_return std::move(*reply);
}

Result<std::shared_ptr<DNSUDPResolver>> NewDNSUDPResolver(Executor ex,
                                                          const std::vector<std::string>& servers,
                                                          DialFunc dial,
                                                          std::chrono::milliseconds timeout) {
  if (!dial) return Err("no dial function for the DNS UDP resolver");
  std::vector<SingleUDPClient> clients;
  for (const auto& s : servers) {
    std::error_code ec;
    auto ip = asio::ip::make_address(s, ec);
    if (ec) return Err("invalid DNS server address: " + s);
    clients.emplace_back(asio::ip::udp::endpoint(ip, kDnsPort), dial, timeout);
  }
  return std::make_shared<DNSUDPResolver>(std::move(ex), std::move(clients));
}

}  // namespace zv::dns
