/*
 * Looks up a key, checks its JSON type and returns either the value or an error text naming the
 * key. The integer readers share one conversion, so required and optional fields follow the same
 * range rules. Objects and arrays come back as pointers into the caller's JSON, not as copies.
 */
#include "model/json_read.h"

#include <cmath>
#include <limits>

namespace zv::model {
namespace {

// Builds texts such as: key "rank": missing.
std::unexpected<ReadError> fail(const char* key, const char* why) {
  return std::unexpected(ReadError{std::string("key \"") + key + "\": " + why});
}

Read<int64_t> numberToInt(const Json& v, const char* key) {
  if (v.is_number_integer()) {
    // Unsigned values are checked first, because one above 2^63 - 1 would turn negative in the
    // conversion: 9223372036854775808 is refused here.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(key, "integer out of range");
    }
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    // 2.9 becomes 2 and -2.9 becomes -2. The range test must come before the cast, which is
    // undefined for a value int64_t cannot hold.
    double d = std::trunc(v.get<double>());
    // The range test also refuses NaN; 2^63 itself is out of range.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return fail(key, "number out of range");
    }
    return static_cast<int64_t>(d);
  }
  return fail(key, "expected a number");
}

}  // namespace

Read<int64_t> readInt(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(key, "missing");
  return numberToInt(*it, key);
}

Read<int64_t> readOptionalInt(const Json& obj, const char* key, int64_t fallback) {
  auto it = obj.find(key);
  // Only absence and null give the fallback; a value of another type, such as "5" in quotes, still
  // fails.
  if (it == obj.end() || it->is_null()) return fallback;
  return numberToInt(*it, key);
}

Read<std::string> readString(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(key, "missing");
  if (!it->is_string()) return fail(key, "expected a string");
  return it->get<std::string>();
}

Read<bool> readBool(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(key, "missing");
  if (!it->is_boolean()) return fail(key, "expected a boolean");
  return it->get<bool>();
}

// The pointer stays valid only while `obj` lives and is not modified; the same holds for
// readArray().
Read<const Json*> readObject(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(key, "missing");
  if (!it->is_object()) return fail(key, "expected an object");
  return &*it;
}

Read<const Json*> readArray(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(key, "missing");
  if (!it->is_array()) return fail(key, "expected an array");
  return &*it;
}

// Returns the address of its argument, so a temporary must not be passed if the result is used
// afterwards. `what` names the record in the error, since there is no key here.
Read<const Json*> requireObject(const Json& value, const char* what) {
  if (!value.is_object())
    return std::unexpected(ReadError{std::string(what) + ": expected an object"});
  return &value;
}

}  // namespace zv::model
