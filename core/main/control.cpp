/*
 * Answers status requests on a local TCP port. The accept loop counts each connection against its
 * user's slots and gives it a task of its own, which feeds the received chunks to a RequestReader
 * until a request or an error comes out, replies if the command is known, and closes. The reader
 * finds the end of the first JSON value with a byte scan before the JSON library parses it. Listen
 * must succeed before Serve has any effect; Close ends the loop, and the destructor waits for it.
 */
#include "main/control.h"

#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <mutex>

#include "log/log.h"
#include "util/net_conn.h"
#include "util/runtime.h"
#include "util/socket_owner.h"

namespace zv::cli {

namespace {

using json = nlohmann::json;

// Builds the DOM of the first value and notes where and why parsing stopped.
class FirstValueSax {
 public:
  explicit FirstValueSax(json& j) : dom_(j, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t pos, const std::string& last_token, const nlohmann::detail::exception& ex) {
    failed = true;
    error_pos = pos;
    error = ex.what();
    at_end = last_token.empty() || last_token == "<end of input>";
    // Returning false makes the parser stop here; the caller reads the noted fields instead of
    // catching an exception.
    return false;
  }
  bool failed = false;
  bool at_end = false;
  std::size_t error_pos = 0;
  std::string error;

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

}  // namespace

DecodeResult DecodeControlRequest(std::string_view buf) {
  DecodeResult out;
  // Nothing but blanks yet: wait for more.
  if (buf.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  json j;
  FirstValueSax sax(j);
  json::sax_parse(buf.begin(), buf.end(), &sax, json::input_format_t::json, /*strict=*/false);
  // The parser's position also counts the read that hits the end of input: an unterminated string
  // of 3 bytes such as "ab fails at position 4, past the buffer, and so counts as incomplete.
  if (sax.failed) {
    // Running out of input mid-value means the value is not complete yet.
    if (sax.at_end || sax.error_pos > buf.size()) return out;
    out.kind = DecodeResult::kError;
    out.error = sax.error;
    return out;
  }
  // A bare null is accepted as a request with an empty command, which the connection task closes
  // without a reply.
  if (j.is_null()) {
    out.kind = DecodeResult::kOk;
    return out;
  }
  if (!j.is_object()) {
    out.kind = DecodeResult::kError;
    out.error = std::string("json: cannot unmarshal ") + j.type_name() + " into value of type ControlRequest";
    return out;
  }
  for (auto& [k, v] : j.items()) {
    // Members come in key order, upper case first, so if both CMD and cmd are present the value of
    // cmd is the one kept. A null member leaves its field as it was.
    std::string* field = IEquals(k, "cmd") ? &out.req.cmd : IEquals(k, "arg") ? &out.req.arg : nullptr;
    if (!field || v.is_null()) continue;
    if (!v.is_string()) {
      out.kind = DecodeResult::kError;
      out.error = std::string("json: cannot unmarshal ") + v.type_name() + " into field " + k + " of type string";
      return out;
    }
    *field = v.get<std::string>();
  }
  out.kind = DecodeResult::kOk;
  return out;
}

namespace {

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that may stand outside strings in a JSON value, besides brackets and quotes.
bool MayStandOutsideStrings(unsigned char c) {
  if (IsBlank(c) || (c >= '0' && c <= '9')) return true;
  // The letters are those of true, false and null, plus E for exponents. Passing this test does
  // not make the value valid; it only lets the scan go on, and the parser decides later.
  switch (c) {
    case ',': case ':': case '-': case '+': case '.':
    case 't': case 'r': case 'u': case 'e': case 'E': case 'f': case 'a': case 'l': case 's': case 'n':
      return true;
    default:
      return false;
  }
}

DecodeResult DecodeError(std::string msg) {
  DecodeResult r;
  r.kind = DecodeResult::kError;
  r.error = std::move(msg);
  return r;
}

}  // namespace

// Keeps the result for later Feed calls and releases the buffer, so Empty() is true from here on
// even though bytes had arrived.
DecodeResult RequestReader::Finish(DecodeResult r) {
  done_ = r;
  buf_.clear();
  buf_.shrink_to_fit();
  return r;
}

DecodeResult RequestReader::Feed(std::string_view bytes) {
  // Past this line the buffer holds at most kMaxRequest bytes, since a longer one has already
  // ended in Finish, so the subtraction below cannot wrap. With 65000 bytes held, a chunk of 4096
  // adds only 65537 - 65000 = 537.
  if (done_) return *done_;
  // One byte past the limit is enough to tell a request that is too long.
  buf_.append(bytes.substr(0, std::min(bytes.size(), kMaxRequest + 1 - buf_.size())));
  // The value ends at byte `end`, or byte `end - 1` cannot belong to JSON: parse once.
  auto parse = [this](std::size_t end) {
    auto d = DecodeControlRequest(std::string_view(buf_).substr(0, end));
    // Reporting kIncomplete here would leave the caller waiting for bytes that the scan has
    // already ruled out.
    if (d.kind == DecodeResult::kIncomplete) d = DecodeError("unexpected end of JSON input");
    return Finish(std::move(d));
  };
  // The scan state lives in members, so a chunk may end anywhere, even between a backslash and the
  // character it escapes.
  for (; !scalar_ && scanned_ < buf_.size(); ++scanned_) {
    const unsigned char c = static_cast<unsigned char>(buf_[scanned_]);
    if (!started_) {
      if (IsBlank(c)) continue;
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        in_string_ = true;
      } else {
        scalar_ = true;
        break;
      }
      continue;
    }
    // Brackets inside strings are not counted. In {"cmd":"}"} the brace at index 8 is skipped, the
    // one at index 10 brings depth_ to 0, and the first 11 bytes are parsed.
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (depth_ == 0) return parse(scanned_ + 1);
      } else if (c < 0x20) {
        // JSON forbids raw control characters in strings, so no later byte can repair the value.
        return parse(scanned_ + 1);
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '{':
      case '[':
        // The first bracket set depth_ to 1, so the 65th open level is refused, before the
        // recursive structure is ever built.
        if (++depth_ > kMaxDepth) return Finish(DecodeError("exceeded max depth"));
        break;
      case '}':
      case ']':
        // Bracket kinds are not compared: {] also reaches 0 here, and the parser then rejects it.
        if (--depth_ == 0) return parse(scanned_ + 1);
        break;
      default:
        if (!MayStandOutsideStrings(c)) return parse(scanned_ + 1);
    }
  }
  // A scalar is parsed again on each call while incomplete: "nu" waits, and once "ll" follows, the
  // whole null is accepted. A number is refused as soon as it parses, since it is no object.
  if (scalar_) {
    // Any few bytes of a number or literal already make it whole or wrong.
    auto d = DecodeControlRequest(buf_);
    if (d.kind != DecodeResult::kIncomplete) return Finish(std::move(d));
  }
  if (buf_.size() > kMaxRequest)
    return Finish(DecodeError("request longer than " + std::to_string(kMaxRequest) + " bytes"));
  return {};
}

std::string EncodeServerStatus(const ServerStatus& s) {
  // Doubled braces are how fmt writes a literal brace.
  return fmt::format("{{\"status\":{},\"error\":{},\"data_in\":{},\"data_out\":{}}}", s.status, s.error, s.data_in,
                     s.data_out);
}

ControlServer::~ControlServer() {
  // The accept task uses this object, so it must have ended before the members go. Connection
  // tasks are not waited for; they hold their own copies of what they use.
  Close();
  wg_.Wait();
}

Result<void> ControlServer::Listen(const std::string& address) {
  auto a = Addr::Parse("tcp", address);
  if (!a) return Err(a.error());
  acc_strand_ = asio::make_strand(ex_);
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(acc_strand_);
  asio::ip::tcp::endpoint ep(a->ip, a->port);
  std::error_code ec;
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::Error("tcp server listen error: listen tcp {}: {}", address, ec.message());
    return Err(ec.message());
  }
  // Read back from the socket, so that listening on port 0 gives the port the system picked. acc_
  // is set only after every step succeeded, which makes Serve and Close do nothing after a failed
  // Listen.
  port_ = acc->local_endpoint().port();
  acc_ = acc;
  return {};
}

void ControlServer::Serve() {
  if (!acc_) return;
  // Counted before the task is spawned, so a Wait cannot return between the spawn and the task's
  // first step.
  wg_.Add(1);
  asio::co_spawn(acc_strand_, [this]() -> Task<void> {
    co_await AcceptLoop();
    wg_.Done();
  }, asio::detached);
}

void ControlServer::Close() {
  if (!acc_) return;
  // The acceptor lives on its strand; closing it there fails the pending accept.
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(acc_strand_, [acc = acc_, &done] {
    std::error_code ec;
    acc->close(ec);
    done.set_value();
  });
  // Blocks until the strand has run the handler, which also keeps the local promise alive for it.
  // Calling Close from that strand would therefore wait forever.
  f.wait();
  acc_.reset();
}

// Connections held at once, by the user owning the connecting socket.
struct ControlServer::Slots {
  std::mutex mu;
  std::map<uint32_t, int> per_user;
  int total = 0;

  bool Take(uint32_t uid, const Limits& l) {
    std::lock_guard lk(mu);
    // The lookup creates an entry at 0 for a new user; a refusal removes it again, so refused
    // users do not fill the map.
    int& mine = per_user[uid];
    if (total >= l.total || mine >= l.per_user) {
      if (mine == 0) per_user.erase(uid);
      return false;
    }
    ++mine;
    ++total;
    return true;
  }
  void Give(uint32_t uid) {
    std::lock_guard lk(mu);
    --total;
    if (--per_user[uid] <= 0) per_user.erase(uid);
  }
};

Task<void> ControlServer::AcceptLoop() {
  // The loop keeps its own reference, because Close resets acc_ while an accept may still be
  // finishing. The limits are copied once too, so later changes would not reach it.
  auto acc = acc_;
  auto slots = std::make_shared<Slots>();
  const Limits limits = limits_;
  asio::steady_timer pause(acc_strand_);
  bool warned = false;
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(use_nothrow);
    if (ec) {
      if (!acc->is_open() || ec == asio::error::operation_aborted) break;
      // Out of descriptors (or another passing failure): the listener stays,
      // and accepting resumes once connections have ended.
      if (!warned) log::Warn("control port: accept: {}", ec.message());
      warned = true;
      // Without the pause, an accept that keeps failing at once would spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    warned = false;
    // The user is known only while the connecting socket is open; one closed
    // already needs no answer.
    uint32_t uid = 0;
    // Where owners cannot be looked up, every connection counts as uid 0, so the per-user limit
    // then holds for all users together.
    if (SocketOwnersKnown()) {
      auto owner = PeerOwner(sock.native_handle());
      if (!owner) continue;  // sock closes here
      uid = owner->uid;
    }
    if (!slots->Take(uid, limits)) continue;
    auto conn = std::make_shared<TcpConn>(std::move(sock));
    // Set once and not renewed by later reads, so sending a byte at a time gains no extra time.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + limits.request_deadline);
    Spawn(ex_, [conn, status = status_, slots, uid]() -> Task<void> {
      // The destructor returns the slot on every way out of the task.
      struct Give {
        std::shared_ptr<Slots> slots;
        uint32_t uid;
        ~Give() { slots->Give(uid); }
      } give{slots, uid};
      RequestReader reader;
      std::vector<uint8_t> chunk(4096);
      for (;;) {
        auto n = co_await conn->Read(chunk);
        if (!n) {
          if (!reader.Empty() || !n.error().is(Errc::kEof)) {
            log::Error("tcp server decode error: {}", n.error().is(Errc::kEof) ? "unexpected EOF" : n.error().msg);
          } else {
            log::Error("tcp server decode error: EOF");
          }
          conn->Close();
          co_return;
        }
        auto d = reader.Feed(std::string_view(reinterpret_cast<char*>(chunk.data()), *n));
        if (d.kind == DecodeResult::kIncomplete) continue;
        if (d.kind == DecodeResult::kError) {
          log::Error("tcp server decode error: {}", d.error);
          conn->Close();
          co_return;
        }
        // Unlike member names, the command is compared exactly: "Status" gets no reply.
        if (d.req.cmd == "status") {
          const std::string text = EncodeServerStatus(status());
          // A client that does not read its reply would otherwise keep its slot.
          conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
          co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        }
        conn->Close();
        co_return;
      }
    });
  }
}

}  // namespace zv::cli
