/*
 * Checks the device credential that registration receives as dd. checkCredential() has
 * credentialPlain() turn the base64 text into plain text, then compares its fixed layout and its
 * digest, which md5Hex() computes. Malformed input gives an empty plain text, which then fails the
 * length test.
 */
#include "credential.h"

#include <openssl/evp.h>

#include <memory>

namespace zv::testbed {

std::string md5Hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

std::string credentialPlain(const std::string& dd, const std::string& key) {
  if (key.size() != 16 || dd.empty() || dd.size() % 4 != 0) return {};
  std::string raw(dd.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(dd.data()),
                          static_cast<int>(dd.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock() counts padding as zero bytes: 152 characters ending in == decode to 114, and
  // taking off 2 leaves 112, seven AES blocks.
  size_t pad = (dd.back() == '=') + (dd.size() > 1 && dd[dd.size() - 2] == '=');
  raw.resize(static_cast<size_t>(n) - pad);
  if (raw.empty() || raw.size() % 16) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  // The key doubles as the IV. The plain text comes out of the encrypt direction, so dd has to be
  // made with the decrypt operation.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string plain(raw.size() + 16, '\0');
  int len = 0, tail = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                    reinterpret_cast<const unsigned char*>(raw.data()),
                    static_cast<int>(raw.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail);
  plain.resize(static_cast<size_t>(len + tail));
  // The last byte gives the padding length and the padding before it must be zero: 112 bytes
  // ending in 14 need 13 zeros there and leave 98.
  size_t count = static_cast<unsigned char>(plain.back());
  if (count < 1 || count > 16) return {};
  for (size_t i = plain.size() - count; i + 1 < plain.size(); ++i) {
    if (plain[i] != '\0') return {};
  }
  plain.resize(plain.size() - count);
  return plain;
}

bool checkCredential(const std::string& dd, const std::string& key, const std::string& salt) {
  std::string plain = credentialPlain(dd, key);
  // 98 is 32 + 1 + 32 + 1 + 32: the same text twice, then the digest, joined by dashes.
  if (plain.size() != 98) return false;
  std::string s = plain.substr(0, 32);
  if (plain[32] != '-' || plain.substr(33, 32) != s || plain[65] != '-') return false;
  return plain.substr(66) == md5Hex(s + s + salt);
}

}  // namespace zv::testbed
