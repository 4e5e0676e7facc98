/*
 * Builds a stack in layers and takes it down in reverse. NewStack obtains a device and passes it
 * to NewStackOnDevice, which wraps it in an endpoint, claims the lwIP core and starts the two
 * together. The Stack owns both, while the core keeps only a raw pointer to the endpoint, so Close
 * shuts the core down first.
 */
#include "ipstack/stack.h"

#include "ipstack/lwip_core.h"
#include "log/log.h"
#include "util/platform.h"

namespace zv::ipstack {
namespace {

// Running this twice changes nothing, so NewStack and NewStackOnDevice can both apply it. An empty
// CC becomes "bbr", which then triggers the notice below.
StackConfig WithDefaults(StackConfig c) {
  if (c.CC.empty()) c.CC = "bbr";
  if (c.MTU == 0) c.MTU = 1500;
  return c;
}

// lwIP's congestion control is fixed (Reno); say so once rather than per stack.
void NoteCongestionControl(const std::string& cc) {
  static std::once_flag once;
  if (cc == "reno") return;
  // The flag is shared by the whole process: after "bbr" has been logged, a later stack asking for
  // "cubic" logs nothing.
  std::call_once(once, [&] {
    zv::log::Info("TCP congestion control {} is not available in this stack, using reno", cc);
  });
}

}  // namespace

Result<std::unique_ptr<Endpoint>> NewLinkEndpoint(iobased::TUNDevicePtr device, uint32_t mtu) {
  // Darwin and iOS devices put a 4-byte address family before each packet.
  int offset = (OsPlatform == OSPlatformDarwin || OsPlatform == OSPlatformIOS) ? 4 : 0;
  if (mtu == 0) return Err("MTU size is zero");
  if (!device) return Err("RW interface is nil");
  return std::make_unique<Endpoint>(std::move(device), mtu, offset);
}

Result<std::unique_ptr<Stack>> NewStack(const StackConfig& config, Executor handler_ex) {
  StackConfig c = WithDefaults(config);
  Result<iobased::CreatedTun> tun;
  if (c.TunFd != 0) {
    tun = iobased::NewTunDeviceFromFd(c.TunFd);
  } else {
    tun = iobased::CreateTunDevice(
        c.DeviceName.empty() ? std::string(iobased::wintunDeviceName) : c.DeviceName, c.Offload);
  }
  if (!tun) return Err(tun.error());
  zv::log::Info("create {} tundevice: {}", platform::OsName(), tun->name);
  auto st = NewStackOnDevice(c, tun->device, tun->name, std::move(handler_ex));
  if (!st) {
    // The device was created or adopted here, so a failed stack must not leave it open.
    tun->device->Close();
    return st;
  }
  // The platform devices never wait in Write (a full ring or queue drops the packet).
  (*st)->ep_->SetDirectWrites(true);
  return st;
}

Result<std::unique_ptr<Stack>> NewStackOnDevice(const StackConfig& config,
                                                iobased::TUNDevicePtr device,
                                                std::string device_name, Executor handler_ex) {
  StackConfig c = WithDefaults(config);
  auto ep = NewLinkEndpoint(std::move(device), c.MTU);
  if (!ep) return Err(ep.error());
  NoteCongestionControl(c.CC);
  auto core = detail::LwipCore::Create(std::move(handler_ex), c.MTU);
  if (!core) return Err(core.error());
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Stack> s(new Stack());
  s->core_ = std::move(*core);
  s->ep_ = std::move(*ep);
  s->device_name_ = std::move(device_name);
  s->mtu_ = c.MTU;
  // On failure s is destroyed, and its destructor runs Close on the core and endpoint already
  // stored in it.
  if (auto r = s->core_->Start(s->ep_.get()); !r) return Err(r.error());
  s->ep_->Attach(s->core_.get());
  zv::log::Debug("IP stack runs on {}",
                 s->OnHandlersLoop() ? "the flow thread" : "a thread of its own");
  return s;
}

Stack::~Stack() { Close(); }

bool Stack::OnHandlersLoop() const { return core_ && core_->SharesHandlersLoop(); }

void Stack::AddHandler(std::shared_ptr<StackHandler> handler) {
  if (core_) core_->SetHandler(std::move(handler));
}

Result<void> Stack::Close() {
  // A concurrent second caller blocks until the first has finished; later calls, including the
  // destructor's, do nothing.
  std::call_once(close_once_, [this] {
    if (core_) core_->Shutdown();
    if (ep_) {
      ep_->Attach(nullptr);
      ep_->Wait();
      ep_->Close();
      ep_.reset();  // joins both link loops
    }
  });
  return {};
}

}  // namespace zv::ipstack
