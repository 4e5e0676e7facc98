#pragma once
// Strict field readers shared by the backend records: a required key that is
// missing or of another JSON type fails the whole read.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace zv::model {

using Json = nlohmann::ordered_json;

struct ReadError {
  std::string message;
};

template <typename T>
using Read = std::expected<T, ReadError>;

// An integer field: any JSON number, truncated toward zero; a string is refused.
Read<int64_t> readInt(const Json& obj, const char* key);
// Optional integer: absent or null gives `fallback`.
Read<int64_t> readOptionalInt(const Json& obj, const char* key, int64_t fallback);
Read<std::string> readString(const Json& obj, const char* key);
Read<bool> readBool(const Json& obj, const char* key);
Read<const Json*> readObject(const Json& obj, const char* key);
Read<const Json*> readArray(const Json& obj, const char* key);
Read<const Json*> requireObject(const Json& value, const char* what);

}  // namespace zv::model
