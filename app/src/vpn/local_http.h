#pragma once
// One HTTP/1.1 exchange with the local service, over a loopback connection of
// the app's own: before a byte is sent, the program that took the connection
// is checked (a start request carries the account token, and any local user
// could have taken the port while the service was down).

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace zv::app {

struct LocalReply {
  int status = 0;     // 0: no reply; `error` says why
  QByteArray body;
  QString error;
  bool untrusted = false;  // the listener is not the service: nothing was sent
};

// base: "http://127.0.0.1:5413". The service closes each connection after its
// reply; the body is what came before the close (bounded by Content-Length).
QCoro::Task<LocalReply> localServiceRequest(QUrl base, QByteArray method, QString path, QByteArray body,
                                            int timeoutMs);

// What the app shows when a program other than the service holds its port.
QString untrustedServiceText();

}  // namespace zv::app
