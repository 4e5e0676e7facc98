/*
 * Dials a server, trades one request and one reply with it, and hands back a session whose traffic
 * can be counted. The request carries the token with a fresh key and IV under rsaKey; the reply,
 * decrypted with that key and IV, carries a result code and the session's settings. After that the
 * read and write methods pass calls on to Conn, which is set before the session is returned.
 */
#include "ksocks/session.h"

#include <openssl/rand.h>

#include "log/log.h"
#include "util/bytes.h"
#include "util/net_conn.h"

namespace zv::ksocks {

namespace {

Error SessionError(int code, std::string msg) { return Error{std::move(msg), Errc::kSession, code}; }

Result<Key16> RandomKey() {
  Key16 k;
  if (RAND_bytes(k.data(), int(k.size())) != 1) return Err("crypto/rand: random source failed");
  return k;
}

}  // namespace

Task<Result<std::size_t>> KelvraSession::Read(std::span<uint8_t> buf) {
  auto n = co_await Conn->Read(buf);
  // A failed read adds nothing, and neither does a session whose DataIn is still null. Relaxed
  // order is enough for a running total that publishes no other data.
  if (n && DataIn) DataIn->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

Task<Result<std::size_t>> KelvraSession::Write(std::span<const uint8_t> data) {
  auto n = co_await Conn->Write(data);
  if (n && DataOut) DataOut->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

Task<Result<std::size_t>> KelvraSession::ReadBatch(std::span<uint8_t> buf) {
  auto n = co_await Conn->ReadBatch(buf);
  if (n && DataIn) DataIn->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

Task<Result<std::size_t>> KelvraSession::WriteMessages(std::span<const std::span<const uint8_t>> msgs) {
  auto n = co_await Conn->WriteMessages(msgs);
  if (n && DataOut) DataOut->fetch_add(*n, std::memory_order_relaxed);
  co_return n;
}

void setKeepAlive(const ConnPtr& conn) {
  if (auto tcp = std::dynamic_pointer_cast<TcpConn>(conn)) tcp->SetKeepAlive(tcpKeepAlivePeriod);
}

// The reference parameters and rsaKey are borrowed for the whole coroutine, so the caller must
// keep them alive until it finishes. Once dialing has succeeded, each error return closes conn
// first.
Task<Result<std::shared_ptr<KelvraSession>>> NewKelvraSession(const DialFunc& dialer, const CancelToken& context,
                                                              const std::string& addr, const std::string& token,
                                                              uint8_t force_update, EVP_PKEY* rsaKey) {
  auto dialed = co_await dialer("tcp", addr, context);
  if (!dialed) {
    log::Info("NewKelvraSession DialContext {}: {}", addr, dialed.error().msg);
    co_return Err(SessionError(ErrorUnreachable, dialed.error().msg));
  }
  ConnPtr conn = *dialed;
  setKeepAlive(conn);

  // Cancelling the server while we wait for the reply closes the connection,
  // which fails the blocked read; the registration ends with this handshake.
  auto watcher = context.OnCancel([conn] {
    log::Info("NewKelvraSession context done, stop reading kelvrasession");
    conn->Close();
  });

  // The client picks the key and IV for the server-to-client direction; the reply is the first
  // data that uses them.
  auto key_in = RandomKey();
  auto iv_in = RandomKey();
  if (!key_in || !iv_in) {
    conn->Close();
    co_return Err(key_in ? iv_in.error() : key_in.error());
  }
  RequestPlain req{token, force_update, *key_in, *iv_in};
  auto plain = EncodeRequestPlain(req);
  auto block = RsaEncrypt(rsaKey, plain);
  // Wipes the token and keys from this buffer before the result is checked, so the failure path
  // does it too.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!block) {
    conn->Close();
    log::Info("NewKelvraSession EncryptPKCS1v15: {}", block.error().msg);
    co_return Err(block.error());
  }

  // Three bytes of header: opcode, then block length, low byte first. A 256-byte block gives 01 00
  // 01 and 259 bytes in all.
  std::vector<uint8_t> msg(3 + block->size());
  msg[0] = OP_SessionREQ;
  P16(msg.data() + 1, uint16_t(block->size()));
  std::memcpy(msg.data() + 3, block->data(), block->size());
  if (auto w = co_await conn->Write(msg); !w) {
    log::Info("NewKelvraSession conn.Write: {}", w.error().msg);
    conn->Close();
    co_return Err(w.error());
  }

  // The whole reply must come in this one read.
  std::vector<uint8_t> reply(1024);
  auto n = co_await conn->Read(reply);
  if (!n) {
    conn->Close();
    log::Info("NewKelvraSession conn.Read {}: {}", addr, n.error().msg);
    co_return Err(n.error());
  }
  std::size_t got = *n;
  // The first two bytes count what follows them: a read of 50 bytes must announce 48. Surplus
  // bytes are refused just like missing ones.
  std::size_t announced = got >= 2 ? U16(reply.data()) : 0;
  if (got < 2 || announced != got - 2) {
    conn->Close();
    log::Info("invalid response: {} {}", announced, got);
    co_return Err("invalid response");
  }

  // This same state object later goes to the AESConn, so decryption of the session's data carries
  // on from where the reply left it.
  auto decryptor = std::make_unique<aesconn::CbcState>(aesconn::CbcState::Mode::kDecrypt, key_in->data(), iv_in->data());
  std::vector<uint8_t> out(1024);
  auto plen = aesconn::Decrypt(*decryptor, out.data(), std::span(reply).subspan(2, got - 2));
  if (!plen) {
    conn->Close();
    log::Info("NewKelvraSession Decrypt: {}", plen.error().msg);
    co_return Err(plen.error());
  }
  auto rep = DecodeReplyPlain(std::span(out).first(*plen));
  if (!rep) {
    conn->Close();
    co_return Err(rep.error());
  }
  if (rep->code != ErrorNone) {
    log::Info("session setup failed: {}", int(rep->code));
    conn->Close();
    co_return Err(SessionError(rep->code, fmt::format("session setup failed: {}", int(rep->code))));
  }

  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<KelvraSession>();
  s->MaxStream = rep->max_stream;
  s->ConnTimeout = rep->conn_timeout;
  asio::ip::address_v4::bytes_type v4{rep->dns[0], rep->dns[1], rep->dns[2], rep->dns[3]};
  s->DNS = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4(v4));
  s->Conn = std::make_shared<aesconn::AESConn>(ex, conn);
  const Key16 zero{};
  // Both directions are switched to encryption together or not at all: when this test fails, the
  // decryptor that read the reply is dropped as well.
  if (rep->aes_key_out != zero) {
    auto encryptor = std::make_unique<aesconn::CbcState>(aesconn::CbcState::Mode::kEncrypt, rep->aes_key_out.data(),
                                                         rep->aes_iv_out.data());
    s->Conn->SetEncryptor(std::move(decryptor), std::move(encryptor));
  }
  co_return s;
}

}  // namespace zv::ksocks
