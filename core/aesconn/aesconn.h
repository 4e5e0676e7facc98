#pragma once
// A byte stream of length-prefixed frames over one connection, each payload
// AES-128-CBC encrypted with one running CBC chain per direction:
//   u16 LE length L (<= 4096), then L bytes (ciphertext, a multiple of 16; or
//   the plain bytes while encryption is off).
// Before encryption n data bytes are padded to n - n%16 + 16 bytes; the last
// byte of the padded block holds the pad count.
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <vector>

#include "util/async_mutex.h"
#include "util/connection.h"
#include "util/batch_reader.h"
#include "util/message_writer.h"

namespace zv::aesconn {

inline constexpr std::size_t kMaxFrame = 4096;      // largest length a receiver accepts
inline constexpr std::size_t kMaxChunk = 4000;      // data bytes a sender puts in one frame
inline constexpr std::size_t kBlock = 16;

// One direction's AES-128-CBC state. The chain continues across calls: the IV
// of each call is the last ciphertext block of the previous one.
class CbcState {
 public:
  enum class Mode { kEncrypt, kDecrypt };
  CbcState(Mode mode, const uint8_t key[16], const uint8_t iv[16]);
  ~CbcState();
  CbcState(const CbcState&) = delete;
  CbcState& operator=(const CbcState&) = delete;
  // Runs the chain over len bytes (a multiple of 16); in may equal out.
  bool Run(const uint8_t* in, uint8_t* out, std::size_t len);
  Mode mode() const { return mode_; }

 private:
  Mode mode_;
  EVP_CIPHER_CTX* ctx_;
};

// Pads the n data bytes at dst (copied from data unless they are the same) and
// encrypts them in place; returns the padded length n - n%16 + 16. dst must hold it.
std::size_t Encrypt(CbcState& enc, uint8_t* dst, const uint8_t* data, std::size_t n);
// Decrypts src into dst (may be the same) and returns the length without padding.
Result<std::size_t> Decrypt(CbcState& dec, uint8_t* dst, std::span<const uint8_t> src);

class AESConn final : public Connection, public MessageWriter, public BatchReader {
 public:
  AESConn(const Executor& ex, ConnPtr conn);
  ~AESConn() override;

  // Turns encryption on; called once, before the first Read or Write.
  void SetEncryptor(std::unique_ptr<CbcState> input_decryptor, std::unique_ptr<CbcState> output_encryptor);
  bool Encrypted() const { return enable_encrypt_; }

  // Returns at most one frame's worth of bytes.
  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override;
  // Sends data as frames of at most 4000 data bytes. The frames of one call go
  // to the connection together (each frame whole, never split across writes).
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override;
  // Like Read, and then every further whole frame already received that fits
  // in what is left of buf, without waiting: the bytes of several frames in
  // one call.
  Task<Result<std::size_t>> ReadBatch(std::span<uint8_t> buf) override;
  // The frames of all messages, each message framed exactly as by its own
  // Write, go to the connection in one write.
  Task<Result<std::size_t>> WriteMessages(std::span<const std::span<const uint8_t>> msgs) override;
  void Close() override { conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }

  const ConnPtr& Underlying() const { return conn_; }

 private:
  Task<Result<void>> Fill(std::size_t need);  // until `need` unread bytes are buffered
  Task<Result<std::size_t>> ReadFrame(std::span<uint8_t> buf);  // Read, with read_lock_ held
  // Decrypts whole buffered frames into out while they fit; returns the bytes.
  std::size_t TakeBuffered(std::span<uint8_t> out);
  // Room the frames of n data bytes may take, and writing them at out (returns their size).
  static std::size_t FramedSize(std::size_t n);
  std::size_t PutFrames(uint8_t* out, std::span<const uint8_t> data);
  void GrowWriteBuffer(std::size_t n);  // with write_lock_ held

  bool enable_encrypt_ = false;
  std::unique_ptr<CbcState> input_decryptor_;
  std::unique_ptr<CbcState> output_encryptor_;
  std::vector<uint8_t> read_buffer_;  // decrypted bytes the caller's buffer could not take
  std::size_t read_buffer_off_ = 0;
  // Buffered reader over conn_: a larger buffer than one frame lets one socket read
  // bring several frames.
  std::vector<uint8_t> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
  std::vector<uint8_t> frame_;  // decryption scratch for frames larger than the caller's buffer
  std::optional<Error> pending_error_;  // of a frame ReadBatch used up; the next read returns it
  std::vector<uint8_t> wbuf_;   // frames of one Write or WriteMessages
  AsyncMutex write_lock_;
  AsyncMutex read_lock_;
  ConnPtr conn_;
};

}  // namespace zv::aesconn
