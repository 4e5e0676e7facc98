// Any bytes as a desktop entry and as an Exec value: an entry that reads has a
// name and a program free of control characters, and reading is the same twice.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pure/desktop_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = zv::pure::parseDesktopEntry(text);
  if (e) {
    if (e->name.empty() || e->program.empty()) std::abort();
    for (char c : e->program)
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    auto again = zv::pure::parseDesktopEntry(text);
    if (!again || again->name != e->name || again->program != e->program || again->icon != e->icon)
      std::abort();
  }
  std::string p = zv::pure::execProgram(text);
  for (char c : p)
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  return 0;
}
