#include "aesconn/aesconn.h"

#include <cstring>

#include "util/bytes.h"

namespace zv::aesconn {

namespace {
constexpr std::size_t kReadBufferSize = 64 * 1024;
}

CbcState::CbcState(Mode mode, const uint8_t key[16], const uint8_t iv[16]) : mode_(mode), ctx_(EVP_CIPHER_CTX_new()) {
  if (mode == Mode::kEncrypt) {
    EVP_EncryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key, iv);
  } else {
    EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key, iv);
  }
  EVP_CIPHER_CTX_set_padding(ctx_, 0);
}

CbcState::~CbcState() { EVP_CIPHER_CTX_free(ctx_); }

bool CbcState::Run(const uint8_t* in, uint8_t* out, std::size_t len) {
  if (len % kBlock != 0) return false;
  int outl = 0;
  int ok = mode_ == Mode::kEncrypt ? EVP_EncryptUpdate(ctx_, out, &outl, in, int(len))
                                   : EVP_DecryptUpdate(ctx_, out, &outl, in, int(len));
  return ok == 1 && std::size_t(outl) == len;
}

std::size_t Encrypt(CbcState& enc, uint8_t* dst, const uint8_t* data, std::size_t n) {
  // An empty input may come without storage (a null pointer): no copy then.
  if (dst != data && n > 0) std::memmove(dst, data, n);
  std::size_t padded = n - n % kBlock + kBlock;
  dst[padded - 1] = uint8_t(kBlock - n % kBlock);
  enc.Run(dst, dst, padded);
  return padded;
}

namespace {

// Encrypt without first copying the data: whole blocks go straight from the
// caller's bytes into the frame, and only the last, padded block is put
// together on the side. Same chain and same wire bytes as Encrypt, except for
// the pad bytes before the count, which no receiver reads (they are zero here).
std::size_t EncryptFrom(CbcState& enc, uint8_t* dst, const uint8_t* data, std::size_t n) {
  const std::size_t full = n - n % kBlock;
  uint8_t last[kBlock] = {};
  if (n > full) std::memcpy(last, data + full, n - full);
  last[kBlock - 1] = uint8_t(kBlock - n % kBlock);
  if (full > 0) enc.Run(data, dst, full);
  enc.Run(last, dst + full, kBlock);
  return full + kBlock;
}

}  // namespace

Result<std::size_t> Decrypt(CbcState& dec, uint8_t* dst, std::span<const uint8_t> src) {
  if (src.size() < kBlock || src.size() % kBlock != 0) return Err("invilad input length");
  if (!dec.Run(src.data(), dst, src.size())) return Err("invilad input length");
  std::size_t pad = dst[src.size() - 1];
  if (pad > src.size()) return Err("invalid padding");
  return src.size() - pad;
}

AESConn::AESConn(const Executor& ex, ConnPtr conn)
    : rbuf_(kReadBufferSize), frame_(kMaxFrame), write_lock_(ex), read_lock_(ex), conn_(std::move(conn)) {}

AESConn::~AESConn() = default;

void AESConn::SetEncryptor(std::unique_ptr<CbcState> in, std::unique_ptr<CbcState> out) {
  input_decryptor_ = std::move(in);
  output_encryptor_ = std::move(out);
  enable_encrypt_ = true;
}

Task<Result<void>> AESConn::Fill(std::size_t need) {
  if (rend_ - rpos_ >= need) co_return Result<void>{};
  if (rpos_ + need > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < need) {
    auto n = co_await conn_->Read(std::span(rbuf_).subspan(rend_));
    if (!n) co_return Err(n.error());
    rend_ += *n;
  }
  co_return Result<void>{};
}

Task<Result<std::size_t>> AESConn::Read(std::span<uint8_t> buf) {
  if (!co_await read_lock_.Lock()) co_return Err(ClosedError());
  AsyncLockGuard guard(read_lock_);
  co_return co_await ReadFrame(buf);
}

Task<Result<std::size_t>> AESConn::ReadBatch(std::span<uint8_t> buf) {
  if (!co_await read_lock_.Lock()) co_return Err(ClosedError());
  AsyncLockGuard guard(read_lock_);
  const bool leftover = read_buffer_off_ < read_buffer_.size();
  auto n = co_await ReadFrame(buf);
  // Bytes of a frame that did not fit go first next time: nothing behind them now.
  if (!n || leftover || read_buffer_off_ < read_buffer_.size()) co_return n;
  co_return *n + TakeBuffered(buf.subspan(*n));
}

std::size_t AESConn::TakeBuffered(std::span<uint8_t> out) {
  std::size_t got = 0;
  while (rend_ - rpos_ >= 2) {
    const std::size_t len = U16(rbuf_.data() + rpos_);
    // Anything unusual (a frame not all here, too large for what is left of
    // out, or malformed) is left to the next call, which reports it as Read would.
    if (len > kMaxFrame || rend_ - rpos_ < 2 + len || out.size() - got < len) break;
    if (enable_encrypt_ && (len < kBlock || len % kBlock != 0)) break;
    std::span<const uint8_t> payload(rbuf_.data() + rpos_ + 2, len);
    rpos_ += 2 + len;
    if (!enable_encrypt_) {
      std::memcpy(out.data() + got, payload.data(), len);
      got += len;
      continue;
    }
    auto plain = Decrypt(*input_decryptor_, out.data() + got, payload);
    if (!plain) {
      // The frame is used up (its blocks are in the chain): its error comes
      // with the next call, after the bytes before it.
      pending_error_ = plain.error();
      break;
    }
    got += *plain;
  }
  return got;
}

Task<Result<std::size_t>> AESConn::ReadFrame(std::span<uint8_t> buf) {
  if (pending_error_) {
    Error e = std::move(*pending_error_);
    pending_error_.reset();
    co_return Err(std::move(e));
  }
  if (read_buffer_off_ < read_buffer_.size()) {
    std::size_t n = std::min(buf.size(), read_buffer_.size() - read_buffer_off_);
    std::memcpy(buf.data(), read_buffer_.data() + read_buffer_off_, n);
    read_buffer_off_ += n;
    if (read_buffer_off_ == read_buffer_.size()) {
      read_buffer_.clear();
      read_buffer_off_ = 0;
    }
    co_return n;
  }

  // Several frames usually arrive with one socket read: only go to the
  // connection when the buffer does not already hold the next one.
  if (rend_ - rpos_ < 2) {
    if (auto r = co_await Fill(2); !r) co_return Err(r.error());
  }
  std::size_t len = U16(rbuf_.data() + rpos_);
  if (len > kMaxFrame) co_return Err("invalid size");
  if (rend_ - rpos_ < 2 + len) {
    if (auto r = co_await Fill(2 + len); !r) co_return Err(r.error());
  }
  rpos_ += 2;
  std::span<const uint8_t> payload(rbuf_.data() + rpos_, len);
  rpos_ += len;

  if (!enable_encrypt_) {
    std::size_t n = std::min(buf.size(), len);
    std::memcpy(buf.data(), payload.data(), n);
    if (n < len) read_buffer_.assign(payload.begin() + n, payload.end());
    co_return n;
  }
  // Decrypt straight into the caller's buffer when the whole frame fits.
  uint8_t* dst = buf.size() >= len ? buf.data() : frame_.data();
  auto plain = Decrypt(*input_decryptor_, dst, payload);
  if (!plain) co_return Err(plain.error());
  if (dst == buf.data()) co_return *plain;
  std::size_t n = std::min(buf.size(), *plain);
  std::memcpy(buf.data(), frame_.data(), n);
  if (n < *plain) read_buffer_.assign(frame_.data() + n, frame_.data() + *plain);
  co_return n;
}

std::size_t AESConn::FramedSize(std::size_t n) {
  return (n + kMaxChunk - 1) / kMaxChunk * (2 + kMaxChunk + kBlock);
}

std::size_t AESConn::PutFrames(uint8_t* out, std::span<const uint8_t> data) {
  std::size_t off = 0;
  for (std::size_t pos = 0; pos < data.size(); pos += kMaxChunk) {
    std::size_t n = std::min(kMaxChunk, data.size() - pos);
    uint8_t* frame = out + off;
    std::size_t len = n;
    if (enable_encrypt_) {
      len = EncryptFrom(*output_encryptor_, frame + 2, data.data() + pos, n);
    } else {
      std::memcpy(frame + 2, data.data() + pos, n);
    }
    P16(frame, uint16_t(len));
    off += 2 + len;
  }
  return off;
}

void AESConn::GrowWriteBuffer(std::size_t n) {
  // Never shrunk: writes of changing sizes would otherwise zero-fill the
  // regrown part each time, a memset of about every byte sent. Its capacity
  // stays at the largest write either way.
  if (wbuf_.size() < n) wbuf_.resize(n);
}

Task<Result<std::size_t>> AESConn::Write(std::span<const uint8_t> data) {
  if (data.empty()) co_return 0;
  if (!co_await write_lock_.Lock()) co_return Err(ClosedError());
  AsyncLockGuard guard(write_lock_);

  GrowWriteBuffer(FramedSize(data.size()));
  std::size_t off = PutFrames(wbuf_.data(), data);
  auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), off));
  if (!w) co_return Err(w.error());
  co_return data.size();
}

Task<Result<std::size_t>> AESConn::WriteMessages(std::span<const std::span<const uint8_t>> msgs) {
  if (!co_await write_lock_.Lock()) co_return Err(ClosedError());
  AsyncLockGuard guard(write_lock_);

  // Each message is framed as its own Write would frame it (its first byte
  // opens a frame); only the socket write is shared.
  std::size_t room = 0, total = 0;
  for (auto m : msgs) room += FramedSize(m.size());
  GrowWriteBuffer(room);
  std::size_t off = 0;
  for (auto m : msgs) {
    off += PutFrames(wbuf_.data() + off, m);
    total += m.size();
  }
  if (off == 0) co_return 0;
  auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), off));
  if (!w) co_return Err(w.error());
  co_return total;
}

}  // namespace zv::aesconn
