/*
 * Checks the handshake at two levels: the message encoders and decoders alone on hand-made bytes,
 * then whole handshakes over loopback. The peer there is either a relay, set up through its
 * options, or a bare socket served from a second thread, because the helper that runs a handshake
 * blocks its caller until the coroutine ends. Captured log text shows which step failed and that
 * the token is not written out.
 */
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "ksocks/handshake.h"
#include "ksocks/session.h"
#include "log/log.h"
#include "relay/relay.h"
#include "util/bytes.h"
#include "util/testing.h"

using namespace zv;
using namespace zv::ksocks;
using zv::testing::RunSync;
using namespace std::chrono_literals;

namespace {

PKey BuiltinKey() { return std::move(*ParseRsaPublicKey(RawRsaPubKey())); }

DialFunc PlainDial() {
  return [](std::string n, std::string a, const CancelToken& t) -> Task<Result<ConnPtr>> {
    DialOptions none;
    co_return co_await Dial(n, a, none, t);
  };
}

struct HandshakeTest : ::testing::Test {
  // Declared before relays, so it is destroyed after them.
  Runtime rt{2};
  std::vector<std::shared_ptr<relay::Relay>> relays;
  std::shared_ptr<relay::Relay> StartRelay(relay::Options o = {}) {
    o.key_file = ZV_TESTBED_KEY_FILE;
    if (o.allow.empty()) o.allow.push_back(*relay::Cidr::Parse("127.0.0.0/8"));
    auto r = relay::Relay::Start(rt.Exec(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    relays.push_back(*r);
    return *r;
  }
  void TearDown() override {
    for (auto& r : relays) r->Stop();
  }
  Result<std::shared_ptr<KelvraSession>> Handshake(const std::string& addr, const std::string& token,
                                                   const CancelToken& tok = {}) {
    // The handshake borrows the key, address and token; they stay valid because RunSync returns
    // only when it has ended.
    auto key = BuiltinKey();
    return RunSync(rt, NewKelvraSession(PlainDial(), tok, addr, token, 0, key.get()));
  }
};

}  // namespace

// Request: 2 bytes of token length, 10 of token, 1 of force_update and two 16-byte fields make 45.
// Reply: 1 of opcode, 2 of length, 1 of code, 32 of key and IV, 2 of dns length, 4 of dns and 4
// for the two limits make 46. Its length field leaves out the first 3, hence 43.
TEST(HandshakeCodec, RequestAndReplyLayouts) {
  RequestPlain req{std::string(10, 't'), 0, {}, {}};
  req.aes_key_in.fill(0xAA);
  auto plain = EncodeRequestPlain(req);
  ASSERT_EQ(plain.size(), 45u);
  EXPECT_EQ(U16(plain.data()), 10);
  EXPECT_EQ(plain[12], 0);      // force_update
  EXPECT_EQ(plain[13], 0xAA);   // aes_key_in starts after it
  auto back = DecodeRequestPlain(plain);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, req.token);

  ReplyPlain rep;
  rep.dns = {0x0A, 0, 0, 1};
  rep.max_stream = 3;
  rep.conn_timeout = 60;
  auto b = EncodeReplyPlain(rep);
  ASSERT_EQ(b.size(), 46u);
  EXPECT_EQ(b[0], OP_SessionRSP);
  EXPECT_EQ(U16(b.data() + 1), 43);
  auto d = DecodeReplyPlain(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->max_stream, 3);
  EXPECT_EQ(d->conn_timeout, 60);

  // The cases that cut the reply also set pkt_len to the new size minus 3 (41 gives 38, 44 gives
  // 41), so that the refusal comes from the fields and not from a length mismatch.
  struct Bad {
    const char* why;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"wrong opcode", [&] { auto x = b; x[0] = 3; return x; }()},
      {"wrong pkt_len", [&] { auto x = b; x[1] = 44; return x; }()},
      {"too short for its fields", [&] { auto x = b; x.resize(41); P16(x.data() + 1, 38); return x; }()},
      {"dns shorter than 4", [&] { auto x = b; P16(x.data() + 36, 2); x.resize(44); P16(x.data() + 1, 41); return x; }()},
      {"dns above 982", [&] { auto x = b; P16(x.data() + 36, 983); return x; }()},
      {"empty", {}},
  };
  for (auto& c : bad) {
    auto r = DecodeReplyPlain(c.bytes);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().msg, "invalid response") << c.why;
  }
  // A refusal needs nothing past its code.
  std::vector<uint8_t> refusal = {OP_SessionRSP, 1, 0, 3};
  // Here pkt_len is 1, the code byte alone, so the code has to be read before the other fields are
  // asked for.
  auto rr = DecodeReplyPlain(refusal);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->code, 3);
}

TEST(HandshakeCodec, BuiltinKeyIsAnRsaPublicKey) {
  EXPECT_TRUE(ParseRsaPublicKey(RawRsaPubKey()));
  EXPECT_EQ(ParseRsaPublicKey("not pem").error().msg, "invalid public key in decode");
  // An EC key is a valid public key, but not RSA.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_NE(ec, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, ec);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text must be copied before BIO_free.
  std::string pem(data, std::size_t(len));
  BIO_free(bio);
  EVP_PKEY_free(ec);
  auto r = ParseRsaPublicKey(pem);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid public key to rsaPublicKey");
}

// The acceptor listens from its construction on, so the client can connect before the thread
// reaches accept. The thread closes without answering, which is why the handshake itself must
// fail.
TEST_F(HandshakeTest, RequestOnTheWireIs259BytesForATenByteToken) {
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto fut = std::async(std::launch::async, [&] {
    auto s = acc.accept();
    std::vector<uint8_t> got(300);
    std::size_t n = 0;
    std::error_code ec;
    while (n < 259 && !ec) n += s.read_some(asio::buffer(got.data() + n, got.size() - n), ec);
    s.close();
    got.resize(n);
    return got;
  });
  auto r = Handshake(addr, "0123456789");
  EXPECT_FALSE(r);
  auto wire = fut.get();
  ASSERT_EQ(wire.size(), 259u);
  EXPECT_EQ(wire[0], 0x01);
  EXPECT_EQ(wire[1], 0x00);
  EXPECT_EQ(wire[2], 0x01);
}

TEST_F(HandshakeTest, SucceedsAgainstRelayEncryptedAndPlain) {
  log::Capture cap;
  relay::Options o;
  o.dns = "10.0.0.1";
  o.max_streams = 7;
  o.conn_timeout = 42;
  auto relay = StartRelay(o);
  // The longest token that fits: 210 plus 35 bytes of other fields is 245, and PKCS#1 v1.5 padding
  // needs the remaining 11 of the 256-byte block.
  const std::string token(210, 'k');
  auto s = Handshake(relay->Address(), token);
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ((*s)->MaxStream, 7u);
  EXPECT_EQ((*s)->ConnTimeout, 42);
  EXPECT_EQ((*s)->DNS.to_string(), "::ffff:10.0.0.1");
  EXPECT_TRUE((*s)->Conn->Encrypted());
  EXPECT_EQ(relay->last_token, token);
  (*s)->Close();

  relay::Options p;
  p.plain = true;
  auto plain_relay = StartRelay(p);
  auto ps = Handshake(plain_relay->Address(), "tok");
  ASSERT_TRUE(ps);
  EXPECT_FALSE((*ps)->Conn->Encrypted());
  EXPECT_FALSE(cap.Contains(token));
}

TEST_F(HandshakeTest, RefusalsCarryTheServersCode) {
  log::Capture cap;
  for (int code : {1, 3, 4, 9}) {
    relay::Options o;
    o.refuse = code;
    auto relay = StartRelay(o);
    auto s = Handshake(relay->Address(), "secret-token-value");
    ASSERT_FALSE(s);
    // The kind marks a session error; the code then tells one refusal from another.
    EXPECT_TRUE(s.error().is(Errc::kSession));
    EXPECT_EQ(s.error().code, code);
    EXPECT_EQ(s.error().msg, "session setup failed: " + std::to_string(code));
    EXPECT_TRUE(cap.Contains("session setup failed: " + std::to_string(code)));
  }
  EXPECT_FALSE(cap.Contains("secret-token-value"));
}

TEST_F(HandshakeTest, FailuresBeforeAndAfterTheRequest) {
  log::Capture cap;
  // Nothing listens: code 5.
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string closed = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  // Binding to port 0 yielded a free port; closing the acceptor leaves it with no listener, so the
  // connect is refused.
  acc.close();
  auto s = Handshake(closed, "t");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, ErrorUnreachable);
  EXPECT_TRUE(cap.Contains("NewKelvraSession DialContext " + closed));

  // A 211-byte token does not fit the RSA block: nothing is sent.
  auto relay = StartRelay();
  // One byte more than fits: 211 + 35 = 246, against 245.
  auto big = Handshake(relay->Address(), std::string(211, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(cap.Contains("NewKelvraSession EncryptPKCS1v15"));
  EXPECT_TRUE(relay->last_token.empty());

  // A reply split over two segments is refused by the single-read rule.
  relay::Options split;
  split.split_reply = true;
  auto sr = StartRelay(split);
  // The client's read returns before the second segment arrives, so the announced length does not
  // match what came.
  auto r = Handshake(sr->Address(), "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid response");
  EXPECT_TRUE(cap.Contains("invalid response: "));
}

TEST_F(HandshakeTest, CancellingWhileWaitingForTheReplyClosesTheConnection) {
  log::Capture cap;
  asio::ip::tcp::acceptor acc(rt.Context(), {asio::ip::make_address("127.0.0.1"), 0});
  std::string addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  auto server = std::async(std::launch::async, [&] {
    auto s = acc.accept();
    std::vector<uint8_t> b(4096);
    std::error_code ec;
    while (!ec) s.read_some(asio::buffer(b), ec);  // never answers; ends when the client closes
    return true;
  });
  CancelSource cs;
  auto fut = std::async(std::launch::async, [&] { return Handshake(addr, "t", cs.Token()); });
  // Gives the handshake time to send its request and block in the read; the log checks below
  // depend on having got that far.
  std::this_thread::sleep_for(200ms);
  cs.Cancel();
  auto r = fut.get();
  ASSERT_FALSE(r);
  // The server thread returns once its read fails or meets the end of the stream, so getting a
  // result proves the client closed.
  EXPECT_TRUE(server.get());
  EXPECT_TRUE(cap.Contains("NewKelvraSession context done, stop reading kelvrasession"));
  EXPECT_TRUE(cap.Contains("NewKelvraSession conn.Read " + addr));
}
