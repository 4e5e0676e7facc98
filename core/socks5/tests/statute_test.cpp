// Byte-exact tests of every SOCKS5 message and datagram form.
#include <gtest/gtest.h>

#include <future>

#include "socks5/statute/auth.h"
#include "socks5/statute/datagram.h"
#include "socks5/statute/message.h"
#include "socks5/statute/method.h"
#include "util/net_conn.h"
#include "util/runtime.h"

using namespace zv;
using namespace zv::socks5::statute;
using Bytes = std::vector<uint8_t>;

namespace {

// Takes ints so that tables can list bytes without casts; each value keeps only its low eight
// bits, so entries must stay within 0 to 255.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(uint8_t(x));
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
const Bytes kV6Loop = B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// Runs a coroutine on the runtime and blocks the calling thread until it ends, rethrowing any
// exception it threw. Call it from the test thread: a runtime thread blocked here might be the one
// the task needs to finish.
template <typename T>
T RunSync(Runtime& rt, Task<T> t) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.Exec(), std::move(t), [&p](std::exception_ptr e, T v) {
    if (e)
      p.set_exception(e);
    else
      p.set_value(std::move(v));
  });
  return f.get();
}

}  // namespace

// Rows that parse check the fields, the consumed length and the bytes written back; failing rows
// check only the error. Version and count are read one after the other, so a lone 5 ends in a
// plain EOF, while a method list cut short gives an unexpected EOF.
TEST(MethodRequest, Table) {
  struct Case {
    const char* name;
    Bytes in;
    std::string err;  // empty: parses
    uint8_t ver;
    Bytes methods;
    // Bytes consumed, which for a row that parses is two plus the number of methods; in the third
    // row that is 4 of 8 input bytes, so the following request is left alone.
    std::size_t used;
  } cases[] = {
      {"no auth", B({5, 1, 0}), "", 5, B({0}), 3},
      {"nmethods 0", B({5, 0}), "", 5, {}, 2},
      {"stops at its end", Cat(B({5, 2, 0, 2}), B({5, 1, 0, 1})), "", 5, B({0, 2}), 4},
      {"version not checked", B({4, 1, 0}), "", 4, B({0}), 3},
      {"empty", {}, "EOF", 0, {}, 0},
      {"no nmethods", B({5}), "EOF", 0, {}, 0},
      {"short methods", B({5, 2, 0}), "unexpected EOF", 0, {}, 0},
  };
  for (auto& c : cases) {
    std::size_t used = 0;
    auto r = ParseMethodRequest(c.in, &used);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().msg, c.err) << c.name;
      EXPECT_TRUE(r.error().is(Errc::kEof)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    EXPECT_EQ(r->Ver, c.ver) << c.name;
    EXPECT_EQ(r->NMethods, c.methods.size()) << c.name;
    EXPECT_EQ(r->Methods, c.methods) << c.name;
    EXPECT_EQ(used, c.used) << c.name;
    EXPECT_EQ(r->Bytes(), Bytes(c.in.begin(), c.in.begin() + c.used)) << c.name;
  }
  EXPECT_EQ(MethodRequest::New(5, {0, 2}).Bytes(), B({5, 2, 0, 2}));
  EXPECT_EQ((MethodReply{5, 0xff}.Bytes()), (std::array<uint8_t, 2>{5, 0xff}));
  auto mr = ParseMethodReply(B({5, 2}));
  ASSERT_TRUE(mr);
  EXPECT_EQ(mr->Method, 2);
}

// Here version and user length are read together, so a single byte is already an unexpected EOF,
// unlike in the method request. The password length is read on its own: input that stops right
// after "bob" gives a plain EOF. Empty user and password are both accepted.
TEST(UserPassRequest, Table) {
  struct Case {
    const char* name;
    Bytes in;
    std::string err;
    std::string user, pass;
  } cases[] = {
      {"user and password", Cat(Cat(B({1, 3}), Str("bob")), Cat(B({2}), Str("pw"))), "", "bob",
       "pw"},
      {"both empty", B({1, 0, 0}), "", "", ""},
      {"wrong version", Cat(B({5, 3}), Str("bob")), "unsupported auth version: 5", "", ""},
      {"empty", {}, "EOF", "", ""},
      {"one byte", B({1}), "unexpected EOF", "", ""},
      {"short user", Cat(B({1, 3}), Str("bo")), "unexpected EOF", "", ""},
      {"no plen", Cat(B({1, 3}), Str("bob")), "EOF", "", ""},
      {"short pass", Cat(Cat(B({1, 3}), Str("bob")), Cat(B({4}), Str("pw"))), "unexpected EOF", "",
       ""},
  };
  for (auto& c : cases) {
    auto r = ParseUserPassRequest(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().msg, c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    EXPECT_EQ(std::string(r->User.begin(), r->User.end()), c.user) << c.name;
    EXPECT_EQ(std::string(r->Pass.begin(), r->Pass.end()), c.pass) << c.name;
    EXPECT_EQ(r->Bytes(), c.in) << c.name;
    EXPECT_EQ(UserPassRequest::New(c.user, c.pass).Bytes(), c.in) << c.name;
  }
  EXPECT_EQ((UserPassReply{1, AuthFailure}.Bytes()), (std::array<uint8_t, 2>{1, 1}));
}

// Input that ends early yields a prefix naming the step that failed, then the cause. The steps are
// version with command, RSV with address type, and the address with its port. Command and RSV
// values pass through unchecked, as the rows with 9 and 7 show, whereas version and address type
// are validated.
TEST(Request, Table) {
  struct Case {
    const char* name;
    Bytes in;
    std::string err;
    uint8_t cmd, rsv, atyp;
    std::string text;  // AddrSpec::String()
    // IPv4 addresses are held in 16-byte form after parsing, so this is 16 for both families and 0
    // when only a name was sent.
    std::size_t ip_len;
  } cases[] = {
      {"ipv4", B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), "", 1, 0, 1, "127.0.0.1:80", 16},
      {"empty name", B({5, 1, 0, 3, 0, 1, 187}), "", 1, 0, 3, ":443", 0},
      {"name", Cat(Cat(B({5, 1, 0, 3, 11}), Str("example.com")), B({0, 80})), "", 1, 0, 3,
       "example.com:80", 0},
      {"ipv6", Cat(Cat(B({5, 3, 0, 4}), kV6Loop), B({0x1f, 0x90})), "", 3, 0, 4, "[::1]:8080", 16},
      {"rsv kept", B({5, 1, 7, 1, 10, 1, 2, 3, 1, 0}), "", 1, 7, 1, "10.1.2.3:256", 16},
      {"command not checked", B({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), "", 9, 0, 1, "0.0.0.0:0", 16},
      {"version 4", B({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), "unrecognized SOCKS version[4]"},
      {"atyp 5", B({5, 1, 0, 5, 1, 2, 3, 4}), "unrecognized address type"},
      {"empty", {}, "failed to get request version and command, EOF"},
      {"one byte", B({5}), "failed to get request version and command, unexpected EOF"},
      {"no rsv", B({5, 1}), "failed to get request RSV and address type, EOF"},
      {"short ipv4", B({5, 1, 0, 1, 127}), "failed to get request, unexpected EOF"},
      {"no name length", B({5, 1, 0, 3}), "failed to get request, EOF"},
      {"short name", Cat(B({5, 1, 0, 3, 5}), Str("ab")), "failed to get request, unexpected EOF"},
      {"no ipv6 port", Cat(B({5, 1, 0, 4}), kV6Loop), "failed to get request, unexpected EOF"},
  };
  for (auto& c : cases) {
    std::size_t used = 0;
    auto r = ParseRequest(c.in, &used);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().msg, c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    EXPECT_EQ(r->Version, 5) << c.name;
    EXPECT_EQ(r->Command, c.cmd) << c.name;
    EXPECT_EQ(r->Reserved, c.rsv) << c.name;
    EXPECT_EQ(r->DstAddr.AddrType, c.atyp) << c.name;
    EXPECT_EQ(r->DstAddr.String(), c.text) << c.name;
    EXPECT_EQ(r->DstAddr.IP.size(), c.ip_len) << c.name;
    EXPECT_EQ(used, c.in.size()) << c.name;
    EXPECT_EQ(r->Bytes(), c.in) << c.name;
  }
  // The input ends right at the address type, so this passes only if the type is rejected before
  // any address bytes are read. It also checks the code that callers can match instead of the
  // text.
  auto bad = ParseRequest(B({5, 1, 0, 5}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsErr(bad.error(), kCodeUnrecognizedAddrType));
}

// Encodes each address form, compares it with the literal bytes, then parses those bytes again.
// Ports are written high byte first: 1080 is 4 * 256 + 56, hence 0x04, 0x38.
TEST(Reply, BytesTable) {
  AddrSpec v4;
  v4.AddrType = ATYPIPv4;
  v4.IP = *IPAddress::Parse("127.0.0.1");
  v4.Port = 1080;
  AddrSpec v4mapped = v4;
  const uint8_t four[4] = {192, 168, 1, 2};
  // The address is stored as 16 bytes here, yet with the IPv4 type the wire must carry just its
  // last four.
  v4mapped.IP = IPAddress::V4Mapped(four);
  v4mapped.Port = 53;
  AddrSpec v6;
  v6.AddrType = ATYPIPv6;
  v6.IP = *IPAddress::Parse("::1");
  v6.Port = 443;
  AddrSpec v4as6 = v4;  // ATYP 4 with an IPv4 address: its 16-byte form
  v4as6.AddrType = ATYPIPv6;
  AddrSpec name;
  name.AddrType = ATYPDomain;
  name.FQDN = "a.test";
  name.Port = 80;

  struct Case {
    const char* name;
    uint8_t rep;
    AddrSpec addr;
    Bytes want;
  } cases[] = {
      {"ipv4", 0, v4, B({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38})},
      {"ipv4 in 16-byte form", 0, v4mapped, B({5, 0, 0, 1, 192, 168, 1, 2, 0, 53})},
      {"ipv6", 0, v6, Cat(Cat(B({5, 0, 0, 4}), kV6Loop), B({1, 0xbb}))},
      {"ipv4 as ipv6", 5, v4as6,
       B({5, 5, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, 0x04, 0x38})},
      {"name", 0, name, Cat(Cat(B({5, 0, 0, 3, 6}), Str("a.test")), B({0, 80}))},
  };
  for (auto& c : cases) {
    // The version is not set, so the leading 5 in the expected bytes has to come from Reply
    // itself.
    Reply r;
    r.Response = c.rep;
    r.BndAddr = c.addr;
    EXPECT_EQ(r.Bytes(), c.want) << c.name;
    auto back = ParseReply(c.want);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->Response, c.rep) << c.name;
    EXPECT_EQ(back->BndAddr.Port, c.addr.Port) << c.name;
  }
  auto short_reply = ParseReply(B({5, 0}));
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().msg, "failed to get reply RSV and address type, EOF");
}

// Several rows sit on the length limits. An IPv4 datagram may be its bare 10-byte header with an
// empty payload, while IPv6 and name headers must be followed by at least one byte.
TEST(Datagram, ParseTable) {
  const Bytes v4hdr = B({0, 0, 0, 1, 10, 0, 0, 1, 0, 53});
  const Bytes v6hdr = Cat(Cat(B({0, 0, 0, 4}), kV6Loop), B({0, 53}));
  // Also 10 bytes, 4 + 1 + 3 + 2, so the rejected bare header shows that names have a limit of
  // their own and not just the IPv4 one.
  const Bytes namehdr = Cat(Cat(B({0, 0, 0, 3, 3}), Str("abc")), B({0, 7}));
  struct Case {
    const char* name;
    Bytes in;
    std::string err;
    uint8_t frag;
    std::string dst;
    Bytes data;
  } cases[] = {
      {"ipv4, exactly 10 bytes: empty payload", v4hdr, "", 0, "10.0.0.1:53", {}},
      {"ipv4 with data", Cat(v4hdr, Str("hi")), "", 0, "10.0.0.1:53", Str("hi")},
      {"frag 1 parsed like any other", B({0, 0, 1, 1, 10, 0, 0, 1, 0, 53, 9}), "", 1, "10.0.0.1:53",
       B({9})},
      {"rsv not checked", B({0xab, 0xcd, 0, 1, 10, 0, 0, 1, 0, 53}), "", 0, "10.0.0.1:53", {}},
      {"9 bytes", B({0, 0, 0, 1, 10, 0, 0, 1, 0}), "datagram to short"},
      {"ipv6, 22 bytes", v6hdr, "datagram to short"},
      {"ipv6, 23 bytes", Cat(v6hdr, B({7})), "", 0, "[::1]:53", B({7})},
      {"name without data", namehdr, "datagram to short"},
      {"name with one byte", Cat(namehdr, B({1})), "", 0, "abc:7", B({1})},
      {"name longer than datagram", B({0, 0, 0, 3, 200, 1, 2, 3, 4, 5, 6}), "datagram to short"},
      {"atyp 5", B({0, 0, 0, 5, 1, 2, 3, 4, 5, 6}), "unrecognized address type"},
  };
  // Bound by reference because the parsed payload points into c.in; parsing a temporary would
  // leave it dangling.
  for (auto& c : cases) {
    auto r = ParseDatagram(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().msg, c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    EXPECT_EQ(r->Frag, c.frag) << c.name;
    EXPECT_EQ(r->DstAddr.String(), c.dst) << c.name;
    EXPECT_EQ(Bytes(r->Data.begin(), r->Data.end()), c.data) << c.name;
    // The payload is a view into the given bytes, not a copy.
    EXPECT_EQ(r->Data.data() + r->Data.size(), c.in.data() + c.in.size()) << c.name;
  }
}

TEST(Datagram, ValuesAndHeader) {
  const Bytes wire =
      Cat(Cat(B({0, 0, 1, 3, 9}), Str("localhost")), Cat(B({0x13, 0x88}), Str("ping")));
  auto d = ParseDatagram(wire);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->Bytes(), wire);
  // The header is everything before the four payload bytes of "ping"; the port 0x13, 0x88 in it is
  // 19 * 256 + 136 = 5000.
  EXPECT_EQ(*d->Header(), Bytes(wire.begin(), wire.end() - 4));

  // RSV goes out with its high byte 0.
  const Bytes rsv_wire = B({1, 2, 0, 1, 127, 0, 0, 1, 0, 9, 0xee});  // the view needs it alive
  auto r = ParseDatagram(rsv_wire);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->Bytes(), B({0, 2, 0, 1, 127, 0, 0, 1, 0, 9, 0xee}));

  AddrSpec v6;
  v6.AddrType = ATYPIPv6;
  v6.IP = *IPAddress::Parse("::1");
  v6.Port = 53;
  const Bytes payload = Str("q");
  EXPECT_EQ(*Datagram::New(v6, payload).Bytes(),
            Cat(Cat(B({0, 0, 0, 4}), kV6Loop), B({0, 53, 'q'})));

  // The type is none of the encodable ones. New returns no error itself, so the bad type surfaces
  // only when values() produces the fields.
  AddrSpec bad;
  bad.AddrType = 9;
  auto v = Datagram::New(bad, payload).values(true);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().msg, "invalid address type: 9");
}

// The initialisers are positional: name, IP, port, address type. The text follows what is filled
// in: an IP beats a name even under the domain type, IPv6 gets brackets, and with neither only the
// port remains.
TEST(AddrSpec, TextForms) {
  const uint8_t four[4] = {192, 0, 2, 7};
  struct Case {
    AddrSpec a;
    std::string want;
  } cases[] = {
      {{"", IPAddress::V4Mapped(four), 80, ATYPIPv4}, "192.0.2.7:80"},
      {{"", IPAddress::V4(four), 80, ATYPIPv4}, "192.0.2.7:80"},
      {{"", *IPAddress::Parse("2001:db8::5"), 443, ATYPIPv6}, "[2001:db8::5]:443"},
      {{"example.com", {}, 8080, ATYPDomain}, "example.com:8080"},
      {{"example.com", IPAddress::V4(four), 1, ATYPDomain}, "192.0.2.7:1"},  // the IP wins
      {{"", {}, 0, 0}, ":0"},
  };
  for (auto& c : cases) EXPECT_EQ(c.a.String(), c.want);
}

TEST(IPAddress, FormsCompareAlike) {
  const uint8_t four[4] = {127, 0, 0, 1};
  const uint8_t zero[4] = {};
  EXPECT_TRUE(IPAddress::V4(four).Equal(IPAddress::V4Mapped(four)));
  EXPECT_TRUE(IPAddress::V4Mapped(four).Equal(*IPAddress::Parse("127.0.0.1")));
  EXPECT_FALSE(IPAddress::V4(four).Equal(*IPAddress::Parse("::1")));
  EXPECT_FALSE(IPAddress::V4(four).Equal(IPAddress{}));
  EXPECT_TRUE(IPAddress::V4Mapped(zero).IsUnspecified());
  EXPECT_TRUE(IPAddress::Parse("::")->IsUnspecified());
  EXPECT_FALSE(IPAddress{}.IsUnspecified());
  EXPECT_FALSE(IPAddress::V4(four).IsUnspecified());
  EXPECT_EQ(IPAddress{}.String(), "<nil>");
}

// The stream form reads exactly one message and fails with the same texts as
// the byte form when the stream ends early.
TEST(StreamForms, ReadExactlyOneMessageOverTcp) {
  Runtime rt(2);
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());

  // Dialing can finish before accept() is called because the system completes the handshake for a
  // listening socket. EXPECT is used since a fatal ASSERT contains a bare return, which does not
  // compile in a lambda that returns a value.
  auto pair = [&] {
    auto c = RunSync(rt, Dial("tcp", addr, {}));
    EXPECT_TRUE(c);
    return std::pair<ConnPtr, ConnPtr>(*c, std::make_shared<TcpConn>(acc.accept()));
  };

  {
    auto [client, server] = pair();
    // A method request, a request for host:80 and four extra bytes, sent as one run so that
    // reading too far in either parser would eat into what follows.
    const Bytes msgs = Cat(
        Cat(B({5, 2, 0, 2}), Cat(Cat(B({5, 1, 0, 3, 4}), Str("host")), B({0, 80}))), Str("rest"));
    // One byte per write makes short reads likely, so the parsers have to keep reading until a
    // field is complete.
    for (uint8_t b : msgs) ASSERT_TRUE(RunSync(rt, client->Write(std::span(&b, 1))));
    auto mr = RunSync(rt, ParseMethodRequest(*server));
    ASSERT_TRUE(mr);
    EXPECT_EQ(mr->Methods, B({0, 2}));
    auto req = RunSync(rt, ParseRequest(*server));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->DstAddr.String(), "host:80");
    std::array<uint8_t, 4> rest{};
    ASSERT_TRUE(RunSync(rt, ReadFull(*server, rest)));
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), Str("rest"));
  }
  // The cuts fall before the version, after it, after the command and inside the address, so each
  // reading step is made to fail.
  for (Bytes cut : {Bytes{}, B({5}), B({5, 1}), B({5, 1, 0, 1, 127})}) {
    auto [client, server] = pair();
    if (!cut.empty()) ASSERT_TRUE(RunSync(rt, client->Write(cut)));
    client->Close();
    auto got = RunSync(rt, ParseRequest(*server));
    auto want = ParseRequest(cut);
    ASSERT_FALSE(got);
    ASSERT_FALSE(want);
    EXPECT_EQ(got.error().msg, want.error().msg);
  }
  {
    auto [client, server] = pair();
    ASSERT_TRUE(RunSync(rt, client->Write(Cat(B({1, 2}), Str("u")))));
    client->Close();
    auto got = RunSync(rt, ParseUserPassRequest(*server));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, "unexpected EOF");
  }
}
