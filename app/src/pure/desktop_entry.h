#pragma once
// A program's desktop entry (the .desktop files menus list applications by),
// read the way the per-program routing page needs it: what to show and which
// program it starts. The files come from any package the user installed, so
// every byte is outside input; nothing here throws or reads past the text.

#include <optional>
#include <string>
#include <string_view>

namespace zv::pure {

struct DesktopEntry {
  // Name[zh_CN] when the entry has one, otherwise Name.
  std::string name;
  // The Icon value: a theme icon name or an absolute file path.
  std::string icon;
  // The first word of Exec, unquoted; neither resolved on PATH nor checked.
  std::string program;
};

// Larger files are not desktop entries anyone writes; they are not read.
inline constexpr std::size_t kMaxDesktopEntryBytes = 256 * 1024;

// The entry of a menu application: nullopt for other types, for entries marked
// NoDisplay or Hidden, for entries without a Name or a program in Exec, and for
// text that is not a desktop entry. Only the [Desktop Entry] group is read.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// The program an Exec value starts: its first word after the value's own
// escapes and the command line's quoting are undone, skipping an "env" prefix
// with its VAR=value words. Empty when there is none.
std::string execProgram(std::string_view exec);

}  // namespace zv::pure
