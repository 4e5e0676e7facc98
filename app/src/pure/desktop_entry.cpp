#include "pure/desktop_entry.h"

#include <vector>

namespace zv::pure {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The escapes every string value may hold: \s \n \t \r \\ (others stay as
// written, which keeps the command line's own backslashes for the next step).
std::string unescapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[i + 1]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += v[i + 1]; break;
    }
    ++i;
  }
  return out;
}

// The command line's words: separated by spaces, a double-quoted word keeps
// its spaces and takes \" \` \$ \\ as the characters themselves.
std::vector<std::string> words(std::string_view line, std::size_t most) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() < most) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string w;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (quoted && c == '\\' && i + 1 < line.size()) {
        char n = line[i + 1];
        if (n == '"' || n == '`' || n == '$' || n == '\\') {
          w += n;
          ++i;
          continue;
        }
      }
      w += c;
    }
    out.push_back(std::move(w));
  }
  return out;
}

bool isTrue(std::string_view v) { return v == "true" || v == "1"; }

}  // namespace

std::string execProgram(std::string_view exec) {
  // A handful of words is enough to get past "env A=1 B=2".
  std::vector<std::string> ws = words(unescapeValue(exec), 64);
  std::size_t k = 0;
  if (k < ws.size() && (ws[k] == "env" || ws[k] == "/usr/bin/env")) {
    ++k;
    while (k < ws.size() && (ws[k].find('=') != std::string::npos || ws[k].rfind('-', 0) == 0)) ++k;
  }
  if (k >= ws.size()) return {};
  std::string p = ws[k];
  // A field code in the program's place is no program.
  if (p.empty() || p[0] == '%') return {};
  for (char c : p)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  return p;
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  if (text.size() > kMaxDesktopEntryBytes) return std::nullopt;
  bool inMain = false, seenMain = false;
  std::string type, name, nameZh, icon, exec;
  bool noDisplay = false, hidden = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A group opens: only the first [Desktop Entry] counts.
      inMain = line == "[Desktop Entry]" && !seenMain;
      if (inMain) seenMain = true;
      continue;
    }
    if (!inMain) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (key == "Type") type = value;
    else if (key == "Name") name = unescapeValue(value);
    else if (key == "Name[zh_CN]") nameZh = unescapeValue(value);
    else if (key == "Icon") icon = unescapeValue(value);
    else if (key == "Exec") exec = value;
    else if (key == "NoDisplay") noDisplay = isTrue(value);
    else if (key == "Hidden") hidden = isTrue(value);
  }
  if (!seenMain || type != "Application" || noDisplay || hidden) return std::nullopt;
  DesktopEntry e;
  e.name = nameZh.empty() ? name : nameZh;
  e.icon = icon;
  e.program = execProgram(exec);
  if (e.name.empty() || e.program.empty()) return std::nullopt;
  return e;
}

}  // namespace zv::pure
