/*
 * Accepts TCP connections, answers an encrypted handshake on each, then copies the streams
 * multiplexed over it to the destinations they ask for. Relay::Start reads the key, opens the
 * listener and spawns AcceptLoop, which hands each connection to a ServeSession task on the next
 * loop in turn; that task spawns a ServeStream task on the same loop for each stream. The tasks
 * hold a shared pointer to the relay and share its options, counters and the stop_ token.
 * Cancelling the token ends the accept loop and closes the connections registered with it.
 */
#include "relay/relay.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>

#include "aesconn/aesconn.h"
#include "ksocks/desthdr.h"
#include "log/log.h"
#include "mux/session.h"
#include "util/bytes.h"
#include "util/net_conn.h"
#include "util/runtime.h"

namespace zv::relay {

using namespace std::chrono_literals;

bool Cidr::Contains(const asio::ip::address& a) const {
  asio::ip::address_v4 v4;
  if (a.is_v4()) {
    v4 = a.to_v4();
  } else if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  } else {
    return false;
  }
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask of 0 separately. With bits 8
  // the shift is 24 and the mask 0xFF000000.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (v4.to_uint() & mask) == (net.to_uint() & mask);
}

Result<Cidr> Cidr::Parse(std::string_view s) {
  auto slash = s.find('/');
  // Without a slash the count is npos, which takes the whole string; bits then stays 32 and the
  // range is that one address.
  std::string ip(s.substr(0, slash));
  int bits = 32;
  if (slash != std::string_view::npos) {
    auto b = s.substr(slash + 1);
    // The number must use up the whole suffix: "8x" stops early at x, and an empty suffix is an
    // error too.
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (ec != std::errc() || p != b.data() + b.size() || bits < 0 || bits > 32)
      return Err("invalid CIDR " + std::string(s));
  }
  std::error_code ec;
  auto a = asio::ip::make_address_v4(ip, ec);
  if (ec) return Err("invalid CIDR " + std::string(s));
  return Cidr{a, bits};
}

namespace {

const char* kUsage =
    "Usage: zorvik-relay [options]\n"
    "  -listen ADDR        listen address (default 127.0.0.1:0)\n"
    "  -key FILE           PEM private key of the servers (default: the build's testbed key)\n"
    "  -refuse CODE        answer every handshake with this result code\n"
    "  -max_streams N      streams granted per session (default 64)\n"
    "  -conn_timeout S     stream expiry announced to clients (default 60)\n"
    "  -dns IPV4           DNS address announced to clients (default 127.0.0.53)\n"
    "  -plain              answer with an all-zero key: no encryption\n"
    "  -allow CIDR[,CIDR]  destinations it may relay to (default 127.0.0.0/8)\n"
    "  -token TOKEN        refuse other tokens with code 4\n"
    "  -split_reply        send the handshake reply in two segments\n"
    "  -threads N          loops of one thread running the relay, sessions spread over\n"
    "                      them (default: one per core, at least 2)\n"
    "  -one_loop           run the threads on one shared loop instead, every task on a\n"
    "                      strand of its own, sessions not kept together (for comparisons)\n"
    "  -keepalive_ms N     keep-alive NOP interval of its sessions (default 8000)\n";

}  // namespace

// Later flags overwrite earlier ones, except -allow, which adds up. Help comes back as an error
// carrying the usage text, so a caller handles it like a bad flag.
Result<Options> ParseArgs(int argc, char** argv) {
  Options o;
  o.key_file = ZV_TESTBED_KEY_FILE;
  bool allow_set = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    while (a.starts_with("-")) a.erase(0, 1);
    std::string v;
    bool has_v = false;
    // Splits at the first '=' only, so a value may contain more of them: "-token=a=b" gives the
    // flag "token" and the value "a=b".
    if (auto eq = a.find('='); eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_v = true;
    }
    // An inline value wins, even an empty one; otherwise the next argument is consumed by
    // advancing i, whatever it looks like. Call it at most once per flag, or it takes a second
    // argument.
    auto value = [&]() -> Result<std::string> {
      if (has_v) return v;
      if (i + 1 >= argc) return Err("flag needs an argument: -" + a + "\n" + kUsage);
      return std::string(argv[++i]);
    };
    auto number = [&](int& out) -> Result<void> {
      auto s = value();
      if (!s) return Err(s.error());
      auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
      if (ec != std::errc() || p != s->data() + s->size()) return Err("invalid value for -" + a);
      return {};
    };
    if (a == "h" || a == "help") return Err(kUsage);
    if (a == "plain") {
      o.plain = true;
    } else if (a == "one_loop") {
      o.one_loop = true;
    } else if (a == "split_reply") {
      o.split_reply = true;
    } else if (a == "listen" || a == "key" || a == "dns" || a == "token" || a == "allow") {
      auto s = value();
      if (!s) return Err(s.error());
      if (a == "listen") o.listen = *s;
      if (a == "key") o.key_file = *s;
      if (a == "dns") o.dns = *s;
      if (a == "token") o.token = *s;
      if (a == "allow") {
        allow_set = true;
        std::stringstream ss(*s);
        std::string part;
        while (std::getline(ss, part, ',')) {
          auto c = Cidr::Parse(part);
          if (!c) return Err(c.error());
          o.allow.push_back(*c);
        }
      }
    } else if (a == "refuse" || a == "max_streams" || a == "conn_timeout" || a == "threads" ||
               a == "keepalive_ms") {
      int n = 0;
      if (auto r = number(n); !r) return Err(r.error());
      if (a == "refuse") o.refuse = n;
      if (a == "max_streams") o.max_streams = n;
      if (a == "conn_timeout") o.conn_timeout = uint16_t(n);
      // 0 asks for the default thread count, and negative numbers are folded into it.
      if (a == "threads") o.threads = n < 0 ? 0 : n;
      if (a == "keepalive_ms") {
        // Zero can't be passed on, because in Options it means that the multiplexer's default
        // interval is kept.
        if (n <= 0) return Err("keepalive_ms must be positive");
        o.keepalive_interval = std::chrono::milliseconds(n);
      }
    } else {
      return Err("flag provided but not defined: -" + a + "\n" + kUsage);
    }
  }
  if (!allow_set) o.allow.push_back(*Cidr::Parse("127.0.0.0/8"));
  return o;
}

Relay::Relay(std::vector<Executor> loops, Options opts)
    : loops_(std::move(loops)), opts_(std::move(opts)) {}

// Never waits: the last reference may go away on one of the relay's own tasks.
Relay::~Relay() { stop_.Cancel(); }

Result<std::shared_ptr<Relay>> Relay::Start(const Executor& ex, Options opts) {
  return Start(std::vector<Executor>{ex}, std::move(opts));
}

// Checks all input that can be refused before opening the socket, so an error leaves nothing
// running. The accept task is spawned last, once the key, acceptor and port are in place.
Result<std::shared_ptr<Relay>> Relay::Start(std::vector<Executor> loops, Options opts) {
  if (loops.empty()) return Err("no loop to run the relay on");
  std::ifstream f(opts.key_file);
  if (!f) return Err("cannot read key file " + opts.key_file);
  std::stringstream pem;
  pem << f.rdbuf();
  auto key = ksocks::ParseRsaPrivateKey(pem.str());
  if (!key) return Err(key.error());
  auto listen = Addr::Parse("tcp", opts.listen);
  if (!listen) return Err(listen.error());
  std::error_code ec;
  // Checked once here because ServeSession parses the same string with the overload that throws.
  asio::ip::make_address_v4(opts.dns, ec);
  if (ec) return Err("invalid -dns address " + opts.dns);

  // Copied out before loops is moved into the relay on the next line.
  const Executor ex = loops.front();
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Relay> r(new Relay(std::move(loops), std::move(opts)));
  r->key_ = std::move(*key);
  r->acc_ = std::make_unique<asio::ip::tcp::acceptor>(ex);
  asio::ip::tcp::endpoint ep(listen->ip, listen->port);
  r->acc_->open(ep.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // it is reported.
  if (!ec) r->acc_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) r->acc_->bind(ep, ec);
  if (!ec) r->acc_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err("listen " + listen->ToString() + ": " + ec.message());
  // Read back from the socket, since with port 0 in the listen address the system picks the
  // number.
  r->port_ = r->acc_->local_endpoint().port();
  // Counted before the task is spawned; otherwise a quick Stop could find the count at zero and
  // return while the accept loop is still to run.
  r->wg_.Add(1);
  Spawn(ex, [r]() -> Task<void> {
    co_await r->AcceptLoop();
    r->wg_.Done();
  });
  return r;
}

// Waits for the accept loop alone. Sessions and streams are not counted in wg_, so they may still
// be winding down when this returns; the reference each task holds keeps the relay alive until
// then.
void Relay::Stop() {
  if (stop_.Cancelled()) return;
  // The token alone ends the accept loop (its wait on the token cancels the
  // accept), which closes the acceptor itself. A cancel posted from here could
  // run after the caller, back from the wait, had dropped the relay.
  stop_.Cancel();
  wg_.Wait();
}

Task<void> Relay::AcceptLoop() {
  auto tok = stop_.Token();
  std::size_t turn = 0;
  while (!tok.Cancelled()) {
    // With three loops the turns go 0, 1, 2, 0. A failed accept uses up its turn as well.
    const Executor loop = loops_[turn++ % loops_.size()];
    // Passing loop gives the new socket that executor, although the acceptor itself belongs to
    // loops_[0]. An empty result means the token was cancelled.
    auto r = co_await UntilCancelled(tok, acc_->async_accept(loop, use_nothrow));
    if (!r) break;
    auto& [ec, sock] = *r;
    if (ec) {
      if (tok.Cancelled()) break;
      continue;
    }
    // Turns off Nagle's algorithm, so small frames are not held back waiting for an
    // acknowledgement.
    sock.set_option(asio::ip::tcp::no_delay(true));
    auto conn = std::make_shared<TcpConn>(std::move(sock));
    Spawn(loop, [self = shared_from_this(), conn, loop]() -> Task<void> {
      co_await self->ServeSession(conn, loop);
    });
  }
  std::error_code ec;
  acc_->close(ec);
}

// Runs one client connection from handshake to close. The request is an opcode byte, a two-byte
// length and an RSA block of that length, which holds the token and the key for the relay's
// replies. A malformed request closes the connection without an answer.
Task<void> Relay::ServeSession(ConnPtr conn, Executor ex) {
  handshakes++;
  auto stop_reg = stop_.Token().OnCancel([conn] { conn->Close(); });
  uint8_t head[3];
  if (!co_await ReadFull(*conn, head) || head[0] != ksocks::OP_SessionREQ) {
    conn->Close();
    co_return;
  }
  std::vector<uint8_t> block(U16(head + 1));
  if (!co_await ReadFull(*conn, block)) {
    conn->Close();
    co_return;
  }
  auto plain = ksocks::RsaDecrypt(key_.get(), block);
  if (!plain) {
    log::Info("relay: handshake block: {}", plain.error().msg);
    conn->Close();
    co_return;
  }
  auto req = ksocks::DecodeRequestPlain(*plain);
  if (!req) {
    conn->Close();
    co_return;
  }
  {
    // Sessions on different loops may write last_token at the same moment, and a std::string can't
    // take that without a lock.
    std::lock_guard lk(mu_);
    last_token = req->token;
  }

  ksocks::ReplyPlain rep;
  rep.code = uint8_t(opts_.refuse);
  // A wrong token overrides the code set with -refuse.
  if (!opts_.token.empty() && req->token != opts_.token) rep.code = ksocks::ErrorUserDisabled;
  if (!opts_.plain) {
    // "out" is the client's sending direction: the relay decrypts with this key further down, and
    // encrypts with the "in" key that the client sent.
    RAND_bytes(rep.aes_key_out.data(), 16);
    RAND_bytes(rep.aes_iv_out.data(), 16);
  }
  auto dns = asio::ip::make_address_v4(opts_.dns).to_bytes();
  rep.dns.assign(dns.begin(), dns.end());
  rep.max_stream = uint16_t(opts_.max_streams);
  rep.conn_timeout = opts_.conn_timeout;

  auto body = ksocks::EncodeReplyPlain(rep);
  // The same cipher state encrypts the reply and is later handed to AESConn. CBC chains every
  // block to the one before, so a new state made from the original IV would not continue what the
  // client is decrypting.
  auto enc = std::make_unique<aesconn::CbcState>(aesconn::CbcState::Mode::kEncrypt, req->aes_key_in.data(),
                                                 req->aes_iv_in.data());
  // Room for the length prefix, the body and up to 16 bytes of padding; cut to the real length
  // once Encrypt has returned it.
  std::vector<uint8_t> frame(2 + body.size() + 16);
  std::size_t len = aesconn::Encrypt(*enc, frame.data() + 2, body.data(), body.size());
  P16(frame.data(), uint16_t(len));
  frame.resize(2 + len);
  if (opts_.split_reply) {
    // The first part is the two length bytes and eight bytes of ciphertext, so the client has to
    // cope with a partial frame. The pause keeps the two writes from being merged.
    if (!co_await conn->Write(std::span(frame).first(10))) co_return;
    const CancelToken stop = stop_.Token();
    co_await SleepFor(100ms, stop);
    if (!co_await conn->Write(std::span(frame).subspan(10))) co_return;
  } else if (!co_await conn->Write(frame)) {
    co_return;
  }
  // A refusal is still sent as a normal encrypted reply; the delay gives the client time to read
  // the code before the connection closes.
  if (rep.code != 0) {
    const CancelToken stop = stop_.Token();
    co_await SleepFor(200ms, stop);
    conn->Close();
    co_return;
  }

  auto aes = std::make_shared<aesconn::AESConn>(ex, conn);
  if (!opts_.plain) {
    auto dec = std::make_unique<aesconn::CbcState>(aesconn::CbcState::Mode::kDecrypt, rep.aes_key_out.data(),
                                                   rep.aes_iv_out.data());
    aes->SetEncryptor(std::move(dec), std::move(enc));
  }
  mux::Config cfg;
  if (opts_.keepalive_interval.count() > 0) {
    cfg.keep_alive_interval = opts_.keepalive_interval;
    // Keeps the timeout from being shorter than the interval, or a quiet session could expire
    // before its next keep-alive was due. An interval of 60 s against a timeout of 30 s would
    // raise the timeout to 60 s.
    cfg.keep_alive_timeout = std::max<std::chrono::steady_clock::duration>(cfg.keep_alive_timeout, cfg.keep_alive_interval);
  }
  auto ms = mux::Session::Server(aes, cfg, ex);
  if (!ms) {
    conn->Close();
    co_return;
  }
  auto session = *ms;
  sessions++;
  live_sessions++;
  auto tok = stop_.Token();
  for (;;) {
    // Fails once the session has ended or the relay is stopping, which is the way out of the loop.
    auto st = co_await session->AcceptStream(tok);
    if (!st) break;
    streams++;
    Spawn(ex, [self = shared_from_this(), s = ConnPtr(*st), ex]() -> Task<void> {
      co_await self->ServeStream(s, ex);
    });
  }
  session->Close();
  live_sessions--;
}

namespace {

// A copy buffer every stream gets: left unfilled, since reads overwrite it.
// Zero-filling the 320 KiB of a stream's two buffers cost more than the rest
// of a short stream's work, and the relay shares the client's CPU in benches.
struct CopyBuffer {
  explicit CopyBuffer(std::size_t n) : bytes(std::make_unique_for_overwrite<uint8_t[]>(n)), size(n) {}
  std::span<uint8_t> span() { return {bytes.get(), size}; }
  std::unique_ptr<uint8_t[]> bytes;
  std::size_t size;
};

// Copies src to dst until src ends; returns whether src ended cleanly.
Task<bool> Copy(Connection& src, Connection& dst, std::span<uint8_t> buf) {
  // A failed write returns false like a read error, so true means that src reached its end and
  // everything read was written.
  for (;;) {
    auto n = co_await src.Read(buf);
    if (!n) co_return n.error().is(Errc::kEof);
    if (!co_await dst.Write(buf.first(*n))) co_return false;
  }
}

// Copies a multiplexer stream to dst until the stream ends; returns whether it
// ended cleanly. A stream Read gives at most one frame, so whatever more the
// stream holds already is taken too before writing: one target write for
// several frames.
Task<bool> CopyStream(mux::Stream& src, Connection& dst, std::span<uint8_t> buf) {
  for (;;) {
    auto n = co_await src.Read(buf);
    if (!n) co_return n.error().is(Errc::kEof);
    std::size_t have = *n;
    // Reads on only while data is already waiting, so bytes in hand are not delayed for later
    // ones. With 20000 bytes read and 20000 more buffered, dst gets one write of 40000.
    while (have < buf.size() && src.Buffered() > 0) {
      auto more = co_await src.Read(buf.subspan(have));
      if (!more) break;  // the next Read reports it again
      have += *more;
    }
    if (!co_await dst.Write(buf.first(have))) co_return false;
  }
}

}  // namespace

// Reads the destination header, resolves and checks the address, dials it, then copies both ways
// until both directions are done. A failure before the copying closes the stream, which is all the
// client learns of it.
Task<void> Relay::ServeStream(ConnPtr stream, Executor ex) {
  auto stop_reg = stop_.Token().OnCancel([stream] { stream->Close(); });
  auto dest = co_await ksocks::ReadDestHeader(*stream);
  if (!dest) {
    stream->Close();
    co_return;
  }
  auto hp = SplitHostPort(dest->address);
  if (!hp) {
    stream->Close();
    co_return;
  }
  // Resolve here so the allow list is checked against the address really dialled.
  std::error_code ec;
  // A literal address is used as it is; only a name goes to the resolver.
  auto ip = asio::ip::make_address(hp->first, ec);
  if (ec) {
    asio::ip::tcp::resolver res(ex);
    auto [rec, results] = co_await res.async_resolve(hp->first, "", use_nothrow);
    if (rec || results.empty()) {
      stream->Close();
      co_return;
    }
    // Only the first result is checked and dialled; the others are not tried if it fails.
    ip = results.begin()->endpoint().address();
  }
  bool allowed = false;
  // One matching range is enough, and an empty list allows nothing.
  for (auto& c : opts_.allow) allowed = allowed || c.Contains(ip);
  if (!allowed) {
    log::Info("relay: destination {} not allowed", dest->address);
    stream->Close();
    co_return;
  }
  // Built from the checked ip rather than the name, so that dialling needs no second lookup, which
  // could give another address.
  std::string target_addr = Addr{"", ip, hp->second}.ToString();
  // Named locals only around co_await: g++ 12 destroys some argument temporaries twice.
  const CancelToken stop = stop_.Token();
  const DialOptions direct;
  const std::string network = dest->udp ? "udp" : "tcp";
  auto target = co_await Dial(network, target_addr, direct, stop);
  if (!target) {
    stream->Close();
    co_return;
  }
  ConnPtr t = *target;
  // The earlier registration closes only the stream; this one lets a stop end reads waiting on the
  // target too.
  auto target_reg = stop_.Token().OnCancel([t] { t->Close(); });
  using namespace asio::experimental::awaitable_operators;
  if (dest->udp) {
    // One stream read is one datagram and one datagram is one stream write.
    // An idle flow ends after a minute.
    auto idle = [](Connection& c) { c.SetReadDeadline(Clock::now() + 60s); };
    auto up = [&]() -> Task<void> {
      // A UDP payload is at most 65507 bytes over IPv4, so a datagram fits whole and is never cut
      // by the buffer.
      CopyBuffer b(65536);
      auto buf = b.span();
      for (;;) {
        idle(*stream);
        auto n = co_await stream->Read(buf);
        if (!n || !co_await t->Write(buf.first(*n))) break;
      }
      // Closing both ends makes the other direction's pending read fail, so that it finishes too.
      t->Close();
      stream->Close();
    };
    auto down = [&]() -> Task<void> {
      CopyBuffer b(65536);
      auto buf = b.span();
      for (;;) {
        idle(*t);
        auto n = co_await t->Read(buf);
        if (!n || !co_await stream->Write(buf.first(*n))) break;
      }
      t->Close();
      stream->Close();
    };
    // Both coroutines use this frame's locals by reference, so it must not return before the two
    // of them have ended.
    co_await (up() && down());
    co_return;
  }
  auto up = [&]() -> Task<void> {
    // The batching copy needs Buffered(), which is called on mux::Stream; another kind of
    // connection gets the plain copy.
    auto* ms = dynamic_cast<mux::Stream*>(stream.get());
    // g++ 12 mishandles co_await inside a conditional expression: statements only.
    bool clean = false;
    {
      // The block gives the buffer back to the pool as soon as sending ends, not after a reply
      // that may go on for long.
      PooledBuffer buf(up_buffers_);
      if (ms) {
        clean = co_await CopyStream(*ms, *t, buf.span());
      } else {
        clean = co_await Copy(*stream, *t, buf.span());
      }
    }
    if (clean) {
      // The client finished sending: pass the half-close on, keep the reply path.
      if (auto tcp = std::dynamic_pointer_cast<TcpConn>(t)) {
        // The error is ignored: the target may have closed already, and down will notice that by
        // itself.
        std::error_code e;
        tcp->Socket().shutdown(asio::ip::tcp::socket::shutdown_send, e);
        co_return;
      }
    }
    // Reached after an error, or when the target is not a TcpConn. Closing t also ends the read in
    // down.
    t->Close();
  };
  auto down = [&]() -> Task<void> {
    // At most one multiplexer frame per read: a 64 KiB read would go out as a
    // full frame plus a 1-byte one, which the client then reads and forwards
    // on its own.
    {
      PooledBuffer buf(down_buffers_);
      // first() needs the frame size to fit the pool's 65535-byte buffers, so a larger
      // max_frame_size calls for larger buffers.
      co_await Copy(*t, *stream, buf.span().first(mux::Config{}.max_frame_size));
    }
    // Once the target has finished, the stream is closed in full, which also ends up if the client
    // is still sending.
    stream->Close();
    t->Close();
  };
  // After a half-close up has already returned, and this goes on waiting for down to deliver the
  // rest of the reply.
  co_await (up() && down());
  stream->Close();
  t->Close();
}

}  // namespace zv::relay
