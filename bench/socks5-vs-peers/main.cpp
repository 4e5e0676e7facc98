// Load generator for the SOCKS5 comparison (run.sh drives it):
//   bench_socks5_peers serve [-listen 127.0.0.1:0]
//   bench_socks5_peers bulk -via PROXY|direct -target HOST:PORT -dir up|down -mib N
//   bench_socks5_peers connect -via PROXY|direct -target HOST:PORT -count N
//   bench_socks5_peers concurrent -via PROXY|direct -target HOST:PORT -conns N -mib N
// Common: -timeout S (per socket call, default 60), -deadline S (whole run,
// default 600). Each measurement prints one number on stdout: MB/s, or for
// connect the median and the 90th percentile in microseconds (with -samples 1
// every round trip's microseconds, one per line).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "load.h"
#include "target_server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: bench_socks5_peers serve|bulk|connect|concurrent [-via PROXY|direct] "
               "[-target HOST:PORT] [-dir up|down] [-mib N] [-count N] [-conns N] [-timeout S] "
               "[-deadline S] [-listen HOST:PORT]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  std::map<std::string, std::string> f = {{"via", "direct"}, {"dir", "down"},     {"mib", "1024"},
                                          {"count", "200"},  {"conns", "100"},    {"timeout", "60"},
                                          {"deadline", "600"}, {"listen", "127.0.0.1:0"},
                                          {"samples", "0"}};
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.size() < 2 || k[0] != '-' || (!f.count(k.substr(1)) && k != "-target")) return Usage();
    f[k.substr(1)] = argv[i + 1];
  }
  const int timeout_s = std::atoi(f["timeout"].c_str());
  if (mode == "serve") {
    bench::HostPort at;
    if (!bench::ParseHostPort(f["listen"], &at)) return Usage();
    return bench::RunTargetServer(at, timeout_s);
  }

  // No measurement may outlive its deadline: the default action of SIGALRM ends the process.
  alarm(unsigned(std::atoi(f["deadline"].c_str())));
  bench::Path p;
  p.timeout_s = timeout_s;
  if (!f.count("target") || !bench::ParseHostPort(f["target"], &p.target) || p.target.port == 0)
    return Usage();
  if (f["via"] != "direct") {
    bench::HostPort proxy;
    if (!bench::ParseHostPort(f["via"], &proxy) || proxy.port == 0) return Usage();
    p.proxy = proxy;
  }
  const uint64_t bytes = uint64_t(std::atoll(f["mib"].c_str())) << 20;

  if (mode == "bulk") {
    auto r = bench::Bulk(p, f["dir"] == "up" ? bench::kUpload : bench::kDownload, bytes);
    if (!r) return 1;
    std::printf("%.1f\n", *r);
  } else if (mode == "connect") {
    auto v = bench::ConnectEcho(p, std::atoi(f["count"].c_str()));
    if (v.empty()) return 1;
    if (f["samples"] == "1") {
      for (double us : v) std::printf("%.0f\n", us);
    } else {
      auto sorted = v;
      std::sort(sorted.begin(), sorted.end());
      std::printf("%.0f %.0f\n", bench::Median(v), sorted[sorted.size() * 9 / 10]);
    }
  } else if (mode == "concurrent") {
    auto r = bench::Concurrent(p, std::atoi(f["conns"].c_str()), bytes);
    if (!r) return 1;
    std::printf("%.1f\n", *r);
  } else {
    return Usage();
  }
  return 0;
}
