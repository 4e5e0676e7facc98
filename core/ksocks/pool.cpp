// The session pool: keeps one session to a remote server open at a time, with
// its streams opened ahead of demand and queued for the flows.
#include "log/log.h"
#include "mux/session.h"
#include "ksocks/server.h"
#include "util/platform.h"
#include "util/runtime.h"

#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

namespace zv::ksocks {

namespace {

std::string ServerList(const std::vector<std::string>& servers) {
  std::string s = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) s += (i ? " " : "") + servers[i];
  return s + "]";
}

}  // namespace

Task<void> Server::setupConnPool() {
  if (!GatewayDialer()) {
    log::Error("default dialer is nil");
    co_return;
  }
  auto key = ParseRsaPublicKey(RawRsaPubKey());
  if (!key) {
    log::Error("{}", key.error().msg);
    co_return;
  }
  const CancelToken tok = Context;
  const std::chrono::steady_clock::duration retry = retryDelay_;
  const std::size_t n = std::max<std::size_t>(1, Servers.size());
  std::size_t serverIndex = 0;
  uint64_t sessionId = 0;

  while (!Context.Cancelled()) {
    const std::string addr = Servers.empty() ? std::string() : Servers[serverIndex % n];
    // Each session is made over the gateway of the moment; net is cancelled
    // when that gateway gives way to another (or to none), which ends the
    // attempt or the session and brings the pool back here at once.
    auto gateway = currentGateway();
    const DialFunc dial = gateway.first->AsDialFunc();
    const CancelToken net = gateway.second;
    // A server that takes the connection but never answers (stopped, or its
    // packets dropped on the way) must not hold the pool: each attempt has a
    // time limit, after which it counts as a failed connect.
    // (The connection stays tied to the attempt's token: it is cancelled only
    // by the time limit, the server's own stop or a change of gateway while
    // this round lasts, never merely after success.)
    auto attempt = std::make_shared<CancelSource>(CancelSource::Linked(Context));
    auto timer = std::make_shared<CancelSource>(CancelSource::Linked(Context));
    Spawn(ex_, [attempt, timer, limit = handshakeTimeout_]() -> Task<void> {
      if (co_await SleepFor(limit, timer->Token())) attempt->Cancel();
    });
    const CancelRegistration attemptOnNetChange = net.OnCancel([attempt] { attempt->Cancel(); });
    auto made = co_await NewKelvraSession(dial, attempt->Token(), addr, Token, 0, key->get());
    timer->Cancel();
    if (!made && net.Cancelled() && !Context.Cancelled()) {
      // Not the server's fault: ask it again, over the new gateway.
      Status.store(StatusChanging);
      log::Info("network changed, new session to {}", addr);
      continue;
    }
    if (!made && attempt->Cancelled() && !Context.Cancelled())
      log::Info("NewKelvraSession {}: no answer within {} ms", addr, handshakeTimeout_.count());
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
          co_await pauseUnlessNetChange(retry, net);
          if (!net.Cancelled()) ++serverIndex;
          continue;
        }
      }
      if (Context.Cancelled()) break;
      log::Info("NewKelvraSession {} failed: {}, retry after 1s, servers: {}\n", addr, e.msg, ServerList(Servers));
      Status.store(StatusChanging);
      // A connect that fails may be the first sign that the way out moved.
      RefreshGateway("session connect failed");
      if (!net.Cancelled()) co_await pauseUnlessNetChange(retry, net);
      // The way out changed meanwhile: this server was not to blame.
      if (!net.Cancelled()) ++serverIndex;
      continue;
    }

    auto ks = *made;
    const auto madeAt = std::chrono::steady_clock::now();
    log::Debug("new kelvra session created {}", ks->LocalAddr().ToString());
    Status.store(StatusConnected);
    Error.store(0);
    ks->DataIn = &DataIn;
    ks->DataOut = &DataOut;
    ks->CountersOwner = shared_from_this();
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

    auto ms = mux::Session::Client(ks, muxConfig_, ex_);
    if (!ms) {
      log::Error("NewKelvraSession failed: {}\n", ms.error().msg);
      TotalSessionCount.fetch_sub(1);
      ks->Close();
      continue;
    }
    auto session = *ms;
    {
      std::lock_guard lk(libMu_);
      sessionLibrary_[sessionId] = LiveSession{session, net};
    }
    // From the moment the session fails (keep-alive time-out, read or write
    // error) its streams are dead: the ones still queued are never handed out,
    // and the pool stops queueing more and moves on to the next server.
    ChildWatch watch = WatchSession(ks, session);
    auto down = std::make_shared<CancelSource>(CancelSource::Linked(Context));
    // IsError first: the pool, woken by `down` on another thread, reads it at
    // once, and a failure's callbacks run in no fixed order.
    auto downReg = session->FailedToken().OnCancel([down, w = std::weak_ptr(ks)] {
      if (auto k = w.lock()) k->IsError.store(true);
      down->Cancel();
    });
    auto downOnNetChange = net.OnCancel([down] { down->Cancel(); });
    bool stop = false;
    for (uint32_t i = 0; i < ks->MaxStream; ++i) {
      auto stream = session->OpenStream();
      if (!stream) {
        log::Error("OpenStream {} failed: {}\n", i, stream.error().msg);
        ks->IsError.store(true);
        break;
      }
      auto ss = NewSignalStream(ks, *stream, int(i));
      if (!co_await ConnChannel.Put(ss, down->Token())) {
        ss->Close();
        if (Context.Cancelled()) {
          log::Info("Server Cancel Called\n");
          stop = true;
        }
        break;
      }
    }
    if (session->FailedToken().Cancelled()) ks->IsError.store(true);
    // After the streams are counted in ChildNotify: the cleanup waits for them.
    Spawn(ex_, [self = shared_from_this(), ks, session, id = sessionId, watch]() -> Task<void> {
      co_await self->sessionCleanup(ks, session, id);
    });
    ++sessionId;
    if (stop) break;
    if (net.Cancelled() && !Context.Cancelled()) {
      // Made over a gateway that is gone: the refresh closes it too, this only
      // makes sure no stream of it is handed out from here on.
      ks->IsError.store(true);
      session->Close();
    }
    if (ks->IsError.load() && !Context.Cancelled()) {
      // Reported at once, and the next server (round robin) is asked now: flows
      // arriving meanwhile wait for its streams.
      Status.store(StatusChanging);
      // A dead session may be the first sign that the way out moved; a change
      // seen elsewhere is applied in full before this returns.
      if (!net.Cancelled()) RefreshGateway("session failed");
      if (net.Cancelled()) {
        log::Info("network changed, new session to {}", addr);
        DropDeadStreams();
        continue;
      }
      log::Info("session to {} failed, changing server, servers: {}", addr, ServerList(Servers));
      DropDeadStreams();
      ++serverIndex;
      // A server that ends every session at once must not be asked in a tight loop.
      if (std::chrono::steady_clock::now() - madeAt < retry) co_await pauseUnlessNetChange(retry, net);
      continue;
    }
    // A server that grants no streams would otherwise be asked again at once, forever.
    if (ks->MaxStream == 0) co_await SleepFor(retry, tok);
  }

  while (auto s = ConnChannel.TryTake()) (*s)->Close();
  std::map<uint64_t, LiveSession> left;
  {
    std::lock_guard lk(libMu_);
    left.swap(sessionLibrary_);
  }
  for (auto& [id, s] : left) s.session->Close();
  log::Info("server conn pool exit");
}

Server::ChildWatch Server::WatchSession(const std::shared_ptr<KelvraSession>& ks,
                                       const std::shared_ptr<mux::Session>& ms) {
  // Runs on the failing task itself, before any flow can take another stream.
  return std::make_shared<CancelRegistration>(ms->FailedToken().OnCancel([w = std::weak_ptr(ks)] {
    if (auto k = w.lock()) k->IsError.store(true);
  }));
}

void Server::DropDeadStreams() {
  std::vector<std::shared_ptr<SignalStream>> live;
  while (auto s = ConnChannel.TryTake()) {
    if ((*s)->Parent->IsError.load()) {
      (*s)->Close();
    } else {
      live.push_back(*s);
    }
  }
  for (auto& s : live)
    if (!ConnChannel.TryPut(s)) s->Close();
}

Task<void> Server::sessionCleanup(std::shared_ptr<KelvraSession> ks, std::shared_ptr<mux::Session> ms, uint64_t key) {
  using namespace asio::experimental::awaitable_operators;
  // Ends when every stream handed out is done, or at once when the session
  // fails: closing it then ends the flows still on it (they read and write
  // errors), so none of them hangs on a dead server.
  co_await (ks->ChildNotify.AsyncWait() || ms->FailedToken().Wait());
  ms->Close();
  // Never below zero: a shutdown may already have reset the count.
  int32_t c = TotalSessionCount.load();
  while (c > 0 && !TotalSessionCount.compare_exchange_weak(c, c - 1)) {
  }
  std::lock_guard lk(libMu_);
  sessionLibrary_.erase(key);
}

}  // namespace zv::ksocks
