// The control port's request decoder, on every prefix a client may have sent so
// far, and the request reader fed in one piece and in small pieces: however the
// bytes arrive, it must reach the same outcome.
#include <cstdlib>

#include "main/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  for (std::size_t cut : {size / 3, size / 2, size}) (void)zv::cli::DecodeControlRequest(all.substr(0, cut));

  using zv::cli::DecodeResult;
  zv::cli::RequestReader whole;
  const DecodeResult want = whole.Feed(all);
  const std::size_t step = size ? 1 + data[0] % 7 : 1;
  zv::cli::RequestReader pieces;
  DecodeResult got;
  for (std::size_t at = 0; at < size && got.kind == DecodeResult::kIncomplete; at += step)
    got = pieces.Feed(all.substr(at, step));
  if (got.kind != want.kind || got.req.cmd != want.req.cmd || got.req.arg != want.req.arg) std::abort();
  return 0;
}
