#pragma once
// A tiny DNS server for tests: A records for configured names, NXDOMAIN for
// everything else. The answer logic is a pure function of the query bytes.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::testbed {

struct DnsZone {
  // Lower-case names without the trailing dot -> their IPv4 addresses.
  std::map<std::string, std::vector<std::array<uint8_t, 4>>> a;
  uint32_t ttl = 60;
};

struct DnsServerConfig {
  std::string listen = "127.0.0.1:5353";
  DnsZone zone;
};

// "-listen host:port", "-a name=1.2.3.4" (repeatable), "-ttl seconds".
// Returns the error text on bad arguments.
std::optional<DnsServerConfig> ParseDnsServerArgs(const std::vector<std::string>& args,
                                                  std::string* err);

// The response to one query, or nothing when the bytes are too short to carry
// an ID or are themselves a response. A known name answers A queries with its
// addresses and other types with no records; an unknown name gets NXDOMAIN; an
// unparsable query FORMERR; an opcode other than QUERY NOTIMP.
std::optional<std::vector<uint8_t>> AnswerDnsQuery(const DnsZone& zone,
                                                   std::span<const uint8_t> query);

}  // namespace zv::testbed
