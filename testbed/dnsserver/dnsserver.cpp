#include "dnsserver.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace zv::testbed {

namespace {

std::string Normalise(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// A header-only reply carrying the query's ID and opcode.
std::vector<uint8_t> HeaderOnly(std::span<const uint8_t> q, uint8_t rcode) {
  std::vector<uint8_t> out(12, 0);
  out[0] = q[0];
  out[1] = q[1];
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
      if (eq == std::string::npos || eq == 0 ||
          inet_pton(AF_INET, v->substr(eq + 1).c_str(), ip.data()) != 1) {
        *err = "invalid -a value (want name=a.b.c.d): " + *v;
        return std::nullopt;
      }
      cfg.zone.a[Normalise(v->substr(0, eq))].push_back(ip);
    } else if (flag == "-ttl" || flag == "--ttl") {
      auto v = value();
      if (!v) return std::nullopt;
      char* end = nullptr;
      unsigned long t = std::strtoul(v->c_str(), &end, 10);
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
  if (query[2] & 0x80) return std::nullopt;  // a response: never answer it

  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, query.data(), query.size()) != LDNS_STATUS_OK || !raw)
    return HeaderOnly(query, LDNS_RCODE_FORMERR);
  Pkt q(raw);
  if (ldns_pkt_get_opcode(q.get()) != LDNS_PACKET_QUERY)
    return HeaderOnly(query, LDNS_RCODE_NOTIMPL);
  ldns_rr_list* questions = ldns_pkt_question(q.get());
  if (!questions || ldns_rr_list_rr_count(questions) != 1)
    return HeaderOnly(query, LDNS_RCODE_FORMERR);
  ldns_rr* question = ldns_rr_list_rr(questions, 0);

  Pkt resp(ldns_pkt_new());
  ldns_pkt_set_id(resp.get(), ldns_pkt_id(q.get()));
  ldns_pkt_set_qr(resp.get(), true);
  ldns_pkt_set_aa(resp.get(), true);
  ldns_pkt_set_rd(resp.get(), ldns_pkt_rd(q.get()));
  ldns_pkt_set_ra(resp.get(), true);
  ldns_pkt_set_opcode(resp.get(), LDNS_PACKET_QUERY);
  ldns_pkt_push_rr(resp.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));

  char* owner_text = ldns_rdf2str(ldns_rr_owner(question));
  std::string name = Normalise(owner_text ? owner_text : "");
  std::free(owner_text);

  auto it = zone.a.find(name);
  if (it == zone.a.end()) {
    ldns_pkt_set_rcode(resp.get(), LDNS_RCODE_NXDOMAIN);
  } else if (ldns_rr_get_type(question) == LDNS_RR_TYPE_A &&
             ldns_rr_get_class(question) == LDNS_RR_CLASS_IN) {
    for (auto& ip : it->second) {
      ldns_rr* rr = ldns_rr_new();
      ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(question)));
      ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
      ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
      ldns_rr_set_ttl(rr, zone.ttl);
      ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, ip.data()));
      ldns_pkt_push_rr(resp.get(), LDNS_SECTION_ANSWER, rr);
    }
  }  // a known name asked for another type: no records, no error

  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, resp.get(), &size) != LDNS_STATUS_OK || !wire)
    return HeaderOnly(query, LDNS_RCODE_SERVFAIL);
  std::vector<uint8_t> out(wire, wire + size);
  std::free(wire);
  return out;
}

}  // namespace zv::testbed
