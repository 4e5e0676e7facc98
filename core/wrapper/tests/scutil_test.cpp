// The Darwin DNS path, driven against a stand-in for scutil: a shell script
// that appends its standard input to a transcript and answers "get" requests
// with the settings a real tool would print.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "wrapper/scutil.h"

using namespace zv;
using namespace zv::wrapper;

namespace {

const std::vector<std::string> kGlobalIPv4 = {
    "<dictionary> {",
    "  PrimaryInterface : en0",
    "  PrimaryService : 8A1C3F52-7E3B-4B3E-9C1A-2D4F5E6A7B8C",
    "  Router : 192.168.1.1",
    "}",
};
// The array closes with its own brace before the dictionary does, which exercises both states of
// the parser.
const std::vector<std::string> kSetupDNS = {
    "<dictionary> {",
    "  DomainName : lan",
    "  ServerAddresses : <array> {",
    "    0 : 192.168.1.1",
    "    1 : 9.9.9.9",
    "  }",
    "}",
};

// Owns a temporary folder with the script, its two canned answers and the transcript. Every run
// appends to the same transcript, so several calls can be checked in order afterwards. The folder
// goes with the object.
struct FakeScutil {
  std::filesystem::path dir;
  std::string program;
  FakeScutil() {
    // mkdtemp fills in the X's in place, so this has to be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zv-scutil.XXXXXX";
    dir = ::mkdtemp(tmpl);
    program = (dir / "scutil").string();
    std::ofstream(dir / "global") << Join(kGlobalIPv4);
    std::ofstream(dir / "dns") << Join(kSetupDNS);
    std::ofstream f(program);
    // The folder's path is written into the script because the tool is started without arguments.
    // The loop ends at end of file, not at "quit" or "exit", so a run finishes only if
    // execSCutilScript closes the input.
    f << "#!/bin/sh\n"
         "d=" << dir.string() << "\n"
         "while IFS= read -r line; do\n"
         "  printf '%s\\n' \"$line\" >> \"$d/transcript\"\n"
         "  case \"$line\" in\n"
         "    'get State:/Network/Global/IPv4') cat \"$d/global\" 2>/dev/null ;;\n"
         "    get\\ Setup:/Network/Service/*/DNS) cat \"$d/dns\" ;;\n"
         "  esac\n"
         "done\n";
    // Closed before use: buffered text has to reach the file first, and Linux refuses to execute a
    // file that is still open for writing.
    f.close();
    ::chmod(program.c_str(), 0755);
  }
  ~FakeScutil() { std::filesystem::remove_all(dir); }
  static std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (auto& l : v) s += l + "\n";
    return s;
  }
  std::string Transcript() {
    std::ifstream f(dir / "transcript");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

}  // namespace

TEST(Scutil, ParsesAndBuildsScripts) {
  EXPECT_EQ(*ParsePrimaryService(kGlobalIPv4), "8A1C3F52-7E3B-4B3E-9C1A-2D4F5E6A7B8C");
  auto none = ParsePrimaryService({"<dictionary> {", "  Router : 10.0.0.1", "}"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "Didn't find primary service");

  auto p = ParseDNSPayload(kSetupDNS);
  EXPECT_EQ(p.DomainName, "lan");
  EXPECT_EQ(p.ServerAddresses, (std::vector<std::string>{"192.168.1.1", "9.9.9.9"}));
  // The only line sits at index 0, which the parser skips, so the result is empty rather than an
  // error.
  EXPECT_TRUE(ParseDNSPayload({"  No such key"}).ServerAddresses.empty());

  // One case for each branch of the builder: no address removes the key, one is padded with "*",
  // two pass through unchanged.
  struct Case {
    std::vector<std::string> addresses;
    std::string want;
  } cases[] = {
      {{}, "d.remove ServerAddresses"},
      {{"10.8.0.1"}, "d.add ServerAddresses 10.8.0.1 *"},
      {{"1.1.1.1", "8.8.8.8"}, "d.add ServerAddresses 1.1.1.1 8.8.8.8"},
  };
  for (auto& c : cases) {
    auto script = WriteDNSScript("S1", "Setup", c.addresses);
    ASSERT_EQ(script.size(), 4u);
    EXPECT_EQ(script[0], "d.init");
    EXPECT_EQ(script[1], c.want);
    EXPECT_EQ(script[2], "set Setup:/Network/Service/S1/DNS");
    EXPECT_EQ(script[3], "exit");
  }
}

// Walks the whole life of a manager in the order the DNS task uses: find the service, save,
// change, restore.
TEST(Scutil, SavesChangesAndRestoresThroughTheTool) {
  log::Capture cap;
  FakeScutil tool;
  auto id = getNetworkService(tool.program);
  ASSERT_TRUE(id) << id.error().msg;
  DNSManager m(*id, tool.program);
  m.SaveOriginDNS();
  EXPECT_EQ(m.OriginSetupDNS, (std::vector<std::string>{"192.168.1.1", "9.9.9.9"}));
  ASSERT_TRUE(m.ChangeDNS("10.8.0.1"));
  EXPECT_TRUE(m.RestoreOriginDNS());
  const std::string svc = "8A1C3F52-7E3B-4B3E-9C1A-2D4F5E6A7B8C";
  // Four blocks for four runs of the tool. The change carries the "*", while the restore writes
  // back the two saved addresses without one.
  EXPECT_EQ(tool.Transcript(),
            "open\nget State:/Network/Global/IPv4\nd.show\nclose\nquit\n"
            "open\nget Setup:/Network/Service/" + svc + "/DNS\nd.show\nclose\nquit\n"
            "d.init\nd.add ServerAddresses 10.8.0.1 *\nset Setup:/Network/Service/" + svc + "/DNS\nexit\n"
            "d.init\nd.add ServerAddresses 192.168.1.1 9.9.9.9\nset Setup:/Network/Service/" + svc + "/DNS\nexit\n");
  // OriginStateDNS prints as "[]" because nothing fills it.
  EXPECT_TRUE(cap.Contains("Restoring DNS... to {ServiceId:" + svc +
                           " OriginStateDNS:[] OriginSetupDNS:[192.168.1.1 9.9.9.9]}"));
}

TEST(Scutil, ToolFailuresAreErrors) {
  log::Capture cap;
  auto missing = getNetworkService("/nonexistent/scutil");
  ASSERT_FALSE(missing);
  // A tool that answers nothing useful: the primary service is not found.
  auto silent = getNetworkService("sort");
  ASSERT_FALSE(silent);
  // sort echoes the script back in another order, so there is output, but no line whose first
  // field is "PrimaryService".
  EXPECT_EQ(silent.error().msg, "Didn't find primary service");
  // A tool that leaves without reading: more than a pipe holds is written to
  // it, so the writes hit a closed pipe. That is an error, not our death.
  std::vector<std::string> many(200, std::string(2000, 'x'));
  // 200 lines of 2000 bytes plus a line feed make 400,200 bytes, far above the 65,536 a Linux pipe
  // holds by default.
  auto gone = execSCutilScript(many, "true");
  ASSERT_FALSE(gone);
  // Here the spawn itself fails, and RestoreOriginDNS must turn that into false and a log line.
  DNSManager m("S1", "/nonexistent/scutil");
  EXPECT_FALSE(m.RestoreOriginDNS());
  EXPECT_TRUE(cap.Contains("Failed to restore DNS: "));
}
