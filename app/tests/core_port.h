#pragma once
// The tunnel core's real control port, run in the test process on a free
// loopback port and serving a given crash-log folder. Kept apart from the Qt
// sources: the core's headers and Qt's keywords do not meet.
#include <cstdint>
#include <memory>
#include <string>

namespace zv::test {

class CorePort {
 public:
  // An empty dir serves no crash-log folder.
  explicit CorePort(const std::string& crashLogDir);
  ~CorePort();
  uint16_t port() const;
  // Closes the listener: later connections are refused.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::test
