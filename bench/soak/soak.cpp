// Load generator of the soak run: plain sockets only, every byte checked.
//
//   bench_soak serve <ip> <port>
//       per connection, one request line, then:
//         "D <seed> <bytes>"  sends the pattern of seed, bytes long, then closes
//         "U <seed> <bytes>"  reads bytes, checks them against the pattern, answers "OK" or "BAD", closes
//         "S <seed>"          sends 256 pattern bytes, closes
//         "I"                 echoes every byte until the peer closes (a held flow)
//   bench_soak load <ip> <port> <dns ip> <seconds> <core pid> [options]
//       runs, all at once and for the given time: paced long downloads and uploads,
//       short connections, DNS queries (A and AAAA) and held flows; samples the
//       core's memory and descriptors after warm-up, in the middle and near the end.
//       SIGUSR1 marks the start of a server change (the runner sends it just
//       before it stops a relay); flows alive between then and the recovery may fail.
//       Options: --downloads N --uploads N --rate N (short connections/s)
//                --dns-rate N --idle N --names N (DNS names h0..hN-1.soak.test = 198.18.10.k)
//       Exits 1 on a failure outside the change window, on growth above 10 %, or
//       when the change did not recover.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kIoTimeoutS = 10;

uint64_t SplitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The byte stream of a seed: 8 bytes per 64-bit word, any offset computable on its own.
void Pattern(uint64_t seed, uint64_t offset, uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    uint64_t pos = offset + i;
    uint64_t w = SplitMix(seed * 0x100000001b3ULL ^ (pos / 8));
    std::size_t from = pos % 8;
    for (std::size_t k = from; k < 8 && i < n; ++k, ++i) out[i] = uint8_t(w >> (8 * k));
  }
}

bool Matches(uint64_t seed, uint64_t offset, const uint8_t* got, std::size_t n) {
  uint8_t want[8192];
  for (std::size_t done = 0; done < n;) {
    std::size_t c = std::min(n - done, sizeof want);
    Pattern(seed, offset + done, want, c);
    if (std::memcmp(want, got + done, c) != 0) return false;
    done += c;
  }
  return true;
}

sockaddr_in Address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

void SetTimeouts(int s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int s, const void* p, std::size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    auto w = ::send(s, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= std::size_t(w);
  }
  return true;
}

bool RecvAll(int s, void* p, std::size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    auto r = ::recv(s, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= std::size_t(r);
  }
  return true;
}

// One request line of at most 64 bytes.
std::optional<std::string> ReadLine(int s) {
  std::string line;
  char c;
  while (line.size() < 64) {
    if (::recv(s, &c, 1, 0) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

int Connect(const sockaddr_in& to) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  SetTimeouts(s, kIoTimeoutS);  // also bounds connect
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// ---- server ----

void ServeOne(int c) {
  SetTimeouts(c, 60);
  auto line = ReadLine(c);
  if (!line) {
    ::close(c);
    return;
  }
  char kind = 0;
  unsigned long long seed = 0, bytes = 0;
  std::sscanf(line->c_str(), "%c %llu %llu", &kind, &seed, &bytes);
  std::vector<uint8_t> buf(65536);
  if (kind == 'D') {
    for (uint64_t off = 0; off < bytes;) {
      std::size_t n = std::size_t(std::min<uint64_t>(buf.size(), bytes - off));
      Pattern(seed, off, buf.data(), n);
      if (!SendAll(c, buf.data(), n)) break;
      off += n;
    }
  } else if (kind == 'U') {
    bool ok = true;
    uint64_t off = 0;
    while (off < bytes) {
      auto r = ::recv(c, buf.data(), std::size_t(std::min<uint64_t>(buf.size(), bytes - off)), 0);
      if (r <= 0) break;
      ok = ok && Matches(seed, off, buf.data(), std::size_t(r));
      off += uint64_t(r);
    }
    if (off == bytes) SendAll(c, ok ? "OK\n" : "BAD\n", ok ? 3 : 4);
  } else if (kind == 'S') {
    Pattern(seed, 0, buf.data(), 256);
    SendAll(c, buf.data(), 256);
  } else if (kind == 'I') {
    SetTimeouts(c, 0);  // held as long as the client wants
    for (;;) {
      auto r = ::recv(c, buf.data(), 256, 0);
      if (r <= 0 || !SendAll(c, buf.data(), std::size_t(r))) break;
    }
  }
  ::close(c);
}

int Serve(const sockaddr_in& at) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("serving\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(10ms);
      continue;
    }
    std::thread(ServeOne, c).detach();
  }
}

// ---- load ----

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::atomic<double> g_change_at{0};  // 0: no change yet
void OnChange(int) { g_change_at.store(Now()); }

struct Failure {
  double start, end;
  std::string what;
};

struct Kind {
  const char* name;
  std::atomic<long> done{0};
  std::atomic<uint64_t> bytes{0};
};

class Load {
 public:
  Load(sockaddr_in target, sockaddr_in dns, double seconds)
      : target_(target), dns_(dns), t0_(Now()), end_(t0_ + seconds) {}

  bool Running() const { return Now() < end_; }

  void Fail(double start, const std::string& what) {
    std::lock_guard lk(mu_);
    // Bounded: the first ones tell the story.
    if (failures_.size() < 100000) failures_.push_back({start, Now(), what});
    // As they happen, for a look at the core's log of the same moment.
    if (failures_.size() <= 400)
      std::fprintf(stderr, "failure: %s (flow %.1f-%.1f s)\n", what.c_str(), start - t0_, Now() - t0_);
  }

  // Flows that started after the change count for the recovery.
  void Succeeded(double start) {
    double c = g_change_at.load();
    if (c > 0 && start >= c) {
      double seen = recovered_at_.load();
      double now = Now();
      while ((seen == 0 || now < seen) && !recovered_at_.compare_exchange_weak(seen, now)) {
      }
    }
  }

  // Paced transfers: downloads (up=false) or uploads, each of `size` bytes at `rate` bytes/s.
  void Transfers(bool up, uint64_t size, double rate, uint64_t seed0) {
    Kind& k = up ? uploads_ : downloads_;
    std::vector<uint8_t> buf(16384);
    for (uint64_t i = 0; Running(); ++i) {
      uint64_t seed = seed0 + i;
      double start = Now();
      int s = Connect(target_);
      if (s < 0) {
        Fail(start, std::string(up ? "upload" : "download") + " connect");
        std::this_thread::sleep_for(200ms);
        continue;
      }
      char req[64];
      int n = std::snprintf(req, sizeof req, "%c %" PRIu64 " %" PRIu64 "\n", up ? 'U' : 'D', seed, size);
      bool ok = SendAll(s, req, std::size_t(n));
      uint64_t off = 0;
      std::string why = "request";
      while (ok && off < size) {
        // Stay on the pace; a transfer cut short by the end of the run is not a failure.
        double due = start + double(off) / rate;
        if (due > Now()) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(due - Now(), 0.2)));
        if (!Running()) break;
        std::size_t c = std::size_t(std::min<uint64_t>(buf.size(), size - off));
        if (up) {
          Pattern(seed, off, buf.data(), c);
          if (!SendAll(s, buf.data(), c)) {
            ok = false;
            why = "send";
            break;
          }
        } else {
          auto r = ::recv(s, buf.data(), c, 0);
          if (r <= 0) {
            ok = false;
            why = r == 0 ? "early end" : "receive";
            break;
          }
          if (!Matches(seed, off, buf.data(), std::size_t(r))) {
            ok = false;
            why = "CORRUPT bytes";
            break;
          }
          c = std::size_t(r);
        }
        off += c;
        k.bytes += c;
      }
      if (ok && off == size) {
        if (up) {
          char reply[4] = {};
          ok = RecvAll(s, reply, 3) && std::memcmp(reply, "OK\n", 3) == 0;
          why = "upload not confirmed (bytes wrong or lost)";
        }
        if (ok) {
          ++k.done;
          Succeeded(start);
        }
      }
      ::close(s);
      if (!ok) {
        Fail(start, std::string(up ? "upload: " : "download: ") + why);
        std::this_thread::sleep_for(200ms);
      }
    }
  }

  // Short connections at `rate` per second on this worker.
  void Shorts(double rate, uint64_t seed0) {
    double next = Now();
    uint8_t got[256], want[256];
    for (uint64_t i = 0; Running(); ++i) {
      double now = Now();
      if (next > now) std::this_thread::sleep_for(std::chrono::duration<double>(next - now));
      // Behind by more than a second (a slow change of server): no burst to catch up.
      next = std::max(next + 1.0 / rate, Now() - 1.0);
      uint64_t seed = seed0 + i;
      double start = Now();
      int s = Connect(target_);
      if (s < 0) {
        Fail(start, "short: connect");
        continue;
      }
      char req[32];
      int n = std::snprintf(req, sizeof req, "S %" PRIu64 "\n", seed);
      Pattern(seed, 0, want, sizeof want);
      const char* why = nullptr;
      if (!SendAll(s, req, std::size_t(n)))
        why = "short: send";
      else if (!RecvAll(s, got, sizeof got))
        why = "short: reply";
      else if (std::memcmp(got, want, sizeof got) != 0)
        why = "short: CORRUPT reply";
      ::close(s);
      if (why) {
        Fail(start, why);
      } else {
        ++shorts_.done;
        shorts_.bytes += sizeof got;
        Succeeded(start);
      }
    }
  }

  // A and AAAA queries to the tunnel's DNS address, through the adapter.
  void Dns(double rate, int names, uint16_t id0) {
    double next = Now();
    uint16_t id = id0;
    for (uint64_t i = 0; Running(); ++i) {
      double now = Now();
      if (next > now) std::this_thread::sleep_for(std::chrono::duration<double>(next - now));
      next = std::max(next + 1.0 / rate, Now() - 1.0);
      int k = int(i % uint64_t(names));
      double start = Now();
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      SetTimeouts(s, 5);
      const char* why = nullptr;
      for (uint16_t type : {uint16_t(1), uint16_t(28)}) {
        why = Query(s, ++id, k, type);
        if (why) break;
      }
      ::close(s);
      if (why) {
        Fail(start, why);
      } else {
        ++queries_.done;
        Succeeded(start);
      }
    }
  }

  // Held flows: opened once, each proven with an echo every 20 s (less than the
  // core's 30 s idle limit) and at the end; one lost in the change is reopened.
  void Held(int count) {
    struct Flow {
      int s = -1;
      double opened = 0;
    };
    std::vector<Flow> flows(static_cast<std::size_t>(count));
    auto open = [&](Flow& f) {
      f.opened = Now();
      f.s = Connect(target_);
      if (f.s >= 0 && !SendAll(f.s, "I\n", 2)) {
        ::close(f.s);
        f.s = -1;
      }
      if (f.s < 0) Fail(f.opened, "held: open");
      return f.s >= 0;
    };
    auto lose = [&](Flow& f) {
      Fail(f.opened, "held: lost");
      ::close(f.s);
      f.s = -1;
    };
    // One byte out on every open flow, then every echo back within the time-out.
    auto check_all = [&] {
      long alive = 0;
      std::vector<Flow*> waiting;
      for (auto& f : flows) {
        if (f.s < 0) continue;
        uint8_t b = 'p';
        if (SendAll(f.s, &b, 1))
          waiting.push_back(&f);
        else
          lose(f);
      }
      const double deadline = Now() + kIoTimeoutS;
      while (!waiting.empty() && Now() < deadline) {
        std::vector<pollfd> p;
        for (auto* f : waiting) p.push_back({f->s, POLLIN, 0});
        if (::poll(p.data(), p.size(), 200) < 0) continue;
        std::vector<Flow*> still;
        for (std::size_t i = 0; i < p.size(); ++i) {
          Flow& f = *waiting[i];
          if (!p[i].revents) {
            still.push_back(&f);
            continue;
          }
          uint8_t r = 0;
          if (::recv(f.s, &r, 1, 0) == 1 && r == 'p') {
            held_.bytes += 1;
            ++alive;
          } else {
            lose(f);
          }
        }
        waiting.swap(still);
      }
      for (auto* f : waiting) lose(*f);
      return alive;
    };
    for (auto& f : flows)
      if (Running()) open(f);
    held_open_ = long(std::count_if(flows.begin(), flows.end(), [](auto& f) { return f.s >= 0; }));
    while (Running()) {
      double round = Now();
      check_all();
      // Reopened only once the change is over, so the new flow is a fair test.
      if (ChangeOver())
        for (auto& f : flows)
          if (f.s < 0 && Running()) open(f);
      while (Running() && Now() < round + 20) std::this_thread::sleep_for(200ms);
    }
    // Alive at the end: every held flow answers once more.
    held_.done = check_all();
    for (auto& f : flows)
      if (f.s >= 0) ::close(f.s);
    held_total_ = count;
  }

  bool ChangeOver() const {
    double r = recovered_at_.load();
    return g_change_at.load() == 0 || (r > 0 && Now() > r + kSettleS);
  }

  void Report() {
    double c = g_change_at.load();
    double r = recovered_at_.load();
    double window_end = r > 0 ? r + kSettleS : end_;
    long in = 0, out = 0;
    std::vector<const Failure*> shown;
    for (auto& f : failures_) {
      // Inside: the flow was alive at some moment of the change window.
      bool inside = c > 0 && f.end >= c && f.start <= window_end;
      (inside ? in : out)++;
      if (!inside && shown.size() < 20) shown.push_back(&f);
    }
    std::printf("%-10s %10s %14s\n", "flows", "completed", "bytes checked");
    for (Kind* k : {&downloads_, &uploads_, &shorts_, &queries_})
      std::printf("%-10s %10ld %14" PRIu64 "\n", k->name, k->done.load(), k->bytes.load());
    long total = held_.done.load();
    for (Kind* k : {&downloads_, &uploads_, &shorts_, &queries_}) total += k->done.load();
    std::printf("%-10s %10s %14" PRIu64 "  (opened %ld of %ld)\n", "held",
                (std::to_string(held_.done.load()) + "/" + std::to_string(held_total_)).c_str(),
                held_.bytes.load(), held_open_, held_total_);
    std::printf("%-10s %10ld\n", "all", total);
    if (c > 0)
      std::printf("server change at %.0f s; first new flow ok %.1f s later; window %.1f s\n",
                  c - t0_, r > 0 ? r - c : -1.0, window_end - c);
    else
      std::printf("no server change\n");
    std::printf("failures: %ld inside the change window, %ld outside\n", in, out);
    std::map<std::string, long> inside_why;
    for (auto& f : failures_)
      if (c > 0 && f.end >= c && f.start <= window_end) ++inside_why[f.what];
    for (auto& [why, n] : inside_why) std::printf("  inside: %ld x %s\n", n, why.c_str());
    for (auto* f : shown)
      std::printf("  outside: %s (flow %.1f-%.1f s)\n", f->what.c_str(), f->start - t0_, f->end - t0_);
  }

  long FailuresOutside() const {
    double c = g_change_at.load(), r = recovered_at_.load();
    double window_end = r > 0 ? r + kSettleS : end_;
    long out = 0;
    for (auto& f : failures_)
      if (!(c > 0 && f.end >= c && f.start <= window_end)) ++out;
    return out;
  }
  bool Recovered() const { return g_change_at.load() == 0 || recovered_at_.load() > 0; }
  bool HeldAllAlive() const { return held_.done.load() == held_total_; }
  double Start() const { return t0_; }
  double End() const { return end_; }

 private:
  // After the first new flow succeeds, queued streams of the dead session may
  // still be handed out for a moment.
  static constexpr double kSettleS = 5;

  const char* Query(int s, uint16_t id, int k, uint16_t type) {
    uint8_t q[512];
    std::size_t n = 0;
    auto put16 = [&](uint16_t v) {
      q[n++] = uint8_t(v >> 8);
      q[n++] = uint8_t(v);
    };
    put16(id);
    put16(0x0100);  // RD
    put16(1);
    put16(0);
    put16(0);
    put16(0);
    std::string label = "h" + std::to_string(k);
    for (const std::string& l : {label, std::string("soak"), std::string("test")}) {
      q[n++] = uint8_t(l.size());
      std::memcpy(q + n, l.data(), l.size());
      n += l.size();
    }
    q[n++] = 0;
    std::size_t qend = n;
    put16(type);
    put16(1);
    std::size_t qlen = n;
    if (::sendto(s, q, qlen, 0, reinterpret_cast<const sockaddr*>(&dns_), sizeof dns_) != ssize_t(qlen))
      return "dns: send";
    uint8_t r[1500];
    for (;;) {
      auto got = ::recv(s, r, sizeof r, 0);
      if (got < 0) return "dns: no answer";
      if (got < ssize_t(qlen)) return "dns: short answer";
      if ((r[0] << 8 | r[1]) != id) continue;  // a late answer to an earlier query
      queries_.bytes += uint64_t(got);
      if (!(r[2] & 0x80) || (r[3] & 0x0f) != 0) return "dns: not an answer or an error code";
      if (std::memcmp(r + 12, q + 12, qlen - 12) != 0) return "dns: question changed";
      int an = r[6] << 8 | r[7];
      if (type == 28) return an == 0 ? nullptr : "dns: AAAA records for a v4-only name";
      if (an != 1) return "dns: not one A record";
      std::size_t p = qlen;
      // The answer's name: a pointer or the full name.
      if (p + 2 > std::size_t(got)) return "dns: truncated";
      if ((r[p] & 0xc0) == 0xc0)
        p += 2;
      else
        p += qend - 12;
      if (p + 14 > std::size_t(got)) return "dns: truncated";
      uint16_t rtype = uint16_t(r[p] << 8 | r[p + 1]);
      uint16_t rdlen = uint16_t(r[p + 8] << 8 | r[p + 9]);
      const uint8_t want[4] = {198, 18, 10, uint8_t(k)};
      if (rtype != 1 || rdlen != 4 || std::memcmp(r + p + 10, want, 4) != 0) return "dns: wrong address";
      return nullptr;
    }
  }

  sockaddr_in target_, dns_;
  double t0_, end_;
  std::mutex mu_;
  std::vector<Failure> failures_;
  std::atomic<double> recovered_at_{0};
  Kind downloads_{"download"}, uploads_{"upload"}, shorts_{"short"}, queries_{"dns"}, held_{"held"};
  long held_open_ = 0, held_total_ = 0;
};

struct Sample {
  long rss_kib = 0, fds = 0;
};

Sample Measure(int pid) {
  Sample s;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++s.fds;
    ::closedir(d);
  }
  return s;
}

void SleepUntil(double t);

// The mean over a window, sampled every 2 s. The core hands unused memory back
// to the system every second, so its RSS saws a little within each second: a
// window of several seconds sees the same saw wherever it starts.
Sample MeasureWindow(int pid, double from, double to) {
  SleepUntil(from);
  long rss = 0, fds = 0, n = 0;
  while (n == 0 || Now() < to) {
    auto s = Measure(pid);
    rss += s.rss_kib;
    fds += s.fds;
    ++n;
    std::this_thread::sleep_for(2s);
  }
  return {rss / n, (fds + n / 2) / n};
}

void SleepUntil(double t) {
  while (Now() < t) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(t - Now(), 0.5)));
}

int RunLoad(int argc, char** argv) {
  // load <ip> <port> <dns ip> <seconds> <core pid> [options]
  sockaddr_in target = Address(argv[2], std::atoi(argv[3]));
  sockaddr_in dns = Address(argv[4], 53);
  double seconds = std::atof(argv[5]);
  int core = std::atoi(argv[6]);
  int downloads = 2, uploads = 1, idle = 300, names = 8;
  double rate = 200, dns_rate = 20;
  for (int i = 7; i + 1 < argc; i += 2) {
    std::string o = argv[i];
    double v = std::atof(argv[i + 1]);
    if (o == "--downloads") downloads = int(v);
    else if (o == "--uploads") uploads = int(v);
    else if (o == "--rate") rate = v;
    else if (o == "--dns-rate") dns_rate = v;
    else if (o == "--idle") idle = int(v);
    else if (o == "--names") names = std::clamp(int(v), 1, 250);
    else {
      std::fprintf(stderr, "unknown option %s\n", o.c_str());
      return 2;
    }
  }
  if (seconds < 30 || seconds > 24 * 3600 || core <= 0 || rate <= 0 || dns_rate <= 0) {
    std::fprintf(stderr, "want 30 s to a day, a core pid and positive rates\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = OnChange;
  sigaction(SIGUSR1, &sa, nullptr);

  Load load(target, dns, seconds);
  std::vector<std::thread> ts;
  for (int i = 0; i < downloads; ++i)
    ts.emplace_back([&, i] { load.Transfers(false, 48ull << 20, 3e6, 1000000ull * uint64_t(i + 1)); });
  for (int i = 0; i < uploads; ++i)
    ts.emplace_back([&, i] { load.Transfers(true, 24ull << 20, 2e6, 5000000000ull + 1000000ull * uint64_t(i)); });
  constexpr int kShortWorkers = 8;
  for (int i = 0; i < kShortWorkers; ++i)
    ts.emplace_back([&, i] { load.Shorts(rate / kShortWorkers, 9000000000ull + 100000000ull * uint64_t(i)); });
  ts.emplace_back([&] { load.Dns(dns_rate, names, 1); });
  ts.emplace_back([&] { load.Held(idle); });

  // Samples, all under the same load: after warm-up (from a tenth of the run),
  // before the change (the runner changes at half time) and before the end,
  // each the mean over a minute (shorter in a short run).
  const double t0 = load.Start();
  const double span = std::min(60.0, seconds / 10);
  Sample warm = MeasureWindow(core, t0 + seconds / 10, t0 + seconds / 10 + span);
  Sample mid = MeasureWindow(core, t0 + seconds / 2 - 5 - span, t0 + seconds / 2 - 5);
  Sample end = MeasureWindow(core, load.End() - 5 - span, load.End() - 5);
  for (auto& t : ts) t.join();

  load.Report();
  auto pct = [](long a, long b) { return a > 0 ? 100.0 * double(b - a) / double(a) : 0.0; };
  std::printf("%-8s %10s %10s %10s %9s\n", "core", "warm-up", "middle", "end", "growth");
  std::printf("%-8s %10ld %10ld %10ld %8.1f%%\n", "RSS KiB", warm.rss_kib, mid.rss_kib, end.rss_kib,
              pct(warm.rss_kib, end.rss_kib));
  std::printf("%-8s %10ld %10ld %10ld %8.1f%%\n", "fds", warm.fds, mid.fds, end.fds, pct(warm.fds, end.fds));
  int rc = 0;
  if (load.FailuresOutside() > 0) {
    std::printf("FAIL: failures outside the change window\n");
    rc = 1;
  }
  if (!load.Recovered()) {
    std::printf("FAIL: no new flow succeeded after the server change\n");
    rc = 1;
  }
  if (!load.HeldAllAlive()) {
    std::printf("FAIL: not every held flow is alive at the end\n");
    rc = 1;
  }
  // Descriptors are a few dozen, one per live session among them: a session
  // more or less is not growth, so a handful is allowed on top of the 10 %.
  constexpr long kFdSlack = 4;
  if (pct(warm.rss_kib, end.rss_kib) > 10 || (pct(warm.fds, end.fds) > 10 && end.fds - warm.fds > kFdSlack)) {
    std::printf("FAIL: the core grew more than 10 %% after warm-up\n");
    rc = 1;
  }
  if (rc == 0) std::printf("PASS\n");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "serve") == 0) return Serve(Address(argv[2], std::atoi(argv[3])));
  if (argc >= 7 && std::strcmp(argv[1], "load") == 0) return RunLoad(argc, argv);
  std::fprintf(stderr,
               "usage: bench_soak serve <ip> <port>\n"
               "       bench_soak load <ip> <port> <dns ip> <seconds> <core pid> [--downloads N] [--uploads N]\n"
               "                  [--rate N] [--dns-rate N] [--idle N] [--names N]\n");
  return 2;
}
