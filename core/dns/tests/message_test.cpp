#include "dns/message.h"

#include <gtest/gtest.h>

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
      // Two TSIG records in the additional section (ldns would lose the first).
      {0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,  //
       0, 0, 250, 0, 0, 0, 0, 0, 0, 0, 0,      // root, TSIG, class 0, TTL 0, no data
       0, 0, 250, 0, 0, 0, 0, 0, 0, 0, 0},
      // The same with more records counted than present.
      {0x0a, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9,  //
       0, 0, 250, 0, 0, 0, 0, 0, 0, 0, 0,      //
       0, 0, 250, 0, 0, 0, 0, 0, 0, 0, 0},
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
  EXPECT_EQ(empty.QuestionCount(), 0u);
  EXPECT_EQ(empty.QuestionName(), "");
}

}  // namespace
}  // namespace zv::dns
