#pragma once
// One DNS message in the standard wire format, held as plain values: every name
// and record belongs to the message, so neither dropping a message nor refusing
// bytes half-way through can lose memory. Copies are explicit (Clone) so that a
// cached message is never shared by accident.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zv::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeTSIG = 250;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kOpcodeQuery = 0;
inline constexpr uint8_t kOpcodeNotify = 4;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeNotImp = 4;

// Header flag bits (the second 16-bit word of the header, rcode and opcode aside).
inline constexpr uint16_t kFlagQR = 0x8000;
inline constexpr uint16_t kFlagAA = 0x0400;
inline constexpr uint16_t kFlagTC = 0x0200;
inline constexpr uint16_t kFlagRD = 0x0100;
inline constexpr uint16_t kFlagRA = 0x0080;

// Domain names are kept in uncompressed wire form: length-prefixed labels,
// ending with the root's zero byte, letter case as received.
using WireName = std::string;

// The text form of a wire name: labels joined by dots with a final dot ("." for
// the root); dots, spaces, quotes and other special or unprintable bytes inside a
// label are escaped (\. or \DDD), so different names never share a text.
std::string NameText(const WireName& name);
// The wire form of a name in text form; a missing final dot is implied.
Result<WireName> NameFromText(std::string_view text);

struct Question {
  WireName name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
};

struct Record {
  WireName name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  uint32_t ttl = 0;
  // Names inside the data of the types that carry them are stored uncompressed.
  std::vector<uint8_t> rdata;

  bool operator==(const Record&) const = default;
};

// "owner<TAB>ttl<TAB>class<TAB>type<TAB>data" in zone-file form; data of types
// without a text form here is given in the generic form (\# length hex).
std::string RecordText(const Record& rr);
// The reverse of RecordText: "owner [ttl] [class] type data". Data in text form
// for A, AAAA, NS, CNAME, PTR, MX, TXT and SRV; any type, named or TYPEnnn, in
// the generic form. Without a TTL the record gets 3600.
Result<Record> RecordFromText(std::string_view text);

enum class Section { kAnswer, kAuthority, kAdditional };

class Message {
 public:
  Message() = default;
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Parses one message; the error names what is wrong with the bytes.
  static Result<Message> Parse(std::span<const uint8_t> wire);
  // A message with the given header and empty sections.
  static Message New(uint16_t id, uint16_t flags, uint8_t opcode = kOpcodeQuery,
                     uint8_t rcode = kRcodeNoError);
  // A recursive query for name (text form, e.g. "example.com.") of type qtype, class IN.
  static Result<Message> NewQuery(std::string_view name, uint16_t qtype, uint16_t id);
  // A response to query: a copy of it with the response bit and RA set, rcode given.
  static Message ReplyTo(const Message& query, uint8_t rcode = kRcodeNoError);

  // The wire form, names compressed where the standard allows it.
  Result<std::vector<uint8_t>> Pack() const;
  // A deep copy: changing the copy never touches the original.
  Message Clone() const;
  bool Valid() const { return valid_; }

  uint16_t Id() const { return id_; }
  void SetId(uint16_t id) { id_ = id; }
  uint16_t Flags() const { return flags_; }
  bool IsResponse() const { return flags_ & kFlagQR; }
  bool RecursionDesired() const { return flags_ & kFlagRD; }
  uint8_t Opcode() const { return opcode_; }
  uint8_t Rcode() const { return rcode_; }
  void SetRcode(uint8_t rcode) { rcode_ = rcode & 0x0f; }

  const std::vector<Question>& Questions() const { return questions_; }
  std::size_t QuestionCount() const { return questions_.size(); }
  // The question's name in text form as received (final dot and letter case kept).
  std::string QuestionName(std::size_t i = 0) const;
  uint16_t QuestionType(std::size_t i = 0) const;
  // Each checks that names and data are well formed first.
  Result<void> AddQuestion(Question q);

  const std::vector<Record>& Records(Section s) const;
  Result<void> AddRecord(Section s, Record rr);

  std::size_t AnswerCount() const { return answers_.size(); }
  std::vector<uint32_t> AnswerTtls() const;
  // The answer records in text form (for tests and logs).
  std::vector<std::string> AnswerTexts() const;
  // Appends one record, given in text form (see RecordFromText), to the answer section.
  Result<void> AddAnswer(std::string_view rr);

 private:
  bool valid_ = false;
  uint16_t id_ = 0;
  uint16_t flags_ = 0;  // QR, AA, TC, RD, RA, Z, AD, CD as on the wire
  uint8_t opcode_ = 0;
  uint8_t rcode_ = 0;
  std::vector<Question> questions_;
  std::vector<Record> answers_, authority_, additional_;
};

}  // namespace zv::dns
