// zorvik-backend: serves the fake backend API until interrupted.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "backend.h"

namespace {
zv::testbed::Backend* g_backend = nullptr;
void onSignal(int) {
  if (g_backend) g_backend->server().stop();
}
void usage() {
  std::fprintf(stderr,
               "usage: zorvik-backend [--listen 127.0.0.1] [--port 0] [--aes-key K16] "
               "[--md5-salt S9]\n"
               "       [--api ENDPOINT]... [--relay HOST:PORT] [--website URL] "
               "[--ad-block-dns IP]\n"
               "       [--update-build N] [--update-version V] [--force-update]\n");
}
}  // namespace

int main(int argc, char** argv) {
  zv::testbed::BackendOptions opt;
  std::string host = "127.0.0.1";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen")
      host = next();
    else if (a == "--port")
      port = std::stoi(next());
    else if (a == "--aes-key")
      opt.aesKey = next();
    else if (a == "--md5-salt")
      opt.md5Salt = next();
    else if (a == "--api")
      opt.apis.push_back(next());
    else if (a == "--relay")
      opt.relayAddress = next();
    else if (a == "--website")
      opt.website = next();
    else if (a == "--ad-block-dns")
      opt.adBlockDns = next();
    else if (a == "--update-build")
      opt.updateBuild = std::stoi(next());
    else if (a == "--update-version")
      opt.updateVersion = next();
    else if (a == "--force-update")
      opt.forceUpdate = true;
    else {
      usage();
      return 2;
    }
  }
  zv::testbed::Backend backend(opt);
  g_backend = &backend;
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  int bound = port == 0 ? backend.server().bind_to_any_port(host)
                        : (backend.server().bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "zorvik-backend: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("zorvik-backend listening on %s:%d\n", host.c_str(), bound);
  std::fflush(stdout);
  backend.server().listen_after_bind();
  return 0;
}
