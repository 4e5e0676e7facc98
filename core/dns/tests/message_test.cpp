#include "dns/message.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::dns {
namespace {

TEST(Message, QueryRoundTripKeepsNameCaseTypeAndId) {
  auto q = Message::NewQuery("WwW.Example.COM.", kTypeAAAA, 0xbeef);
  ASSERT_TRUE(q) << q.error().msg;
  auto wire = q->Pack();
  ASSERT_TRUE(wire) << wire.error().msg;
  ASSERT_GE(wire->size(), 12u);
  EXPECT_EQ((*wire)[0], 0xbe);  // the identifier leads the header, big-endian
  EXPECT_EQ((*wire)[1], 0xef);
  auto back = Message::Parse(*wire);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->Id(), 0xbeef);
  ASSERT_EQ(back->QuestionCount(), 1u);
  EXPECT_EQ(back->QuestionName(), "WwW.Example.COM.");
  EXPECT_EQ(back->QuestionType(), kTypeAAAA);
  EXPECT_EQ(back->AnswerCount(), 0u);
}

TEST(Message, ReplyCarriesAnswersAndRcode) {
  auto q = Message::NewQuery("example.com.", kTypeA, 7);
  ASSERT_TRUE(q);
  auto r = Message::ReplyTo(*q, 3);
  ASSERT_TRUE(r.AddAnswer("example.com. 30 IN A 1.2.3.4"));
  ASSERT_TRUE(r.AddAnswer("example.com. 7200 IN A 5.6.7.8"));
  EXPECT_FALSE(r.AddAnswer("this is not a record"));
  auto back = Message::Parse(*r.Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Id(), 7);
  EXPECT_EQ(back->Rcode(), 3);
  EXPECT_EQ(back->AnswerTtls(), (std::vector<uint32_t>{30, 7200}));
  ASSERT_EQ(back->AnswerTexts().size(), 2u);
  EXPECT_NE(back->AnswerTexts()[1].find("5.6.7.8"), std::string::npos);
}

TEST(Message, CloneIsIndependent) {
  auto q = Message::NewQuery("example.com.", kTypeA, 1);
  ASSERT_TRUE(q);
  auto c = q->Clone();
  c.SetId(2);
  ASSERT_TRUE(c.AddAnswer("example.com. 5 IN A 9.9.9.9"));
  EXPECT_EQ(q->Id(), 1);
  EXPECT_EQ(q->AnswerCount(), 0u);
  EXPECT_EQ(c.Id(), 2);
  EXPECT_EQ(c.AnswerCount(), 1u);
}

TEST(Message, BadBytesAreRefused) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},
      {0x12, 0x34, 0x01},                    // shorter than a header
      {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},  // one question counted, none present
      {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1},  // name pointing at itself
      {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 63, 'a'},               // label cut short
      // Two TSIG records in the additional section: a signed message has one, last.
      {0x0a, 0, 0,   0, 0, 0, 0, 0, 0, 0, 0, 2,  //
       0,    0, 250, 0, 0, 0, 0, 0, 0, 0, 0,     // root, TSIG, class 0, TTL 0, no data
       0,    0, 250, 0, 0, 0, 0, 0, 0, 0, 0},
      // The same with more records counted than present.
      {0x0a, 0, 0,   0, 0, 0, 0, 0, 0, 0, 0, 9,  //
       0,    0, 250, 0, 0, 0, 0, 0, 0, 0, 0,     //
       0,    0, 250, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (auto& c : cases) {
    auto m = Message::Parse(c);
    EXPECT_FALSE(m) << "accepted " << c.size() << " bytes";
    if (!m) {
      EXPECT_EQ(m.error().msg.rfind("dns: ", 0), 0u) << m.error().msg;
    }
  }
  Message empty;
  EXPECT_FALSE(empty.Pack());
  EXPECT_FALSE(empty.AddAnswer("example.com. 5 IN A 9.9.9.9"));
  EXPECT_EQ(empty.QuestionCount(), 0u);
  EXPECT_EQ(empty.QuestionName(), "");
}

}  // namespace
}  // namespace zv::dns

namespace zv::dns {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0x8180) {
  return {0x12,        0x34, uint8_t(flags >> 8), uint8_t(flags), 0, uint8_t(qd), 0, uint8_t(an), 0,
          uint8_t(ns), 0,    uint8_t(ar)};
}

// "www.example.com." asked for A, as every message below starts (the name sits at offset 12).
const Bytes kQuestion = {3,   'w', 'w', 'w', 7,   'e', 'x', 'a', 'm', 'p', 'l',
                         'e', 3,   'c', 'o', 'm', 0,   0,   1,   0,   1};
// Pointers to "www.example.com." (12) and "example.com." (16).
const Bytes kPtrWww = {0xc0, 12}, kPtrExample = {0xc0, 16};

Bytes Rr(Bytes owner, uint16_t type, uint32_t ttl, Bytes data) {
  return Cat({owner,
              {uint8_t(type >> 8), uint8_t(type), 0, 1, uint8_t(ttl >> 24), uint8_t(ttl >> 16),
               uint8_t(ttl >> 8), uint8_t(ttl), uint8_t(data.size() >> 8), uint8_t(data.size())},
              data});
}

TEST(MessageWire, ParsesCompressedAnswersAndWritesThemBackCompressed) {
  // A CNAME whose target points into the question, then an A and an MX record
  // whose data names point at names inside earlier record data.
  const Bytes wire = Cat({Header(1, 4), kQuestion,
                          Rr(kPtrWww, kTypeCNAME, 300, Cat({{4, 'e', 'd', 'g', 'e'}, kPtrExample})),
                          Rr({0xc0, 45}, kTypeA, 20, {192, 0, 2, 1}),
                          Rr(kPtrExample, kTypeMX, 3600, Cat({{0, 10}, {0xc0, 45}})),
                          Rr(kPtrExample, kTypeAAAA, 0x7fffffff,
                             {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})});
  auto m = Message::Parse(wire);
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_TRUE(m->IsResponse());
  EXPECT_TRUE(m->RecursionDesired());
  EXPECT_EQ(m->QuestionName(), "www.example.com.");
  EXPECT_EQ(m->AnswerTtls(), (std::vector<uint32_t>{300, 20, 3600, 0x7fffffff}));
  EXPECT_EQ(m->AnswerTexts(), (std::vector<std::string>{
                                  "www.example.com.\t300\tIN\tCNAME\tedge.example.com.",
                                  "edge.example.com.\t20\tIN\tA\t192.0.2.1",
                                  "example.com.\t3600\tIN\tMX\t10 edge.example.com.",
                                  "example.com.\t2147483647\tIN\tAAAA\t2001:db8::1",
                              }));
  // Written again, the names point back just as they came in: the same bytes.
  auto packed = m->Pack();
  ASSERT_TRUE(packed) << packed.error().msg;
  EXPECT_EQ(*packed, wire);
  auto again = Message::Parse(*packed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Records(Section::kAnswer), m->Records(Section::kAnswer));
}

TEST(MessageWire, KeepsEveryRecordAndTheHeaderAsReceived) {
  // An EDNS record and one TSIG record in the additional section, an SOA in the
  // authority section, opcode 0, AD and CD bits, rcode NXDOMAIN.
  const Bytes soa = Cat(
      {{2, 'n', 's'}, kPtrExample, {4, 'h', 'o', 's', 't'}, kPtrExample, Bytes{0, 0, 0, 1, 0, 0, 0,
                                                                               2, 0, 0, 0, 3, 0, 0,
                                                                               0, 4, 0, 0, 0, 5}});
  const Bytes opt = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  const Bytes wire = Cat({Header(1, 0, 1, 2, 0x81b3), kQuestion, Rr(kPtrExample, kTypeSOA, 60, soa),
                          opt, Rr({0}, kTypeTSIG, 0, {1, 2, 3})});
  auto m = Message::Parse(wire);
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->Rcode(), kRcodeNXDomain);
  EXPECT_EQ(m->Flags() & 0x30, 0x30);  // AD, CD
  ASSERT_EQ(m->Records(Section::kAuthority).size(), 1u);
  ASSERT_EQ(m->Records(Section::kAdditional).size(), 2u);
  EXPECT_EQ(m->Records(Section::kAdditional)[0].type, kTypeOPT);
  EXPECT_EQ(m->Records(Section::kAdditional)[0].klass, 0x1000);  // the sender's UDP size
  EXPECT_EQ(RecordText(m->Records(Section::kAdditional)[1]), ".\t0\tIN\tTSIG\t\\# 3 010203");
  auto packed = m->Pack();
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, wire);

  // The reply keeps the question and every section, sets QR and RA, and only the rcode changes.
  auto q = Message::Parse(Cat({Header(1, 0, 0, 0, 0x0100), kQuestion}));
  ASSERT_TRUE(q);
  auto r = Message::ReplyTo(*q, kRcodeServFail);
  EXPECT_EQ(r.Flags(), kFlagQR | kFlagRD | kFlagRA);
  EXPECT_EQ(r.Rcode(), kRcodeServFail);
  EXPECT_EQ(r.QuestionName(), "www.example.com.");
}

TEST(MessageWire, MalformedMessagesAreRefusedWithTheReason) {
  Bytes long_name;
  for (int i = 0; i < 5; ++i) long_name = Cat({long_name, {63}, Bytes(63, 'a')});
  // A record whose data holds "r." and then 200 pointers, each to the one before
  // (the first to "r."), then a record whose owner points at the last: every
  // jump lands further back, 201 of them.
  auto pointer = [](std::size_t to) { return Bytes{uint8_t(0xc0 | to >> 8), uint8_t(to)}; };
  Bytes chain = {1, 'r', 0};  // at offset 23
  for (std::size_t i = 0; i < 200; ++i) chain = Cat({chain, pointer(i == 0 ? 23 : 24 + 2 * i)});
  const Bytes pointer_chain = Cat(
      {Header(0, 2), Rr({0}, 99, 0, chain), Rr(pointer(24 + 2 * 200), kTypeA, 0, {1, 2, 3, 4})});
  struct Case {
    const char* name;
    Bytes wire;
    std::string error;
  } cases[] = {
      {"pointer to itself", Cat({Header(1, 0), {0xc0, 12, 0, 1, 0, 1}}), "does not point back"},
      {"pointer forward", Cat({Header(1, 0), {0xc0, 14, 1, 'a', 0, 0, 1, 0, 1}}),
       "does not point back"},
      // "x" then a pointer back to the start of this same name: a loop.
      {"pointer loop", Cat({Header(1, 0), {1, 'x', 0xc0, 12, 0, 1, 0, 1}}), "does not point back"},
      // A later name jumps back to a label whose run ends in a jump to a later place.
      {"loop through an earlier name",
       Cat({Header(2, 0), {1, 'a', 0xc0, 20, 0, 1, 0, 1}, {1, 'b', 0xc0, 12, 0, 1, 0, 1}}),
       "does not point back"},
      {"pointer into the header", Cat({Header(1, 0), {0xc0, 2, 0, 1, 0, 1}}), "into the header"},
      {"too many jumps", pointer_chain, "too many compression pointers"},
      {"extended label type", Cat({Header(1, 0), {0x41, 'a', 0, 0, 1, 0, 1}}), "label type"},
      {"name over 255 bytes", Cat({Header(1, 0), long_name, {0, 0, 1, 0, 1}}), "255"},
      {"question cut short", Cat({Header(1, 0), {0, 0, 1, 0}}), "question cut short"},
      {"record header cut short", Cat({Header(1, 1), kQuestion, kPtrWww, {0, 1, 0, 1, 0}}),
       "record header cut short"},
      {"record data past the end",
       Cat({Header(1, 1), kQuestion, kPtrWww, {0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4}}),
       "runs past the end"},
      {"fewer records than counted",
       Cat({Header(1, 2), kQuestion, Rr(kPtrWww, 1, 1, {1, 2, 3, 4})}), "name runs past the end"},
      {"name in data runs past its record",
       Cat({Header(1, 1), kQuestion, Rr(kPtrWww, kTypeCNAME, 1, {3, 'a', 'b'}), {'c', 0}}),
       "label runs past the end"},
      {"bytes after the name in a CNAME",
       Cat({Header(1, 1), kQuestion, Rr(kPtrWww, kTypeCNAME, 1, Cat({kPtrExample, {7}}))}),
       "wrong length"},
      {"MX without its name", Cat({Header(1, 1), kQuestion, Rr(kPtrWww, kTypeMX, 1, {0, 10})}),
       "name runs past the end"},
      {"SOA numbers short",
       Cat({Header(1, 1), kQuestion,
            Rr(kPtrWww, kTypeSOA, 1, Cat({kPtrWww, kPtrWww, Bytes(19, 0)}))}),
       "wrong length"},
      {"longer than 65535 bytes", Cat({Header(0, 0), Bytes(65536, 0)}), "longer than 65535"},
  };
  for (const auto& c : cases) {
    auto m = Message::Parse(c.wire);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().msg.find(c.error), std::string::npos) << c.name << ": " << m.error().msg;
  }
  // Trailing bytes after the counted records are no reason to refuse a message.
  EXPECT_TRUE(Message::Parse(Cat({Header(1, 0), kQuestion, {0xde, 0xad}})));
}

TEST(MessageText, NamesRoundTripWithEscapes) {
  struct Case {
    Bytes wire;
    std::string text;
  } cases[] = {
      {{0}, "."},
      {{2, 'E', 'x', 0}, "Ex."},
      {{3, 'a', '.', 'b', 0}, "a\\.b."},
      {{4, 'a', ' ', 0, 0xff, 0}, "a\\032\\000\\255."},
      {{5, '\\', '"', ';', '(', ')', 2, '@', '$', 0}, "\\\\\\\"\\;\\(\\).\\@\\$."},
  };
  for (const auto& c : cases) {
    const WireName w(c.wire.begin(), c.wire.end());
    EXPECT_EQ(NameText(w), c.text);
    auto back = NameFromText(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().msg;
    EXPECT_EQ(*back, w) << c.text;
  }
  EXPECT_EQ(*NameFromText("a.b"), *NameFromText("a.b."));  // the final dot is implied
  for (const std::string& bad : std::vector<std::string>{
           "", "a..b", ".a", "a\\", "a\\25", "a\\256", std::string(64, 'x') + ".",
           std::string(127, 'a') + "." + std::string(127, 'b') + ".x"})
    EXPECT_FALSE(NameFromText(bad)) << bad;
  // 63 + 63 + 63 + 61 bytes of labels make a 255-byte name: the largest there is.
  const std::string l63(63, 'x');
  EXPECT_TRUE(NameFromText(l63 + "." + l63 + "." + l63 + "." + std::string(61, 'y')));
  EXPECT_FALSE(NameFromText(l63 + "." + l63 + "." + l63 + "." + std::string(62, 'y')));
}

TEST(MessageText, RecordsRoundTripThroughTheirTextForm) {
  struct Case {
    std::string in, out;
    Bytes data;
  } cases[] = {
      {"a.example. 30 IN A 1.2.3.4", "a.example.\t30\tIN\tA\t1.2.3.4", {1, 2, 3, 4}},
      {"a.example. A 10.0.0.1", "a.example.\t3600\tIN\tA\t10.0.0.1", {10, 0, 0, 1}},
      {"a.example. IN 5 AAAA ::ffff:1.2.3.4", "", {}},  // no dotted tail in AAAA here
      {"a.example. 5 IN AAAA 2001:DB8:0:0:1::",
       "a.example.\t5\tIN\tAAAA\t2001:db8:0:0:1::",
       {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"a.example. 5 IN AAAA ::", "a.example.\t5\tIN\tAAAA\t::", Bytes(16, 0)},
      {"a.example. 5 IN AAAA 1:0:2:0:0:3:0:0",
       "a.example.\t5\tIN\tAAAA\t1:0:2::3:0:0",
       {0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}},
      {"a.example. 5 CNAME B.Example.",
       "a.example.\t5\tIN\tCNAME\tB.Example.",
       {1, 'B', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0}},
      {"a. 5 MX 10 b.", "a.\t5\tIN\tMX\t10 b.", {0, 10, 1, 'b', 0}},
      {"a. 5 SRV 1 2 443 b.", "a.\t5\tIN\tSRV\t1 2 443 b.", {0, 1, 0, 2, 1, 187, 1, 'b', 0}},
      {"a. 5 TXT \"say \\\"hi\\\"\" x\\001",
       "a.\t5\tIN\tTXT\t\"say \\\"hi\\\"\" \"x\\001\"",
       {8, 's', 'a', 'y', ' ', '"', 'h', 'i', '"', 2, 'x', 1}},
      {"a. 5 CH TYPE99 \\# 3 abcdef", "a.\t5\tCH\tTYPE99\t\\# 3 abcdef", {0xab, 0xcd, 0xef}},
      {"a. 5 CLASS7 A \\# 2 0102", "a.\t5\tCLASS7\tA\t\\# 2 0102", {1, 2}},
  };
  for (const auto& c : cases) {
    auto rr = RecordFromText(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(rr) << c.in;
      continue;
    }
    ASSERT_TRUE(rr) << c.in << ": " << rr.error().msg;
    EXPECT_EQ(rr->rdata, c.data) << c.in;
    EXPECT_EQ(RecordText(*rr), c.out);
    auto back = RecordFromText(c.out);
    ASSERT_TRUE(back) << c.out << ": " << back.error().msg;
    EXPECT_EQ(*back, *rr) << c.out;
  }
  struct Bad {
    std::string in, error;
  } bad[] = {
      {"a. 5 IN A 1.2.3", "bad A record data"},
      {"a. 5 IN A 1.2.3.256", "bad A record data"},
      {"a. 5 IN AAAA 1::2::3", "bad AAAA record data"},
      {"a. 5 IN SOA ns. host. 1 2 3 4 5", "no text form for SOA"},
      {"a. 5 IN WHAT 1", "unknown record type WHAT"},
      {"a. 5 IN", "without a type"},
      {"a. 5 TXT \"open", "unbalanced"},
      {"a. 5 CNAME \\# 2 c00c", "bad CNAME record data"},  // a pointer is no stored name
      {"a. 5 TYPE1 \\# 3 0102", "bad A record data"},
      {"a..b. 5 A 1.2.3.4", "bad domain name"},
  };
  for (const auto& c : bad) {
    auto rr = RecordFromText(c.in);
    ASSERT_FALSE(rr) << c.in;
    EXPECT_NE(rr.error().msg.find(c.error), std::string::npos) << c.in << ": " << rr.error().msg;
  }
}

}  // namespace
}  // namespace zv::dns
