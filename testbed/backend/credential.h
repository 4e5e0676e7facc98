#pragma once
// The backend's side of the registration credential "dd": it runs the
// client's transform backwards and checks the digest chain.

#include <string>

namespace zv::testbed {

// Base64 -> AES-128-CBC encrypt (key = IV) -> strip the count-byte padding.
std::string credentialPlain(const std::string& dd, const std::string& key);
std::string md5Hex(const std::string& text);
// True when dd decodes to s-s-t with t = md5(s + s + salt).
bool checkCredential(const std::string& dd, const std::string& key, const std::string& salt);

}  // namespace zv::testbed
