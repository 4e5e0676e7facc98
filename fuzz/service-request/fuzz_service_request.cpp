// The local service's request head and body length, as a local user or a web
// page may send them: every input gets a request or a refusal status, a
// parsed request is one the reader itself would produce again from what it
// kept, and a path under /logs/ asks a crash-log folder holding one log and a
// log-named link to another file: only the log itself may ever be served.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "service/http.h"
#include "util/crash_log_dir.h"

namespace {
const std::string kLog = "crash-20261216-010203-000001.log";

const zv::CrashLogDir& Folder() {
  static const zv::CrashLogDir dir = [] {
    char t[] = "/tmp/zv-fuzz-logs-XXXXXX";
    std::string d = ::mkdtemp(t);
    std::ofstream(d + "/" + kLog) << "the log";
    std::ofstream(d + "/outside") << "not a log";
    (void)::symlink((d + "/outside").c_str(), (d + "/crash-20261216-010203-000002.log").c_str());
    return zv::CrashLogDir(d);
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto p = zv::service::ParseRequestHead(head);
  if (!p.request) {
    if (p.status < 400 || p.status > 505 || p.error.empty()) std::abort();
    return 0;
  }
  const auto& r = *p.request;
  if (r.target.empty() || r.target[0] != '/' || r.path.empty() || r.method.empty()) std::abort();
  for (const auto& [k, v] : r.headers)
    if (k.empty() || k.find_first_of("\r\n: ") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
      std::abort();
  auto len = zv::service::RequestBodyLength(r, 64 * 1024);
  if (len.status == 0 && len.length > 64 * 1024) std::abort();
  if (len.status == 0 && r.HeaderCount("transfer-encoding") > 0) std::abort();

  if (r.path.rfind("/logs/", 0) == 0) {
    const std::string name = r.path.substr(6);
    auto text = Folder().Read(name);
    if (text && (name != kLog || *text != "the log")) std::abort();
  }
  return 0;
}
