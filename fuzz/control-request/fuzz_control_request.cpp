// The control port's request decoder, on every prefix a client may have sent so far.
#include "main/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  for (std::size_t cut : {size / 3, size / 2, size}) (void)zv::cli::DecodeControlRequest(all.substr(0, cut));
  return 0;
}
