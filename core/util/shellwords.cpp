/*
 * Splits a command line into words in one pass, expanding nothing. Pieces that touch join into one
 * word, so a"b c"'d' gives ab cd, and an unclosed quote or a lone trailing backslash fails the
 * whole line.
 */
#include "util/shellwords.h"

#include <cstring>

namespace zv {

Result<std::vector<std::string>> ShellSplit(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // Kept apart from cur because a word may be empty: '' yields a word of no characters, while
  // blanks alone yield none.
  bool in_word = false;
  std::size_t i = 0;
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < s.size()) {
    char c = s[i];
    if (is_blank(c)) {
      if (in_word) {
        words.push_back(std::move(cur));
        cur.clear();
        in_word = false;
      }
      ++i;
      continue;
    }
    // Within a word the character is literal: a#b stays whole.
    if (c == '#' && !in_word) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 >= s.size()) return Err("invalid command line string");
      // A backslash before a newline joins the lines and adds nothing.
      if (s[i + 1] != '\n') cur.push_back(s[i + 1]);
      i += 2;
    } else if (c == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return Err("invalid command line string");
      cur.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < s.size() && std::strchr("$`\"\\\n", s[i + 1])) {
          if (s[i + 1] != '\n') cur.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        cur.push_back(d);
        ++i;
      }
      if (!closed) return Err("invalid command line string");
    } else {
      cur.push_back(c);
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

}  // namespace zv
