#pragma once
// Which program opened a flow that entered the adapter from this machine: the
// flow's addresses name a socket in the kernel's socket table, the socket's
// inode names the process holding it, the process its executable.
//
// Costs one socket-table query and one look through a process's descriptors
// per flow when the owner is one of the last few seen (a browser opening many
// connections); otherwise the processes of the socket's user are searched,
// bounded in number. Platforms without such a table find no owner.
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "util/asio_util.h"
#include "util/error.h"

namespace zv::approute {

struct FlowAddrs {
  bool tcp = true;
  asio::ip::address src;  // this machine's end
  uint16_t sport = 0;
  asio::ip::address dst;
  uint16_t dport = 0;
};

class FlowOwners {
 public:
  // The full path of the executable whose process holds the flow's socket.
  Result<std::string> ProgramOf(const FlowAddrs& f);

 private:
  std::mutex mu_;
  std::deque<int> recent_;  // owners of the last flows, newest first
};

}  // namespace zv::approute
