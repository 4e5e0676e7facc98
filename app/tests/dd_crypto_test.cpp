#include "pure/dd_crypto.h"

#include <gtest/gtest.h>

#include <set>

using namespace zv::pure;

namespace {
const std::string kKey = "0123456789abcdef";
const std::string kSalt = "zv-salt-9";
}  // namespace

// Byte examples computed independently with the openssl command line:
//   printf 'device-1zv-salt-9' | openssl md5
TEST(DdCrypto, Md5AppendsTheSalt) {
  EXPECT_EQ(generateMd5("", ""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(generateMd5("abc", ""), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(generateMd5("ab", "c"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(generateMd5("device-1", kSalt), "ff3e53edf4ee29e55dd6f43b5e5864f7");
}

// The expected values come from the openssl command line run in the decrypt
// direction on the padded text:
//   printf '<text><padding>' | openssl enc -d -aes-128-cbc -nopad -K <hex key> -iv <hex key> |
//   base64
TEST(DdCrypto, EncryptAesMatchesOpensslDecryptDirection) {
  EXPECT_EQ(encryptAES("hello", kKey), "TxVbTErLBYqns13HMCnXJA==");
  EXPECT_EQ(encryptAES("0123456789abcdef", kKey), "dWgxwo0BpfX5w3fyjkU+kXoy+PJHnzmbusFn+g4iHVU=");
}

TEST(DdCrypto, PaddingLengthsAndInverse) {
  // 98 bytes become 112 and 152 Base64 characters, as the dd credential.
  std::string plain(98, 'a');
  std::string dd = encryptAES(plain, kKey);
  EXPECT_EQ(dd.size(), 152u);
  EXPECT_EQ(decryptAESCredential(dd, kKey), plain);
  // A multiple of 16 gets a whole block of padding (16 bytes, count 16).
  EXPECT_EQ(encryptAES(std::string(16, 'x'), kKey).size(), 44u);
  EXPECT_EQ(decryptAESCredential(encryptAES("", kKey), kKey), "");
  EXPECT_EQ(encryptAES("x", "short"), "");
  EXPECT_EQ(decryptAESCredential("not base64!", kKey), "");
}

TEST(DdCrypto, RandomStringAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = getRandomString();
    ASSERT_EQ(s.size(), 16u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
}
