// DNS messages as they arrive from programs and servers: parsing, the fields the
// interception reads, copying, caching, the text forms and serialising again.
#include <cstdlib>

#include "dns/dns.h"

using namespace zv::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = Message::Parse(std::span<const uint8_t>(data, size));
  if (!msg) return 0;
  const std::size_t qn = msg->QuestionCount();
  const std::string key = msg->QuestionName(0) + "_" + std::to_string(msg->QuestionType(0));
  if (qn == 0 && !msg->QuestionName(0).empty()) std::abort();
  (void)msg->Rcode();
  if (msg->AnswerTexts().size() != msg->AnswerCount()) std::abort();

  // Every record's text form reads back as the same record.
  for (auto s : {Section::kAnswer, Section::kAuthority, Section::kAdditional})
    for (const auto& rr : msg->Records(s)) {
      auto back = RecordFromText(RecordText(rr));
      if (!back || !(*back == rr)) std::abort();
    }
  for (const auto& q : msg->Questions()) {
    auto back = NameFromText(NameText(q.name));
    if (!back || *back != q.name) std::abort();
  }

  // A copy serialises exactly as the original, and stays apart from it.
  auto copy = msg->Clone();
  auto a = msg->Pack();
  auto b = copy.Pack();
  if (a.has_value() != b.has_value()) std::abort();
  if (a && *a != *b) std::abort();
  copy.SetId(uint16_t(msg->Id() + 1));
  if (copy.Id() == msg->Id()) std::abort();

  if (CacheLifetime(*msg, 300) < std::chrono::seconds(300)) std::abort();
  DNSCache cache(300);
  cache.Set(key, *msg);
  auto got = cache.Get(key);
  if (!got || got->QuestionCount() != qn || got->AnswerCount() != msg->AnswerCount()) std::abort();

  // What we write, we read back as the same message, and write the same again.
  if (a) {
    auto again = Message::Parse(*a);
    if (!again) std::abort();
    for (auto s : {Section::kAnswer, Section::kAuthority, Section::kAdditional})
      if (again->Records(s) != msg->Records(s)) std::abort();
    if (again->Flags() != msg->Flags() || again->Rcode() != msg->Rcode() ||
        again->Opcode() != msg->Opcode() || again->QuestionCount() != qn)
      std::abort();
    auto twice = again->Pack();
    if (!twice || *twice != *a) std::abort();
  }
  return 0;
}
