// Feeds arbitrary bytes to the encrypted stream's frame reader, with
// encryption on or off, through buffers of varying size.
#include "aesconn/aesconn.h"
#include "util/mem_conn.h"

using namespace zv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes choose the settings; the rest is the stream.
  if (size < 2) return 0;
  const bool encrypted = data[0] & 1;
  // Between 1 and 9436 bytes (255 * 37 + 1), so the buffer is never empty.
  const std::size_t bufsize = 1 + data[1] * 37;
  asio::io_context io;
  // The second argument runs from 1 to 97: a first byte of 100 gives 4.
  auto conn = std::make_shared<aesconn::AESConn>(
      io.get_executor(), std::make_shared<MemConn>(std::vector<uint8_t>(data + 2, data + size), 1 + data[0] % 97));
  if (encrypted) {
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    conn->SetEncryptor(std::make_unique<aesconn::CbcState>(aesconn::CbcState::Mode::kDecrypt, key, key),
                       std::make_unique<aesconn::CbcState>(aesconn::CbcState::Mode::kEncrypt, key, key));
  }
  asio::co_spawn(io, [conn, bufsize]() -> Task<void> {
    std::vector<uint8_t> buf(bufsize);
    // The bound ends the run even if reads keep succeeding.
    for (int i = 0; i < 10000; ++i) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      // A count larger than the buffer is a broken promise, and the trap makes the fuzzer report
      // it.
      if (*n > buf.size()) __builtin_trap();
    }
  }, asio::detached);
  io.run();
  return 0;
}
