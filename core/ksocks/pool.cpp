// The session pool: keeps one session to a remote server open at a time, with
// its streams opened ahead of demand and queued for the flows.
#include "log/log.h"
#include "mux/session.h"
#include "ksocks/server.h"
#include "util/platform.h"
#include "util/runtime.h"

#include <thread>

namespace zv::ksocks {

namespace {

std::string ServerList(const std::vector<std::string>& servers) {
  std::string s = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) s += (i ? " " : "") + servers[i];
  return s + "]";
}

mux::Config SessionMuxConfig() {
  mux::Config c;  // version 2, keep-alive 8 s / 30 s, 64 KiB frames, 4 MiB budget, 2 MiB windows
  return c;
}

}  // namespace

Task<void> Server::setupConnPool() {
  if (!defaultDialer_) {
    log::Error("default dialer is nil");
    co_return;
  }
  auto key = ParseRsaPublicKey(RawRsaPubKey());
  if (!key) {
    log::Error("{}", key.error().msg);
    co_return;
  }
  const DialFunc dial = defaultDialer_->AsDialFunc();
  const CancelToken tok = Context;
  const std::chrono::steady_clock::duration retry = retryDelay_;
  const std::size_t n = std::max<std::size_t>(1, Servers.size());
  std::size_t serverIndex = 0;
  uint64_t sessionId = 0;

  while (!Context.Cancelled()) {
    const std::string addr = Servers.empty() ? std::string() : Servers[serverIndex % n];
    auto made = co_await NewKelvraSession(dial, Context, addr, Token, 0, key->get());
    if (!made) {
      const auto& e = made.error();
      if (e.is(Errc::kSession)) {
        log::Info("session Error {{Code:{} Err:{}}}", e.code, e.msg);
        if (e.code == ErrorTrafficExceeded || e.code == ErrorTooManyDevice) {
          SetError(e.code);
          if (e.code == ErrorTrafficExceeded)
            log::Info("NewKelvraSession Error:ErrorTrafficExceeded, wait server stoped\n");
          stopFromWithin();
          break;
        }
        if (e.code == ErrorUnreachable) {
          Status.store(StatusChanging);
          log::Info("NewKelvraSession Error: ErrorUnreachable\n");
          co_await SleepFor(retry, tok);
          ++serverIndex;
          continue;
        }
      }
      if (Context.Cancelled()) break;
      log::Info("NewKelvraSession {} failed: {}, retry after 1s, servers: {}\n", addr, e.msg, ServerList(Servers));
      Status.store(StatusChanging);
      co_await SleepFor(retry, tok);
      ++serverIndex;
      continue;
    }

    auto ks = *made;
    log::Debug("new kelvra session created {}", ks->LocalAddr().ToString());
    Status.store(StatusConnected);
    Error.store(0);
    ks->DataIn = &DataIn;
    ks->DataOut = &DataOut;
    {
      std::lock_guard lk(dnsMu_);
      remoteDNS_ = ks->DNS;
    }
    // The host DNS task follows the session's DNS address while an adapter runs.
    if (Fd >= 0 && OsPlatform != OSPlatformAndroid && OsPlatform != OSPlatformIOS) {
      if (!co_await RemoteDNSChan.Put(ks->DNS, Context)) {
        ks->Close();
        break;
      }
    }
    TotalSessionCount.fetch_add(1);

    auto ms = mux::Session::Client(ks, SessionMuxConfig(), ex_);
    if (!ms) {
      log::Error("NewKelvraSession failed: {}\n", ms.error().msg);
      TotalSessionCount.fetch_sub(1);
      ks->Close();
      continue;
    }
    auto session = *ms;
    {
      std::lock_guard lk(libMu_);
      sessionLibrary_[sessionId] = session;
    }
    for (uint32_t i = 0; i < ks->MaxStream; ++i) {
      auto stream = session->OpenStream();
      if (!stream) {
        log::Error("OpenStream {} failed: {}\n", i, stream.error().msg);
        ks->IsError.store(true);
        break;
      }
      auto ss = NewSignalStream(ks, *stream, int(i));
      if (!co_await ConnChannel.Put(ss, Context)) {
        ss->Close();
        log::Info("Server Cancel Called\n");
        break;
      }
    }
    Spawn(ex_, [self = shared_from_this(), ks, session, id = sessionId]() -> Task<void> {
      co_await self->sessionCleanup(ks, session, id);
    });
    ++sessionId;
    // A server that grants no streams would otherwise be asked again at once, forever.
    if (ks->MaxStream == 0) co_await SleepFor(retry, tok);
  }

  while (auto s = ConnChannel.TryTake()) (*s)->Close();
  std::map<uint64_t, std::shared_ptr<mux::Session>> left;
  {
    std::lock_guard lk(libMu_);
    left.swap(sessionLibrary_);
  }
  for (auto& [id, s] : left) s->Close();
  log::Info("server conn pool exit");
}

Task<void> Server::sessionCleanup(std::shared_ptr<KelvraSession> ks, std::shared_ptr<mux::Session> ms, uint64_t key) {
  co_await ks->ChildNotify.AsyncWait();
  ms->Close();
  // Never below zero: a shutdown may already have reset the count.
  int32_t c = TotalSessionCount.load();
  while (c > 0 && !TotalSessionCount.compare_exchange_weak(c, c - 1)) {
  }
  std::lock_guard lk(libMu_);
  sessionLibrary_.erase(key);
}

}  // namespace zv::ksocks
