/*
 * Turns command-line flags into a zone of IPv4 addresses and answers single DNS queries from it,
 * with no sockets or shared state. The parser stores names in the same normal form that the lookup
 * uses, so case and trailing dots never matter. Each query is first screened for length,
 * direction, form and opcode; a query that fails a later check gets a bare header with an error
 * code, and the rest get a full reply with the question echoed.
 */
#include "dnsserver.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "dns/message.h"

namespace zv::testbed {

namespace {

// Gives zone keys and queried names one form: "A.Test." becomes "a.test", and the root name "."
// becomes empty.
std::string Normalise(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// A header-only reply carrying the query's ID and opcode.
std::vector<uint8_t> HeaderOnly(std::span<const uint8_t> q, uint8_t rcode) {
  // Twelve bytes are a whole DNS header, and the zeroed counts say that no sections follow. The
  // query must hold at least three bytes; AnswerDnsQuery has already checked for twelve.
  std::vector<uint8_t> out(12, 0);
  out[0] = q[0];
  out[1] = q[1];
  // Mask 0x79 keeps bits 3 to 6 (opcode) and bit 0 (RD) and clears AA and TC. A query byte of 0x21
  // becomes 0xa1.
  out[2] = uint8_t(0x80 | (q[2] & 0x79));   // QR, opcode and RD kept
  out[3] = uint8_t(0x80 | (rcode & 0x0f));  // RA
  return out;
}

}  // namespace

std::optional<DnsServerConfig> ParseDnsServerArgs(const std::vector<std::string>& args,
                                                  std::string* err) {
  DnsServerConfig cfg;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Takes the next argument and advances i past it. When there is none it fills in err, so
    // callers only have to return.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        *err = "flag needs an argument: " + flag;
        return std::nullopt;
      }
      return args[++i];
    };
    if (flag == "-listen" || flag == "--listen") {
      auto v = value();
      if (!v) return std::nullopt;
      cfg.listen = *v;
    } else if (flag == "-a" || flag == "--a") {
      auto v = value();
      if (!v) return std::nullopt;
      auto eq = v->find('=');
      std::array<uint8_t, 4> ip{};
      // The eq == 0 test refuses an empty name, and inet_pton refuses short forms such as 1.2.3.
      if (eq == std::string::npos || eq == 0 ||
          inet_pton(AF_INET, v->substr(eq + 1).c_str(), ip.data()) != 1) {
        *err = "invalid -a value (want name=a.b.c.d): " + *v;
        return std::nullopt;
      }
      // Repeating a name adds another address to its list, in argument order.
      cfg.zone.a[Normalise(v->substr(0, eq))].push_back(ip);
    } else if (flag == "-ttl" || flag == "--ttl") {
      auto v = value();
      if (!v) return std::nullopt;
      char* end = nullptr;
      unsigned long t = std::strtoul(v->c_str(), &end, 10);
      // A value like "soon" or "5s" leaves end on a character that is not a digit. The upper limit
      // is the largest TTL DNS allows, 31 bits.
      if (v->empty() || *end != '\0' || t > 0x7fffffffUL) {
        *err = "invalid -ttl value: " + *v;
        return std::nullopt;
      }
      cfg.zone.ttl = uint32_t(t);
    } else {
      *err = "unknown flag: " + flag;
      return std::nullopt;
    }
  }
  return cfg;
}

std::optional<std::vector<uint8_t>> AnswerDnsQuery(const DnsZone& zone,
                                                   std::span<const uint8_t> query) {
  if (query.size() < 12) return std::nullopt;
  // Replying to responses could make two servers answer each other without end.
  if (query[2] & 0x80) return std::nullopt;  // a response: never answer it

  auto q = dns::Message::Parse(query);
  if (!q) return HeaderOnly(query, dns::kRcodeFormErr);
  if (q->Opcode() != dns::kOpcodeQuery) return HeaderOnly(query, dns::kRcodeNotImp);
  // The indexing below relies on there being exactly one question.
  if (q->QuestionCount() != 1) return HeaderOnly(query, dns::kRcodeFormErr);
  const dns::Question& question = q->Questions()[0];

  auto resp = dns::Message::New(
      q->Id(), dns::kFlagQR | dns::kFlagAA | dns::kFlagRA | (q->Flags() & dns::kFlagRD));
  (void)resp.AddQuestion(question);
  // The name is looked up before the type is considered, so NXDOMAIN depends on the name alone.
  auto it = zone.a.find(Normalise(dns::NameText(question.name)));
  if (it == zone.a.end()) {
    resp.SetRcode(dns::kRcodeNXDomain);
  } else if (question.type == dns::kTypeA && question.klass == dns::kClassIN) {
    for (auto& ip : it->second)
      (void)resp.AddRecord(dns::Section::kAnswer,
                           dns::Record{question.name, dns::kTypeA, dns::kClassIN, zone.ttl,
                                       std::vector<uint8_t>(ip.begin(), ip.end())});
  }  // a known name asked for another type: no records, no error

  auto wire = resp.Pack();
  if (!wire) return HeaderOnly(query, dns::kRcodeServFail);
  return std::move(*wire);
}

}  // namespace zv::testbed
