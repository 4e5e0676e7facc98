// zorvik-doh: a DNS-over-HTTP resolver answering from a fixed record set.
//   --record NAME TYPE DATA   (repeatable; TYPE 1 address, 5 alias, 16 text)
//   --status N                answer every query with this DNS status (3 = no such name)
//   --http-status N           answer every query with this HTTP status
// TXT data is sent quoted, as public resolvers do. GET /__testbed/queries
// lists the queries seen (decoded name and type, and the raw target).
#include <httplib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// One configured answer. The name is held in canonical form, while data stays as typed.
struct Record {
  std::string name;
  int type;
  std::string data;
};

// Lets the signal handler reach the server, which is a local of main.
httplib::Server* g_server = nullptr;
void onSignal(int) {
  if (g_server) g_server->stop();
}

// Lower-cases and drops one trailing dot. Record names, queried names and alias targets all pass
// through here, so they can be compared with ==.
std::string canonical(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Record> records;
  std::string host = "127.0.0.1";
  // -1 stands for "not forced" because 0 is a usable DNS status; for HTTP, 0 can take that role.
  int port = 0, forcedStatus = -1, forcedHttp = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The count check is part of each condition, so a flag with too few values falls through to
    // the usage message.
    if (a == "--record" && i + 3 < argc) {
      records.push_back({canonical(argv[i + 1]), std::stoi(argv[i + 2]), argv[i + 3]});
      i += 3;
    } else if (a == "--listen" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else if (a == "--status" && i + 1 < argc) {
      forcedStatus = std::stoi(argv[++i]);
    } else if (a == "--http-status" && i + 1 < argc) {
      forcedHttp = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: zorvik-doh [--listen IP] [--port N] [--record NAME TYPE DATA]... "
                   "[--status N] [--http-status N]\n");
      return 2;
    }
  }

  // httplib runs handlers on worker threads, so the query log needs a lock. The records and forced
  // values no longer change once serving starts and are read without one.
  std::mutex mu;
  Json queries = Json::array();
  httplib::Server server;
  g_server = &server;

  server.Get("/resolve", [&](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.get_param_value("name");
    std::string typeText = req.get_param_value("type");
    {
      // Logged before any forced failure, so lookups answered with an HTTP error are listed too.
      // The inner scope frees the lock before the answer is built.
      std::lock_guard lock(mu);
      queries.push_back(Json{{"name", name},
                             {"type", typeText},
                             {"type_count", req.get_param_value_count("type")},
                             {"target", req.target}});
    }
    if (forcedHttp) {
      res.status = forcedHttp;
      res.set_content("resolver unavailable", "text/plain");
      return;
    }
    // A missing type means 1. Only numbers are understood: atoi turns "A" into 0.
    int type = typeText.empty() ? 1 : std::atoi(typeText.c_str());
    std::string want = canonical(name);
    Json answers = Json::array();
    // Follow aliases (at most 8) and collect the records of the asked type.
    for (int hop = 0; hop < 8; ++hop) {
      bool aliased = false;
      for (const Record& r : records) {
        if (r.name != want) continue;
        // A query for type 5 does not follow the alias; the second loop returns the alias record
        // itself.
        if (r.type == 5 && type != 5) {
          answers.push_back(
              Json{{"name", r.name + "."}, {"type", 5}, {"TTL", 300}, {"data", r.data + "."}});
          want = canonical(r.data);
          aliased = true;
          // The scan starts again from the first record, since the target may be listed before its
          // alias.
          break;
        }
      }
      if (!aliased) break;
    }
    for (const Record& r : records) {
      if (r.name != want || r.type != type) continue;
      std::string data = type == 16 ? "\"" + r.data + "\"" : r.data;
      answers.push_back(
          Json{{"name", r.name + "."}, {"type", r.type}, {"TTL", 300}, {"data", data}});
    }
    // A forced status wins. Otherwise an empty list gives 3, even if the name exists with other
    // types, while an alias that leads nowhere gives 0 because the alias itself is in the list.
    int status = forcedStatus >= 0 ? forcedStatus : (answers.empty() ? 3 : 0);
    Json body{{"Status", status},
              {"TC", false},
              {"RD", true},
              {"RA", true},
              {"Question", Json::array({Json{{"name", name + "."}, {"type", type}}})}};
    // A forced error leaves out the records even when some were found; a forced 0 without matches
    // sends an empty array.
    if (status == 0) body["Answer"] = answers;
    res.set_content(body.dump(), "application/dns-json");
  });
  server.Get("/__testbed/queries", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(queries.dump(), "application/json");
  });

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Yields the bound port in both cases, or a negative number on failure.
  int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "zorvik-doh: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("zorvik-doh listening on %s:%d\n", host.c_str(), bound);
  // Makes the port visible at once to a parent reading through a pipe.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
