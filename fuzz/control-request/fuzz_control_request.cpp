// The control port's request decoder, on every prefix a client may have sent so
// far, and the request reader fed in one piece and in small pieces: however the
// bytes arrive, an object, array or string must reach the same outcome. (A bare
// number may be decided early by a piece that ends it, as "1" of "1.5": both
// outcomes are then refusals.)
#include <cstdlib>
#include <string>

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
  const auto first = all.find_first_not_of(" \t\r\n");
  const bool scanned = first != std::string_view::npos && (all[first] == '{' || all[first] == '[' || all[first] == '"');
  const bool bothDecided = got.kind != DecodeResult::kIncomplete && want.kind != DecodeResult::kIncomplete;
  if (!scanned && !bothDecided) return 0;
  if (got.kind != want.kind || got.req.cmd != want.req.cmd || got.req.arg != want.req.arg) std::abort();
  return 0;
}
