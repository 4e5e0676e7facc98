/*
 * Converts the handshake's plaintexts to and from bytes, and wraps the OpenSSL calls for reading
 * RSA keys and for encrypting and decrypting one block. A request goes through EncodeRequestPlain
 * and then RsaEncrypt, and the receiver undoes this with RsaDecrypt and DecodeRequestPlain. The
 * reply codecs handle plaintext only; its AES framing happens elsewhere. Failures come back as
 * Result errors, with OpenSSL's reason added where its error queue holds one.
 */
#include "ksocks/handshake.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>

#include "ksocks/rsa_pubkey.h"
#include "util/bytes.h"

namespace zv::ksocks {

namespace {

// Reports the oldest queued error and drops the rest, so that leftovers cannot be blamed for a
// later failure on this thread.
std::string OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

std::string_view RawRsaPubKey() { return kBuiltinRsaPubKey; }

Result<PKey> ParseRsaPublicKey(std::string_view pem) {
  // Only the first PEM block counts; anything that is not one is "no block".
  auto begin = pem.find("-----BEGIN ");
  if (begin == std::string_view::npos || pem.find("-----END ", begin) == std::string_view::npos)
    return Err("invalid public key in decode");
  // The BIO reads the caller's memory without copying it, so pem must stay valid until parsing
  // ends. The explicit size is needed because a string_view need not end in a zero byte.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Err(OpenSslError("x509: failed to parse public key"));
  // The PEM reader accepts other key types too, such as EC, while the encryption below sets RSA
  // padding.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return Err("invalid public key to rsaPublicKey");
  return key;
}

Result<PKey> ParseRsaPrivateKey(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Err(OpenSslError("failed to parse private key"));
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return Err("private key is not RSA");
  return key;
}

std::vector<uint8_t> EncodeRequestPlain(const RequestPlain& r) {
  // A 5-byte token gives 40 bytes: length at 0, token at 2, force_update at 7, key at 8 and IV at
  // 24.
  std::vector<uint8_t> b(2 + r.token.size() + 1 + 32);
  P16(b.data(), uint16_t(r.token.size()));
  std::memcpy(b.data() + 2, r.token.data(), r.token.size());
  std::size_t o = 2 + r.token.size();
  b[o] = r.force_update;
  std::memcpy(b.data() + o + 1, r.aes_key_in.data(), 16);
  std::memcpy(b.data() + o + 17, r.aes_iv_in.data(), 16);
  return b;
}

Result<RequestPlain> DecodeRequestPlain(std::span<const uint8_t> b) {
  if (b.size() < 2) return Err("invalid request");
  std::size_t t = U16(b.data());
  // The 33 bytes are the flag, key and IV. Demanding the exact size keeps every read below in
  // range and refuses trailing bytes; an empty token passes with 35 bytes.
  if (b.size() != 2 + t + 33) return Err("invalid request");
  RequestPlain r;
  r.token.assign(reinterpret_cast<const char*>(b.data() + 2), t);
  r.force_update = b[2 + t];
  std::memcpy(r.aes_key_in.data(), b.data() + 3 + t, 16);
  std::memcpy(r.aes_iv_in.data(), b.data() + 19 + t, 16);
  return r;
}

Result<std::vector<uint8_t>> RsaEncrypt(EVP_PKEY* pub, std::span<const uint8_t> plain) {
  // PKCS #1 v1.5 needs 11 bytes of padding: refuse longer messages with a clear text.
  if (plain.size() + 11 > std::size_t(EVP_PKEY_get_size(pub))) return Err("message too long for RSA key size");
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pub, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return Err(OpenSslError("rsa encrypt init"));
  std::size_t outlen = 0;
  // A null output buffer only asks for the largest possible size; the second call encrypts and
  // sets outlen to the bytes written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outlen, plain.data(), plain.size()) <= 0)
    return Err(OpenSslError("rsa encrypt"));
  std::vector<uint8_t> out(outlen);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outlen, plain.data(), plain.size()) <= 0)
    return Err(OpenSslError("rsa encrypt"));
  out.resize(outlen);
  return out;
}

Result<std::vector<uint8_t>> RsaDecrypt(EVP_PKEY* priv, std::span<const uint8_t> block) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(priv, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return Err(OpenSslError("rsa decrypt init"));
  std::size_t outlen = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outlen, block.data(), block.size()) <= 0)
    return Err(OpenSslError("rsa decrypt"));
  std::vector<uint8_t> out(outlen);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outlen, block.data(), block.size()) <= 0)
    return Err(OpenSslError("rsa decrypt"));
  // The size query gives an upper bound, and the message is usually shorter. Without this cut,
  // DecodeRequestPlain would refuse the padded-out length.
  out.resize(outlen);
  return out;
}

std::vector<uint8_t> EncodeReplyPlain(const ReplyPlain& r) {
  std::vector<uint8_t> b(42 + r.dns.size());
  b[0] = OP_SessionRSP;
  // The length leaves out the opcode and itself: a 4-byte DNS address makes 46 bytes in all and
  // stores 43.
  P16(b.data() + 1, uint16_t(b.size() - 3));
  b[3] = r.code;
  std::memcpy(b.data() + 4, r.aes_key_out.data(), 16);
  std::memcpy(b.data() + 20, r.aes_iv_out.data(), 16);
  P16(b.data() + 36, uint16_t(r.dns.size()));
  std::memcpy(b.data() + 38, r.dns.data(), r.dns.size());
  std::size_t o = 38 + r.dns.size();
  P16(b.data() + o, r.max_stream);
  P16(b.data() + o + 2, r.conn_timeout);
  return b;
}

Result<ReplyPlain> DecodeReplyPlain(std::span<const uint8_t> b) {
  // The size test runs first, so the reads stay in range and the subtraction cannot wrap.
  if (b.size() < 4 || b[0] != OP_SessionRSP || U16(b.data() + 1) != b.size() - 3) return Err("invalid response");
  ReplyPlain r;
  r.code = b[3];
  // A refusal is a successful Result with zeroed keys and no DNS, so callers must check code
  // before using the other fields.
  if (r.code != ErrorNone) return r;
  if (b.size() < 38) return Err("invalid response");
  std::memcpy(r.aes_key_out.data(), b.data() + 4, 16);
  std::memcpy(r.aes_iv_out.data(), b.data() + 20, 16);
  std::size_t d = U16(b.data() + 36);
  // For d = 4 at least 46 bytes are needed, which covers the two counters read at 42 and 44.
  // Unlike in the request, extra bytes at the end are accepted.
  if (d < 4 || d > kMaxDnsLen || b.size() < 42 + d) return Err("invalid response");
  r.dns.assign(b.begin() + 38, b.begin() + 38 + d);
  r.max_stream = U16(b.data() + 38 + d);
  r.conn_timeout = U16(b.data() + 40 + d);
  return r;
}

}  // namespace zv::ksocks
