/*
 * Listens on two loopback ports, one answering status requests as `mode` dictates and one
 * answering HTTP requests, where a POST to `/stop` counts as a stop. The handlers share `status`:
 * a stop sets it to 0 and the next status reply carries that value. Everything runs from Qt
 * signals, so the test must keep an event loop turning.
 */
#include "fake_tunnel.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace zv::test {

bool FakeTunnel::start() {
  connect(&status_, &QTcpServer::newConnection, this, &FakeTunnel::onStatusClient);
  connect(&service_, &QTcpServer::newConnection, this, &FakeTunnel::onServiceClient);
  // Port 0 lets the system pick free ports, so the port getters are useful only after this
  // succeeds.
  return status_.listen(QHostAddress::LocalHost, 0) && service_.listen(QHostAddress::LocalHost, 0);
}

void FakeTunnel::onStatusClient() {
  while (QTcpSocket* s = status_.nextPendingConnection()) {
    connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    // The buffer outlives this call through the lambda's copy, so a request split over several
    // reads is still assembled.
    auto request = std::make_shared<QByteArray>();
    connect(s, &QTcpSocket::readyRead, this, [this, s, request] {
      *request += s->readAll();
      if (!request->contains('}') || request->size() > 4096) return;
      ++statusRequests;
      switch (mode) {
        case Mode::Reply:
          s->write(QByteArray(R"({"status":)") + QByteArray::number(status) +
                   R"(,"error":0,"data_in":1024,"data_out":2048})");
          break;
        case Mode::Garbage:
          s->write("status: connected");
          break;
        case Mode::Huge:
          s->write(QByteArray(R"({"status":2,"pad":")") + QByteArray(1 << 20, 'x') + "\"}");
          break;
        case Mode::Silent:
          return;  // keeps the connection open and says nothing
      }
      // Closing waits for pending writes, so even the 1 MiB reply is sent first.
      s->disconnectFromHost();
    });
  }
}

void FakeTunnel::onServiceClient() {
  while (QTcpSocket* s = service_.nextPendingConnection()) {
    connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    auto request = std::make_shared<QByteArray>();
    connect(s, &QTcpSocket::readyRead, this, [this, s, request] {
      *request += s->readAll();
      if (!request->contains("\r\n\r\n")) return;
      bool stop = request->startsWith("POST /stop ");
      if (stop) {
        ++stops;
        status = 0;
      }
      s->write(stop ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      s->disconnectFromHost();
    });
  }
}

}  // namespace zv::test
