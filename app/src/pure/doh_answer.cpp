/*
 * Parses a DNS-over-HTTPS JSON reply without throwing on malformed text. Answer elements are
 * collected twice: as raw JSON in answers, and as the data strings of the wanted type in records.
 */
#include "pure/doh_answer.h"

#include <nlohmann/json.hpp>

namespace zv::pure {

std::expected<DohAnswer, std::string> parseDohAnswer(const std::string& body, int type) {
  using Json = nlohmann::json;
  Json doc = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("reply is not an object"));
  auto status = doc.find("Status");
  if (status == doc.end() || !status->is_number_integer()) {
    return std::unexpected(std::string("\"Status\" is not an integer"));
  }
  DohAnswer out;
  out.status = status->get<long long>();
  // A DNS failure is a valid reply, not a parse error: it returns with its status and no answers.
  if (out.status != 0) return out;
  auto answer = doc.find("Answer");
  if (answer == doc.end() || answer->is_null()) return out;
  if (!answer->is_array()) return std::unexpected(std::string("\"Answer\" is not an array"));
  for (const Json& element : *answer) {
    // Kept before the type check, so a CNAME beside the wanted address still shows up; the replace
    // handler stops invalid UTF-8 from throwing.
    out.answers.push_back(element.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!element.is_object()) return std::unexpected(std::string("answer is not an object"));
    auto t = element.find("type");
    if (t == element.end() || !t->is_number_integer() || t->get<long long>() != type) continue;
    auto data = element.find("data");
    if (data == element.end() || !data->is_string()) {
      return std::unexpected(std::string("answer \"data\" is not a string"));
    }
    out.records.push_back(data->get<std::string>());
  }
  return out;
}

std::string stripTxtQuotes(const std::string& text) {
  if (!text.empty() && text.front() == '"') {
    // A lone quote has no closing partner, and size - 2 would wrap around.
    if (text.size() < 2) return std::string();
    return text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace zv::pure
