#pragma once
// What the account page needs of the tunnel: is it up, and stop it. The
// default reads the core's control port and asks the local service to stop;
// the VPN controller can stand in for it once the home screen owns one.

#include <qcoro/qcorotask.h>

#include <QString>
#include <memory>

namespace zv::ui {

class TunnelControl {
 public:
  virtual ~TunnelControl() = default;
  // True only when the core reports the tunnel connected; an unreachable or
  // garbled control port reads as not connected.
  virtual QCoro::Task<bool> connected() = 0;
  // Asks for the tunnel to stop; returns at once, nobody waits for it.
  virtual void stop() = 0;

  static std::shared_ptr<TunnelControl> current();
  static void setCurrent(std::shared_ptr<TunnelControl> control);
};

// The core's control port (one JSON request per connection, reply read until
// the core closes) and the local service's "/stop".
class LocalTunnelControl : public TunnelControl {
 public:
  explicit LocalTunnelControl(QString host = QStringLiteral("127.0.0.1"), int statusPort = 5433,
                              QString serviceBase = QStringLiteral("http://127.0.0.1:5413"));
  QCoro::Task<bool> connected() override;
  void stop() override;

  // The core's status number, or -1 when the port gave no readable answer.
  QCoro::Task<int> status();

  // Bounds on one control-port exchange.
  static constexpr int kConnectTimeoutMs = 500;
  static constexpr int kReplyTimeoutMs = 2000;
  static constexpr qint64 kMaxReplyBytes = 64 * 1024;

 private:
  QCoro::Task<void> postStop();
  QString host_;
  int statusPort_;
  QString serviceBase_;
};

}  // namespace zv::ui
