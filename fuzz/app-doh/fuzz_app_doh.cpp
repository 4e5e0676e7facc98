// Any bytes as a resolver's reply body, asked for addresses and for text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pure/doh_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  for (int type : {1, 16}) {
    auto r = zv::pure::parseDohAnswer(body, type);
    if (!r) continue;
    if (r->records.size() > r->answers.size()) std::abort();
    for (const auto& t : r->records) {
      std::string s = zv::pure::stripTxtQuotes(t);
      if (s.size() > t.size()) std::abort();
    }
  }
  return 0;
}
