#pragma once
// The registration credential's transforms, shared with the backend.

#include <string>

namespace zv::pure {

// MD5 of text followed by the salt, as 32 lower-case hex digits.
std::string generateMd5(const std::string& text, const std::string& salt);

// Pads with zeros and a final count byte (1 to 16 bytes added), runs AES-128-CBC
// in the decrypt direction with IV = key, no further padding, and returns
// standard Base64. An empty string when the key is not 16 bytes.
std::string encryptAES(const std::string& text, const std::string& key);

// The inverse, as the backend computes it: Base64-decodes, runs AES-128-CBC in
// the encrypt direction and removes the count-byte padding. Empty on bad input.
std::string decryptAESCredential(const std::string& base64, const std::string& key);

// 16 characters drawn uniformly from letters of both cases and digits.
std::string getRandomString();

}  // namespace zv::pure
