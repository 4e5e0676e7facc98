/*
 * Checks the desktop-entry parser with two tables, one of texts that must give a name, an icon and
 * a program, and one of texts that must give nothing, then calls the Exec splitter directly on odd
 * inputs. Most texts come from a helper that supplies the group header and the type, so a case
 * spells out just the keys it is about.
 */
#include "pure/desktop_entry.h"

#include <gtest/gtest.h>

#include <string>

using zv::pure::execProgram;
using zv::pure::parseDesktopEntry;

namespace {

// The body is appended as it stands, so it ends its own lines and may open further groups.
std::string entry(const std::string& body) { return "[Desktop Entry]\nType=Application\n" + body; }

}  // namespace

// Escapes are undone twice, first for the value and then inside the quotes: the "quoted escapes"
// case ends with one backslash and one quote. The \s case shows the order, since it becomes a
// space before the split and cuts the program to /opt/a.
TEST(DesktopEntry, ShownEntries) {
  struct Case {
    const char* what;
    std::string text;
    std::string name, icon, program;
  } cases[] = {
      {"plain", entry("Name=Firefox\nIcon=firefox\nExec=firefox %u\n"), "Firefox", "firefox", "firefox"},
      {"Chinese name wins", entry("Name=Files\nName[zh_CN]=文件\nName[zh_TW]=檔案\nExec=nautilus\n"), "文件",
       "", "nautilus"},
      {"Chinese name before the plain one", entry("Name[zh_CN]=终端\nName=Terminal\nExec=xterm\n"), "终端", "",
       "xterm"},
      {"absolute program, spaces around =", entry("Name = Editor \nExec = /usr/bin/gedit --new-window %F\n"),
       "Editor", "", "/usr/bin/gedit"},
      {"quoted path with a space", entry("Name=Q\nExec=\"/opt/My App/run\" --x\n"), "Q", "", "/opt/My App/run"},
      {"quoted escapes", entry("Name=Q\nExec=\"/opt/a\\\\\\\\\\\"b\"\n"), "Q", "", "/opt/a\\\"b"},
      {"env prefix", entry("Name=E\nExec=env GDK_BACKEND=x11 LANG=C chromium --incognito\n"), "E", "", "chromium"},
      {"value escape \\s", entry("Name=S\nExec=/opt/a\\sb\n"), "S", "", "/opt/a"},
      {"CRLF lines and comments", "# c\r\n[Desktop Entry]\r\nType=Application\r\nName=W\r\nExec=wine x\r\n", "W",
       "", "wine"},
      {"NoDisplay=false is shown", entry("Name=N\nNoDisplay=false\nExec=n\n"), "N", "", "n"},
      {"later groups are not read",
       entry("Name=Main\nExec=main\n[Desktop Action new]\nName=New\nExec=other\nNoDisplay=true\n"), "Main", "",
       "main"},
      {"icon path", entry("Name=I\nIcon=/usr/share/pixmaps/i.png\nExec=i\n"), "I", "/usr/share/pixmaps/i.png",
       "i"},
  };
  for (const auto& c : cases) {
    auto e = parseDesktopEntry(c.text);
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->name, c.name) << c.what;
    EXPECT_EQ(e->icon, c.icon) << c.what;
    EXPECT_EQ(e->program, c.program) << c.what;
  }
}

// Each text breaks one rule. The oversized one carries its padding in a comment line, so nothing
// but its size can reject it.
TEST(DesktopEntry, EntriesNotShown) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no group", "Type=Application\nName=A\nExec=a\n"},
      {"other group only", "[Desktop Action x]\nType=Application\nName=A\nExec=a\n"},
      {"NoDisplay", entry("Name=A\nExec=a\nNoDisplay=true\n")},
      {"Hidden", entry("Name=A\nExec=a\nHidden=true\n")},
      {"a link", "[Desktop Entry]\nType=Link\nName=A\nURL=https://a.test/\n"},
      {"no type", "[Desktop Entry]\nName=A\nExec=a\n"},
      {"no name", entry("Exec=a\n")},
      {"no Exec", entry("Name=A\n")},
      {"Exec of blanks", entry("Name=A\nExec=   \n")},
      {"Exec of a field code", entry("Name=A\nExec=%u\n")},
      {"env and nothing after", entry("Name=A\nExec=env X=1\n")},
      {"control character in the program", entry("Name=A\nExec=a\\nb\n")},
      {"too large", entry("Name=A\nExec=a\n#" + std::string(zv::pure::kMaxDesktopEntryBytes, 'x') + "\n")},
      {"second main group is ignored", "[Desktop Entry]\nType=Link\n[Desktop Entry]\nType=Application\nName=A\nExec=a\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseDesktopEntry(c.text)) << c.what;
}

TEST(DesktopEntry, ExecProgramEdges) {
  EXPECT_EQ(execProgram("\"unterminated quote"), "unterminated quote");
  EXPECT_EQ(execProgram("trailing\\"), "trailing\\");
  EXPECT_EQ(execProgram("/usr/bin/env FOO=1 -i prog"), "prog");
  // The explicit length keeps the NUL inside the string; a plain literal would end at "a" and name
  // a program.
  EXPECT_EQ(execProgram(std::string("a\0b", 3)), "");
  EXPECT_EQ(execProgram(""), "");
}
