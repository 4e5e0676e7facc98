#pragma once
// The session handshake's two messages as pure codecs, shared by the client
// and by the test relay.
//
// Request (client -> server, one write): 01, u16 LE block length, RSA block.
// RSA plaintext: u16 LE token length T, token, force_update, aes_key_in[16], aes_iv_in[16].
// Reply: one AES frame whose plaintext is 02, u16 LE (length - 3), code,
// aes_key_out[16], aes_iv_out[16], u16 LE D, D bytes of DNS address,
// u16 LE max streams, u16 LE conn_timeout.
#include <openssl/evp.h>

#include <array>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace zv::ksocks {

enum Opcode : uint8_t {
  OP_SessionREQ = 1,
  OP_SessionRSP = 2,
  OP_PING = 3,
  OP_PONG = 4,
  OP_ConfigREQ = 5,
  OP_ConfigRSP = 6,
  OP_SessionYAMUXREQ = 7,
  OP_SessionYAMUXRSP = 8,
};

enum SessionCode : int {
  ErrorNone = 0,
  ErrorTrafficExceeded = 1,
  ErrorTooManyDevice = 3,
  ErrorUserDisabled = 4,
  ErrorUnreachable = 5,
};

using Key16 = std::array<uint8_t, 16>;

struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// Decodes a PEM public key block (SubjectPublicKeyInfo) and checks it is RSA.
Result<PKey> ParseRsaPublicKey(std::string_view pem);
// Decodes a PEM private RSA key (PKCS #1 or PKCS #8).
Result<PKey> ParseRsaPrivateKey(std::string_view pem);

// The key built into this program (the deployment's remote servers' public key).
std::string_view RawRsaPubKey();

struct RequestPlain {
  std::string token;
  uint8_t force_update = 0;
  Key16 aes_key_in{};
  Key16 aes_iv_in{};
};

std::vector<uint8_t> EncodeRequestPlain(const RequestPlain& r);
Result<RequestPlain> DecodeRequestPlain(std::span<const uint8_t> b);

// RSA PKCS #1 v1.5 with padding from the system's secure random source.
Result<std::vector<uint8_t>> RsaEncrypt(EVP_PKEY* pub, std::span<const uint8_t> plain);
Result<std::vector<uint8_t>> RsaDecrypt(EVP_PKEY* priv, std::span<const uint8_t> block);

struct ReplyPlain {
  uint8_t code = 0;
  Key16 aes_key_out{};
  Key16 aes_iv_out{};
  std::vector<uint8_t> dns;  // at least 4 bytes: an IPv4 address
  uint16_t max_stream = 0;
  uint16_t conn_timeout = 0;
};

inline constexpr std::size_t kMaxDnsLen = 982;  // keeps every field within 1024 bytes

std::vector<uint8_t> EncodeReplyPlain(const ReplyPlain& r);
// Checks the opcode and pkt_len, then the code; a refusal needs nothing past
// the code. A success must hold every field. Failures give "invalid response".
Result<ReplyPlain> DecodeReplyPlain(std::span<const uint8_t> b);

}  // namespace zv::ksocks
