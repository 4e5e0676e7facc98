// Messages from outside are parsed over and over for as long as the core runs:
// crafted ones must not leave memory behind. The heap in use after 100,000
// rounds over every kept fuzz seed is what it was after a warm-up.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dns/message.h"

namespace zv::dns {
namespace {

std::vector<std::vector<uint8_t>> Seeds() {
  const char* src = std::getenv("ZV_SOURCE_DIR");
  EXPECT_NE(src, nullptr) << "ZV_SOURCE_DIR names the source tree";
  std::vector<std::vector<uint8_t>> out;
  if (!src) return out;
  for (auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(src) / "fuzz/dns-message/seeds")) {
    std::ifstream f(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return out;
}

TEST(MessageHeap, CraftedInputsLeaveNothingBehind) {
  auto inputs = Seeds();
  ASSERT_GE(inputs.size(), 2u);
  std::size_t parsed = 0;
  auto round = [&] {
    for (const auto& in : inputs) {
      auto m = Message::Parse(in);
      if (!m) continue;
      ++parsed;
      auto c = m->Clone();
      (void)c.Pack();
      (void)m->AnswerTexts();
    }
  };
  for (int i = 0; i < 1000; ++i) round();
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 100000; ++i) round();
  const std::size_t after = mallinfo2().uordblks;
  // A few bytes per message lost would be megabytes here; allow allocator noise only.
  EXPECT_GT(parsed, 0u);  // well-formed seeds too, so kept records are freed as well
  EXPECT_LT(after, before + 64 * 1024) << "heap grew from " << before << " to " << after
                                       << " bytes (" << parsed << " messages parsed)";
}

}  // namespace
}  // namespace zv::dns
