/*
 * Turns a text and a key into a Base64 credential and back, and makes salted MD5 digests and
 * random strings. Encrypting pads the text, runs the shared AES helper and encodes the result;
 * decrypting undoes those steps in reverse order. Both report failure as an empty string, and no
 * state is kept between calls.
 */
#include "pure/dd_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

namespace zv::pure {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// decrypt = true runs the block cipher backwards; the credential uses that direction.
bool aesCbc(const std::string& in, const std::string& key, bool decrypt, std::string& out) {
  // Only whole blocks pass, because the cipher's own padding is off and a partial block could not
  // be finished.
  if (key.size() != 16 || in.size() % 16 != 0) return false;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k, decrypt ? 0 : 1) != 1) {
    return false;
  }
  // With padding left on, the decrypt direction would take the last block's end for PKCS#7 padding
  // and fail or cut it, and the encrypt direction would add a block.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  out.assign(in.size() + 16, '\0');
  int n = 0, tail = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return false;
  }
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) return false;
  out.resize(static_cast<size_t>(n + tail));
  return true;
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a terminating zero that it does not count: 16 bytes need 4 * 6 =
  // 24 characters plus that one.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool unbase64(const std::string& text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out.assign(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts each '=' as a zero byte: 24 characters ending in "==" decode to 18
  // bytes, of which 16 are data.
  size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace

std::string generateMd5(const std::string& text, const std::string& salt) {
  std::string input = text + salt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string encryptAES(const std::string& text, const std::string& key) {
  std::string padded = text;
  // A 20-byte text gets 12 bytes, eleven zeros and the value 12; a 16-byte text gets a whole
  // block, so there is always a count byte to read back.
  size_t add = 16 - (text.size() % 16);
  padded.append(add - 1, '\0');
  padded.push_back(static_cast<char>(add));
  std::string out;
  if (!aesCbc(padded, key, /*decrypt=*/true, out)) return std::string();
  return base64(out);
}

std::string decryptAESCredential(const std::string& text, const std::string& key) {
  std::string raw, plain;
  if (!unbase64(text, raw) || !aesCbc(raw, key, /*decrypt=*/false, plain) || plain.empty()) {
    return std::string();
  }
  size_t add = static_cast<unsigned char>(plain.back());
  // A wrong key mostly shows up here as a count out of range; the zeros before the count byte are
  // not checked.
  if (add < 1 || add > 16 || add > plain.size()) return std::string();
  plain.resize(plain.size() - add);
  return plain;
}

std::string getRandomString() {
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (out.size() < 16) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) continue;
    // 62 * 4 = 248: bytes at or above it are drawn again so every character is equally likely.
    if (b >= 248) continue;
    // The highest byte kept, 247, gives index 61, the last character.
    out.push_back(alphabet[b % 62]);
  }
  return out;
}

}  // namespace zv::pure
