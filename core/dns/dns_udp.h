#pragma once
// A resolver that sends each query to several plain-UDP DNS servers at once and
// takes the first answer. Sockets come from the dial function the owner passes,
// so that the tunnel's own queries stay off its virtual adapter.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns.h"
#include "util/connection.h"

namespace zv::dns {

// How long one server may take to answer before it counts as failed. Public
// resolvers answer in tens of milliseconds; a reply that is not back after two
// seconds was lost, and waiting longer only keeps the querying flow from its
// next query.
inline constexpr std::chrono::milliseconds kServerTimeout{2000};
// Large enough for any UDP datagram, so that no reply is ever cut short.
inline constexpr std::size_t kMaxReplySize = 65535;
inline constexpr uint16_t kDnsPort = 53;

struct dnsResult {
  std::vector<uint8_t> Data;
  std::string Url;  // ip:port of the answering server
};

class SingleUDPClient {
 public:
  SingleUDPClient(asio::ip::udp::endpoint server, DialFunc dial, std::chrono::milliseconds timeout)
      : DNSServer(server), dial_(std::move(dial)), timeout_(timeout) {}

  // One query on a fresh socket; the whole exchange is bounded by the timeout.
  Task<Result<std::vector<uint8_t>>> Exchange(std::span<const uint8_t> query) const;
  std::string Url() const;

  asio::ip::udp::endpoint DNSServer;

 private:
  DialFunc dial_;
  std::chrono::milliseconds timeout_;
};

class DNSUDPResolver final : public DNSResolver {
 public:
  DNSUDPResolver(Executor ex, std::vector<SingleUDPClient> clients)
      : ex_(std::move(ex)), clients_(std::move(clients)) {}

  Result<void> Close() override { return {}; }
  // Races every server; fails with "all DNS UDP clients failed" when none answers.
  Task<Result<Message>> Exchange(const Message& query) override;

  const std::vector<SingleUDPClient>& Clients() const { return clients_; }

 private:
  Executor ex_;
  std::vector<SingleUDPClient> clients_;
};

// servers: IP addresses in text form, each asked on port 53 in the order given.
// dial: makes each exchange's socket (the tunnel passes its gateway dialer); it is
// called only at the start of an exchange.
Result<std::shared_ptr<DNSUDPResolver>> NewDNSUDPResolver(
    Executor ex, const std::vector<std::string>& servers, DialFunc dial,
    std::chrono::milliseconds timeout = kServerTimeout);

}  // namespace zv::dns
