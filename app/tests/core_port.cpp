/*
 * Runs a control server on its own runtime for the life of the object, answering status requests
 * with fixed figures.
 */
#include "core_port.h"

#include "main/control.h"
#include "util/runtime.h"

namespace zv::test {

struct CorePort::Impl {
  // Declared before server, which is built from its executor and so must be destroyed first.
  Runtime rt{2};
  cli::ControlServer server{rt.Exec(), [] { return cli::ServerStatus{2, 0, 0, 0}; }};
};

CorePort::CorePort(const std::string& crashLogDir) : impl_(std::make_unique<Impl>()) {
  if (!crashLogDir.empty()) impl_->server.SetCrashLogDir(crashLogDir);
  if (impl_->server.Listen("127.0.0.1:0")) impl_->server.Serve();
}

CorePort::~CorePort() { impl_->server.Close(); }

uint16_t CorePort::port() const { return impl_->server.Port(); }

void CorePort::close() { impl_->server.Close(); }

}  // namespace zv::test
