#pragma once
// One DNS message in the standard wire format, owned and freed by this object.
// Copies are explicit (Clone) so that a cached message is never shared by accident.
// ldns defines its own true/false macros unless the standard ones were seen first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zv::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;

class Message {
 public:
  Message() = default;
  explicit Message(ldns_pkt* owned) : pkt_(owned) {}
  Message(Message&& o) noexcept : pkt_(o.pkt_) { o.pkt_ = nullptr; }
  Message& operator=(Message&& o) noexcept;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message();

  // Parses one message; the error names what is wrong with the bytes.
  static Result<Message> Parse(std::span<const uint8_t> wire);
  // A recursive query for name (text form, e.g. "example.com.") of type qtype, class IN.
  static Result<Message> NewQuery(std::string_view name, uint16_t qtype, uint16_t id);
  // A response to query: its header and question, the response bit set, rcode given.
  static Message ReplyTo(const Message& query, uint8_t rcode = 0);

  Result<std::vector<uint8_t>> Pack() const;
  // A deep copy: changing the copy never touches the original.
  Message Clone() const;
  bool Valid() const { return pkt_ != nullptr; }

  uint16_t Id() const;
  void SetId(uint16_t id);
  uint8_t Rcode() const;
  std::size_t QuestionCount() const;
  // The question's name in text form as received (final dot and letter case kept).
  std::string QuestionName(std::size_t i = 0) const;
  uint16_t QuestionType(std::size_t i = 0) const;
  std::size_t AnswerCount() const;
  std::vector<uint32_t> AnswerTtls() const;
  // The answer records in text form (for tests and logs).
  std::vector<std::string> AnswerTexts() const;
  // Appends one record, given in zone-file text form, to the answer section.
  Result<void> AddAnswer(std::string_view rr);

  ldns_pkt* Raw() const { return pkt_; }

 private:
  ldns_pkt* pkt_ = nullptr;
};

}  // namespace zv::dns
