// Feeds arbitrary bytes to the multiplexer as the byte stream of its
// connection: once through the pure frame decoder, once through a real server
// session whose accepted streams are read and answered.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "mux/frame.h"
#include "mux/session.h"
#include "util/runtime.h"

namespace {

using namespace zv;

// A connection whose reads hand out the input in uneven pieces and whose
// writes go nowhere.
class InputConn final : public Connection {
 public:
  InputConn(const uint8_t* data, std::size_t size) : data_(data, data + size) {}
  Task<Result<std::size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return Err(ClosedError());
    if (off_ >= data_.size()) co_return Err(EofError());
    // Piece sizes vary with the data so frame boundaries fall everywhere.
    std::size_t want = 1 + (data_[off_] * 37 + reads_++ * 11) % 9000;
    std::size_t n = std::min({want, buf.size(), data_.size() - off_});
    std::copy_n(data_.data() + off_, n, buf.data());
    off_ += n;
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const uint8_t> data) override {
    if (closed_) co_return Err(ClosedError());
    co_return data.size();
  }
  void Close() override { closed_ = true; }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}

 private:
  std::vector<uint8_t> data_;
  std::size_t off_ = 0;
  std::size_t reads_ = 0;
  bool closed_ = false;
};

void DecodeAll(const uint8_t* data, std::size_t size) {
  std::span<const uint8_t> in(data, size);
  while (true) {
    auto f = mux::DecodeFrame(in);
    if (!f || !f->has_value()) return;
    if ((*f)->header.cmd == mux::Cmd::kUpd) (void)mux::ParseUpdate((*f)->payload);
    in = in.subspan((*f)->size());
  }
}

Task<void> Serve(std::shared_ptr<mux::Stream> s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(std::span<const uint8_t>(buf.data(), std::min<std::size_t>(*n, 64))))
      break;
  }
  s->Close();
}

Task<void> AcceptAll(std::shared_ptr<mux::Session> sess) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await sess->AcceptStream();
    if (!s) break;
    asio::co_spawn(ex, Serve(*s), asio::detached);
  }
  sess->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  DecodeAll(data, size);

  asio::io_context ioc;
  mux::Config cfg;
  cfg.keep_alive = false;
  auto sess =
      mux::Session::Server(std::make_shared<InputConn>(data, size), cfg, ioc.get_executor());
  if (!sess) __builtin_trap();
  asio::co_spawn(ioc, AcceptAll(*sess), asio::detached);
  ioc.run();
  if (!(*sess)->IsClosed()) __builtin_trap();
  return 0;
}
