// Feeds arbitrary bytes to the reader of the kernel's route messages, and what
// it accepts to the choice of the default route.
#include <cstdint>
#include <span>

#include "ksocks/dialer.h"
#include "util/netwatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto batch = zv::netwatch::ParseRouteMessages(std::span<const uint8_t>(data, size));
  if (!batch) return 0;
  auto nameOf = [](int index) { return index % 3 == 0 ? std::string() : "if" + std::to_string(index); };
  auto r = zv::ksocks::PickDefaultRoute(batch->routes, nameOf, {"if1"});
  if (r && (r->dst_len != 0 || nameOf(r->oif) == "if1" || nameOf(r->oif).empty())) __builtin_trap();
  return 0;
}
