// The service's start-request reader on any body a local caller may post.
#include "service/block.h"
#include "service/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = zv::service::ParseStartRequest(body);
  if (r) {
    // Whatever is accepted is what the routes and the command line may carry.
    for (const auto& s : r->servers)
      if (!zv::service::IsHostPort(s)) __builtin_trap();
    for (const auto& a : r->donotRoute)
      if (!zv::service::IsIPv4(a)) __builtin_trap();
    if (r->token.empty()) __builtin_trap();
    // What becomes the firewall: its address list holds nothing but addresses.
    if (r->blockSwitch) {
      const std::string script = zv::service::BlockScript({r->donotRoute, r->allowLan});
      auto at = script.find("elements = {");
      if (at != std::string::npos) {
        auto end = script.find('}', at);
        if (end == std::string::npos) __builtin_trap();
        for (char c : script.substr(at + 12, end - at - 12))
          if (!((c >= '0' && c <= '9') || c == '.' || c == ',' || c == ' ')) __builtin_trap();
      }
    }
  }
  return 0;
}
