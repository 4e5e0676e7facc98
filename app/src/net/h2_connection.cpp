/*
 * Runs HTTP/2 requests as parallel streams over one TLS connection, with nghttp2 doing the framing
 * and a QSslSocket the transport. open() comes first and settles the state; request() then submits
 * a stream, flushes it and waits for its completion. Incoming bytes go from onReadyRead() into
 * nghttp2, whose callbacks fill the matching entry of `streams_`. A stream ends through its close,
 * its time-out or the failure of the connection, and `complete` makes the first of these win. An
 * idle timer closes a connection without open streams.
 */
#include "net/h2_connection.h"

#include <nghttp2/nghttp2.h>
#include <qcoro/qcorosignal.h>

#include <vector>

#include "net/tls.h"

namespace zv::net {

// Receive windows: with the protocol's 64 KiB defaults every 64 KiB of a
// reply waits for a window update round trip, and behind a proxy a large
// reply trickles so slowly that the origin's write time-out can cut it off,
// leaving the stream waiting until the proxy drops the connection.
constexpr uint32_t kStreamWindow = 16u << 20;
// 32 MiB, room for two streams that each fill their 16 MiB window.
constexpr int32_t kConnectionWindow = 32 << 20;

// Completion of one stream is announced from the event loop, never from
// inside nghttp2's callbacks, so the awaiting request resumes outside them.
class StreamDone : public QObject {
  Q_OBJECT
 signals:
  void done();
};

// Lives on the heap because nghttp2 keeps a pointer to it for reading the body and request()
// awaits its signal; moving the owning pointer into the map leaves the address unchanged.
struct H2Connection::Stream {
  HttpResponse response;
  QByteArray body;
  // Bytes of `body` already handed to nghttp2.
  qsizetype sent = 0;
  bool complete = false;
  StreamDone signal;
};

// nghttp2 calls plain functions, so the connection travels as the user pointer given when the
// session is created. An unknown stream id is ignored with 0, since another return value would
// signal an error to nghttp2.
struct Callbacks {
  static H2Connection* self(void* user) { return static_cast<H2Connection*>(user); }

  // Further header blocks of a stream, such as trailers, append to the same list, and a later
  // ":status" replaces an earlier one. Repeated names stay separate entries.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = self(user)->streams_.find(frame->hd.stream_id);
    if (it == self(user)->streams_.end()) return 0;
    QByteArray n(reinterpret_cast<const char*>(name), static_cast<qsizetype>(namelen));
    QByteArray v(reinterpret_cast<const char*>(value), static_cast<qsizetype>(valuelen));
    if (n == ":status") {
      it->second->response.status = v.toInt();
    } else if (!n.startsWith(':')) {
      it->second->response.headers.append({n, v});
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto it = self(user)->streams_.find(id);
    if (it != self(user)->streams_.end()) {
      it->second->response.body.append(reinterpret_cast<const char*>(data),
                                       static_cast<qsizetype>(len));
    }
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* user) {
    self(user)->finishStream(id, errorCode);
    return 0;
  }

  // Called repeatedly until the end flag is set. For a body of 20000 bytes and a length of 16384,
  // the first call copies 16384 and the second the other 3616, and sets the flag.
  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Connection::Stream*>(source->ptr);
    qsizetype left = s->body.size() - s->sent;
    size_t n = std::min(static_cast<size_t>(left), length);
    memcpy(buf, s->body.constData() + s->sent, n);
    s->sent += static_cast<qsizetype>(n);
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Connection::H2Connection(QString host, quint16 port, int idleMs, QObject* parent)
    : QObject(parent), host_(std::move(host)), port_(port) {
  idle_.setSingleShot(true);
  idle_.setInterval(idleMs);
  connect(&idle_, &QTimer::timeout, this, [this] {
    if (session_) {
      // Queues a GOAWAY frame, which flush() must write before the socket is asked to close.
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      flush();
    }
    if (socket_) socket_->disconnectFromHost();
    state_ = State::Closed;
    error_ = "connection closed after idling";
  });
}

H2Connection::~H2Connection() {
  // Null when the handshake never got as far as agreeing on HTTP/2.
  if (session_) nghttp2_session_del(session_);
}

QString H2Connection::peerAddress() const {
  return socket_ ? socket_->peerAddress().toString() : QString();
}

// Leaves Connecting once and wakes those waiting in settled(). Later calls do nothing, so a late
// event cannot overturn the outcome.
void H2Connection::settle(State s) {
  if (state_ != State::Connecting) return;
  state_ = s;
  emit openSettled();
}

QCoro::Task<H2Connection::State> H2Connection::settled() {
  // Waits just while connecting; once the state is settled the signal will not come again.
  if (state_ == State::Connecting) co_await qCoro(this, &H2Connection::openSettled);
  co_return state_;
}

QCoro::Task<H2Connection::State> H2Connection::open(QString address, int timeoutMs) {
  state_ = State::Connecting;
  if (timeoutMs > 0) {
    // A peer that takes the connection and never finishes the handshake.
    QTimer::singleShot(timeoutMs, this, [this, timeoutMs] {
      // The timer is not cancelled on success, so it has to recognise a settled connection and
      // leave it alone.
      if (state_ != State::Connecting) return;
      error_ = timedOutText(timeoutMs);
      fail(error_);
      if (socket_) socket_->abort();
    });
  }
  socket_ = new QSslSocket(this);
  QSslConfiguration conf = tlsConfiguration();
  conf.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2});
  socket_->setSslConfiguration(conf);
  connect(socket_, &QSslSocket::encrypted, this, [this] {
    // A server that does not choose h2 leaves another or no protocol here. That is reported as
    // NotH2, apart from a failure, and no nghttp2 session is created.
    if (socket_->sslConfiguration().nextNegotiatedProtocol() !=
        QSslConfiguration::ALPNProtocolHTTP2) {
      socket_->disconnectFromHost();
      settle(State::NotH2);
      return;
    }
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::onClose);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    // The setting above covers streams only; the window of the connection, stream 0, has to be
    // raised separately.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    // Sends the client preface and settings before waiters learn that the connection is ready.
    flush();
    settle(State::Ready);
    armIdle();
  });
  connect(socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
    // Keeps the precise certificate error, which the handlers below then prefer to the socket's
    // general text.
    if (!errors.isEmpty()) error_ = errors.first().errorString();
  });
  connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    fail(error_.isEmpty() ? socket_->errorString() : error_);
  });
  connect(socket_, &QSslSocket::disconnected, this,
          [this] { fail(error_.isEmpty() ? QStringLiteral("connection closed") : error_); });
  connect(socket_, &QSslSocket::readyRead, this, &H2Connection::onReadyRead);
  // The peer name sets both the TLS server name and the name the certificate must carry.
  socket_->connectToHostEncrypted(address, port_, host_);
  co_return co_await settled();
}

// Ends the connection and every unfinished stream on it. Several signals can report one breakdown,
// so repeated calls must be harmless: the first error text is kept and finished streams are
// skipped.
void H2Connection::fail(const QString& error) {
  // The close that follows a refused protocol is expected and must not turn NotH2 into Closed.
  if (state_ == State::NotH2) return;
  if (error_.isEmpty()) error_ = error;
  if (state_ == State::Connecting) {
    state_ = State::Closed;
    emit openSettled();
  }
  state_ = State::Closed;
  idle_.stop();
  for (auto& [id, s] : streams_) {
    if (s->complete) continue;
    s->complete = true;
    // Status 0 marks a failure, even if a real status had already arrived before the connection
    // broke.
    s->response.status = 0;
    s->response.error = error_;
    QMetaObject::invokeMethod(&s->signal, &StreamDone::done, Qt::QueuedConnection);
  }
}

void H2Connection::onReadyRead() {
  if (!session_) return;
  QByteArray data = socket_->readAll();
  received_ += static_cast<quint64>(data.size());
  ssize_t rv =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.constData()),
                               static_cast<size_t>(data.size()));
  if (rv < 0) {
    // fail() runs before abort() so that the protocol error, not the resulting disconnect, is what
    // the streams report.
    fail(QString("h2 protocol error: ") + nghttp2_strerror(static_cast<int>(rv)));
    socket_->abort();
    return;
  }
  // Receiving can queue answers such as window updates and acknowledgements, which nghttp2 does
  // not send by itself.
  flush();
  // When nghttp2 wants neither to read nor to write, the session is over, for instance after a
  // GOAWAY with no streams left.
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    fail("connection closed by server");
    socket_->disconnectFromHost();
  }
}

// Has to follow whatever queues frames. The buffer belongs to nghttp2 and is valid until its next
// send call, which suffices because write() copies it.
void H2Connection::flush() {
  if (!session_ || !socket_) return;
  for (;;) {
    const uint8_t* out = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &out);
    if (n <= 0) break;
    socket_->write(reinterpret_cast<const char*>(out), n);
  }
}

void H2Connection::finishStream(int32_t id, uint32_t errorCode) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->complete) return;
  Stream& s = *it->second;
  s.complete = true;
  // A clean close without a ":status" is no usable response either, so it is reported as a failure
  // too.
  if (errorCode != NGHTTP2_NO_ERROR || s.response.status == 0) {
    s.response.status = 0;
    s.response.error = QString("stream reset: ") + nghttp2_http2_strerror(errorCode);
  }
  QMetaObject::invokeMethod(&s.signal, &StreamDone::done, Qt::QueuedConnection);
}

// Starts the idle countdown when no stream is unfinished. A completed stream whose request() has
// not resumed yet does not count as busy.
void H2Connection::armIdle() {
  bool busy = false;
  for (auto& [id, s] : streams_) busy = busy || !s->complete;
  if (!busy && state_ == State::Ready) idle_.start();
}

// `receivedAtStart` is the connection's byte count from when the request was sent. Equal counts
// mean total silence; a single byte for any stream is enough to spare the connection.
void H2Connection::timeOutStream(int32_t id, int timeoutMs, quint64 receivedAtStart) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->complete) return;
  const QString error = timedOutText(timeoutMs);
  if (received_ == receivedAtStart) {
    // Not a byte from the server since the stream began: the connection
    // itself is dead (a dropped route, a peer gone silent). Every stream on
    // it fails, and the next request opens a new one.
    error_ = error;
    fail(error);
    if (socket_) socket_->abort();
    return;
  }
  // The connection is alive but this stream is not answered: only it ends.
  Stream& s = *it->second;
  s.complete = true;
  // Drops a partly received answer, so a timed-out request does not look like a short reply.
  s.response = HttpResponse{};
  s.response.error = error;
  // `complete` is already set, so the close callback caused by this reset finds nothing left to
  // do.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  flush();
  QMetaObject::invokeMethod(&s.signal, &StreamDone::done, Qt::QueuedConnection);
}

// Failures come back as a response with an error text. The time limit runs from submission, and 0
// or less means no limit.
QCoro::Task<HttpResponse> H2Connection::request(HttpRequest request, int timeoutMs) {
  if (state_ != State::Ready) {
    HttpResponse r;
    r.error = error_.isEmpty() ? QStringLiteral("connection not ready") : error_;
    co_return r;
  }
  idle_.stop();
  QByteArray path = request.url.path(QUrl::FullyEncoded).toLatin1();
  if (path.isEmpty()) path = "/";
  if (request.url.hasQuery()) path += "?" + request.url.query(QUrl::FullyEncoded).toLatin1();
  QByteArray authority = host_.toLatin1();
  // Port 443 or none leaves the bare host; port 8443 gives "host:8443".
  if (request.url.port() > 0 && request.url.port() != 443) {
    authority += ":" + QByteArray::number(request.url.port());
  }
  std::vector<std::pair<QByteArray, QByteArray>> fields = {{":method", request.method},
                                                           {":scheme", "https"},
                                                           {":authority", authority},
                                                           {":path", path}};
  for (const auto& header : request.headers) {
    QByteArray lower = header.first.toLower();
    // Connection-specific fields are forbidden in HTTP/2; the authority replaces Host.
    if (lower == "host" || lower == "connection" || lower == "keep-alive" ||
        lower == "transfer-encoding" || lower == "upgrade" || lower == "proxy-connection") {
      continue;
    }
    // HTTP/2 requires field names in lower case.
    fields.emplace_back(lower, header.second);
  }
  // These entries point into `fields`, which must stay unchanged until the submit call has copied
  // them.
  std::vector<nghttp2_nv> nva;
  for (auto& field : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(field.first.data()),
                   reinterpret_cast<uint8_t*>(field.second.data()),
                   static_cast<size_t>(field.first.size()),
                   static_cast<size_t>(field.second.size()), NGHTTP2_NV_FLAG_NONE});
  }
  auto stream = std::make_unique<Stream>();
  stream->body = request.body;
  nghttp2_data_provider provider;
  provider.source.ptr = stream.get();
  provider.read_callback = &Callbacks::readBody;
  // A null provider ends the stream with its headers, so a request without a body sends no data
  // frames.
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      request.body.isEmpty() ? nullptr : &provider, nullptr);
  if (id < 0) {
    HttpResponse r;
    r.error = QString("h2 submit failed: ") + nghttp2_strerror(id);
    armIdle();
    co_return r;
  }
  Stream* raw = stream.get();
  // Registered before flush(), so callbacks can find the stream from the first frame on.
  streams_.emplace(id, std::move(stream));
  const quint64 receivedAtStart = received_;
  flush();
  QTimer limit;
  limit.setSingleShot(true);
  connect(&limit, &QTimer::timeout, this,
          [this, id, timeoutMs, receivedAtStart] { timeOutStream(id, timeoutMs, receivedAtStart); });
  if (timeoutMs > 0) limit.start(timeoutMs);
  // flush() may already have ended the stream, in which case there is nothing to wait for.
  if (!raw->complete) co_await qCoro(&raw->signal, &StreamDone::done);
  limit.stop();
  // The response is moved out before erase() destroys the stream, and the stream is gone before
  // armIdle() looks for busy ones.
  HttpResponse out = std::move(raw->response);
  streams_.erase(id);
  armIdle();
  co_return out;
}

}  // namespace zv::net

#include "h2_connection.moc"
