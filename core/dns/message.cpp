#include "dns/message.h"

#include <cstdlib>
#include <memory>

namespace zv::dns {

namespace {

std::string LdnsError(ldns_status s) {
  const char* e = ldns_get_errorstr_by_id(s);
  return e ? e : "unknown DNS message error";
}

std::string RdfText(const ldns_rdf* rdf) {
  if (!rdf) return {};
  std::unique_ptr<char, decltype(&std::free)> s(ldns_rdf2str(rdf), &std::free);
  return s ? std::string(s.get()) : std::string();
}

// The number of TSIG records in the additional section, found by walking the
// wire form as far as it goes (ldns refuses a message cut short, but only after
// taking in the records before the cut). ldns keeps only the last TSIG record
// of a message and loses the others, so messages with several are refused
// before ldns sees them.
int AdditionalTsigCount(std::span<const uint8_t> w) {
  constexpr uint16_t kTypeTsig = 250;
  if (w.size() < 12) return 0;
  auto u16 = [&](std::size_t at) { return uint16_t(w[at] << 8 | w[at + 1]); };
  std::size_t at = 12;
  auto skip_name = [&]() -> bool {
    for (int labels = 0; labels < 128; ++labels) {
      if (at >= w.size()) return false;
      uint8_t len = w[at];
      if (len == 0) {
        ++at;
        return true;
      }
      if ((len & 0xc0) == 0xc0) {
        at += 2;
        return at <= w.size();
      }
      if (len & 0xc0) return false;
      at += 1 + std::size_t(len);
    }
    return false;
  };
  const std::size_t qd = u16(4), an = u16(6), ns = u16(8), ar = u16(10);
  for (std::size_t i = 0; i < qd; ++i) {
    if (!skip_name() || at + 4 > w.size()) return 0;
    at += 4;
  }
  int tsig = 0;
  for (std::size_t i = 0; i < an + ns + ar; ++i) {
    if (!skip_name() || at + 10 > w.size()) return tsig;
    const uint16_t type = u16(at);
    const std::size_t rdlen = u16(at + 8);
    // A record whose data runs past the end is not taken in either.
    if (at + 10 + rdlen > w.size()) return tsig;
    at += 10 + rdlen;
    if (i >= an + ns && type == kTypeTsig) ++tsig;
  }
  return tsig;
}

}  // namespace

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    if (pkt_) ldns_pkt_free(pkt_);
    pkt_ = o.pkt_;
    o.pkt_ = nullptr;
  }
  return *this;
}

Message::~Message() {
  if (pkt_) ldns_pkt_free(pkt_);
}

Result<Message> Message::Parse(std::span<const uint8_t> wire) {
  if (AdditionalTsigCount(wire) > 1) return Err("dns: more than one TSIG record");
  ldns_pkt* p = nullptr;
  ldns_status s = ldns_wire2pkt(&p, wire.data(), wire.size());
  if (s != LDNS_STATUS_OK) {
    if (p) ldns_pkt_free(p);
    return Err("dns: " + LdnsError(s));
  }
  return Message(p);
}

Result<Message> Message::NewQuery(std::string_view name, uint16_t qtype, uint16_t id) {
  ldns_rdf* dname = ldns_dname_new_frm_str(std::string(name).c_str());
  if (!dname) return Err("dns: bad domain name " + std::string(name));
  ldns_pkt* p = ldns_pkt_query_new(dname, ldns_rr_type(qtype), LDNS_RR_CLASS_IN, LDNS_RD);
  if (!p) return Err("dns: cannot build query");
  ldns_pkt_set_id(p, id);
  return Message(p);
}

Message Message::ReplyTo(const Message& query, uint8_t rcode) {
  Message r = query.Clone();
  if (!r.pkt_) return r;
  ldns_pkt_set_qr(r.pkt_, true);
  ldns_pkt_set_ra(r.pkt_, true);
  ldns_pkt_set_rcode(r.pkt_, rcode);
  return r;
}

Result<std::vector<uint8_t>> Message::Pack() const {
  if (!pkt_) return Err("dns: empty message");
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status s = ldns_pkt2wire(&wire, pkt_, &size);
  std::unique_ptr<uint8_t, decltype(&std::free)> own(wire, &std::free);
  if (s != LDNS_STATUS_OK) return Err("dns: " + LdnsError(s));
  return std::vector<uint8_t>(wire, wire + size);
}

Message Message::Clone() const { return Message(pkt_ ? ldns_pkt_clone(pkt_) : nullptr); }

uint16_t Message::Id() const { return pkt_ ? ldns_pkt_id(pkt_) : 0; }
void Message::SetId(uint16_t id) {
  if (pkt_) ldns_pkt_set_id(pkt_, id);
}
uint8_t Message::Rcode() const { return pkt_ ? ldns_pkt_get_rcode(pkt_) : 0; }

std::size_t Message::QuestionCount() const {
  return pkt_ && ldns_pkt_question(pkt_) ? ldns_rr_list_rr_count(ldns_pkt_question(pkt_)) : 0;
}

std::string Message::QuestionName(std::size_t i) const {
  if (i >= QuestionCount()) return {};
  return RdfText(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(pkt_), i)));
}

uint16_t Message::QuestionType(std::size_t i) const {
  if (i >= QuestionCount()) return 0;
  return uint16_t(ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_question(pkt_), i)));
}

std::size_t Message::AnswerCount() const {
  return pkt_ && ldns_pkt_answer(pkt_) ? ldns_rr_list_rr_count(ldns_pkt_answer(pkt_)) : 0;
}

std::vector<uint32_t> Message::AnswerTtls() const {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < AnswerCount(); ++i)
    out.push_back(ldns_rr_ttl(ldns_rr_list_rr(ldns_pkt_answer(pkt_), i)));
  return out;
}

std::vector<std::string> Message::AnswerTexts() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < AnswerCount(); ++i) {
    std::unique_ptr<char, decltype(&std::free)> s(
        ldns_rr2str(ldns_rr_list_rr(ldns_pkt_answer(pkt_), i)), &std::free);
    std::string t = s ? s.get() : "";
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    out.push_back(std::move(t));
  }
  return out;
}

Result<void> Message::AddAnswer(std::string_view rr) {
  if (!pkt_) return Err("dns: empty message");
  ldns_rr* r = nullptr;
  ldns_status s = ldns_rr_new_frm_str(&r, std::string(rr).c_str(), 0, nullptr, nullptr);
  if (s != LDNS_STATUS_OK) return Err("dns: " + LdnsError(s));
  if (!ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, r)) {
    ldns_rr_free(r);
    return Err("dns: cannot add answer");
  }
  return {};
}

}  // namespace zv::dns
