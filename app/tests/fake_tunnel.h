#pragma once
// The tunnel as the app sees it from outside: the core's control port on
// loopback (one JSON request per connection, the reply, then the close) and
// the local service's "/stop", which brings the status back to idle.

#include <QByteArray>
#include <QTcpServer>

namespace zv::test {

class FakeTunnel : public QObject {
 public:
  // How the control port answers: the status reply, bytes that are not
  // JSON, a reply far beyond any status (1 MiB), or nothing and no close.
  enum class Mode { Reply, Garbage, Huge, Silent };

  bool start();
  int statusPort() const { return status_.serverPort(); }
  int servicePort() const { return service_.serverPort(); }

  int status = 0;
  Mode mode = Mode::Reply;
  int stops = 0;
  int statusRequests = 0;

 private:
  void onStatusClient();
  void onServiceClient();
  QTcpServer status_, service_;
};

}  // namespace zv::test
