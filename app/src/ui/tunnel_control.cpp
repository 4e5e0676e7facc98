/*
 * Keeps the tunnel control shared by the whole process and implements its local default. The slot
 * is filled on first use, and current() hands out shared ownership, so a replaced control lives on
 * while a caller still holds it.
 */
#include "ui/tunnel_control.h"

#include "vpn/vpn_controller_desktop.h"

namespace zv::ui {
namespace {
std::shared_ptr<TunnelControl>& slot() {
  static std::shared_ptr<TunnelControl> control = std::make_shared<LocalTunnelControl>();
  return control;
}
}  // namespace

std::shared_ptr<TunnelControl> TunnelControl::current() { return slot(); }
void TunnelControl::setCurrent(std::shared_ptr<TunnelControl> control) {
  // A null control brings the default back, so current() does not return null.
  slot() = control ? std::move(control) : std::make_shared<LocalTunnelControl>();
}

LocalTunnelControl::LocalTunnelControl(QString host, int statusPort, QString serviceBase)
    : serviceBase_(std::move(serviceBase)) {
  if (!host.isEmpty()) vpn_.host = host;
  if (statusPort > 0) vpn_.port = quint16(statusPort);
}

QCoro::Task<bool> LocalTunnelControl::connected() {
  // An unreachable, silent or garbled control port reads as not connected.
  auto state = co_await vpn_.getState();
  co_return state && *state == app::VPNState::connected;
}

void LocalTunnelControl::stop() { runStop(); }

QCoro::Task<void> LocalTunnelControl::runStop() {
  // The address is set on the shared instance, not on vpn_.
  if (!serviceBase_.isEmpty()) app::VPNControllerDesktop::instance().setBaseUrl(serviceBase_);
  co_await vpn_.vpnStop();
}

}  // namespace zv::ui
