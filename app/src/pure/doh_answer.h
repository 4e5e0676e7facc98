#pragma once
// Reads a DNS-over-HTTP JSON reply ({"Status":0,"Answer":[{"type":1,"data":"..."}]}).

#include <expected>
#include <string>
#include <vector>

namespace zv::pure {

struct DohAnswer {
  // The "data" texts of every answer of the requested type, in reply order.
  std::vector<std::string> records;
  // One dumped element per answer, for the lookup's log lines.
  std::vector<std::string> answers;
  // The reply's "Status"; nonzero means the resolver found nothing.
  long long status = 0;
};

// Fails with a short text when the body is not JSON or a member has an
// unexpected type.
std::expected<DohAnswer, std::string> parseDohAnswer(const std::string& body, int type);

// A TXT record text with one pair of enclosing double quotes loses them.
std::string stripTxtQuotes(const std::string& text);

}  // namespace zv::pure
