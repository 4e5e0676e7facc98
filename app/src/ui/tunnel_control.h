#pragma once
// What the account page needs of the tunnel: is it up, and stop it. The
// default reads the core's control port and asks the local service to stop;
// the VPN controller can stand in for it once the home screen owns one.

#include <qcoro/qcorotask.h>

#include <QString>
#include <memory>

#include "vpn/vpn_controller.h"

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

// The VPN controller's control-port read and the local service's "/stop"
// (the same bounded exchanges the home screen makes). Host, port and service
// address come from the deployment settings unless given here (tests).
class LocalTunnelControl : public TunnelControl {
 public:
  explicit LocalTunnelControl(QString host = {}, int statusPort = 0, QString serviceBase = {});
  QCoro::Task<bool> connected() override;
  void stop() override;

 private:
  QCoro::Task<void> runStop();
  app::VPNContronller vpn_;
  QString serviceBase_;
};

}  // namespace zv::ui
