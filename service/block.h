#pragma once
// The block switch: while it is on, nothing leaves the machine except through
// the tunnel's adapter, to the remote servers and do-not-route addresses, the
// core's own direct sockets (they carry the mark the core puts on them),
// DHCP, and, when the user allows it, the local network. It is one nftables
// table of our own, written whole in one `nft -f` transaction from a memory
// file (never a path another user could reach), so the rules are never seen
// half changed. Only addresses checked by the start request's parser and
// fixed texts of ours ever reach the script.
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/sock_ops.h"

namespace zv::service {

// The table's family and name, as nft names them.
inline constexpr const char* kBlockTable = "inet zorvik_block";
// The adapter the core creates; packets through it are the tunnel's.
inline constexpr const char* kAdapterName = "wintun";

struct BlockRules {
  std::vector<std::string> allowed;  // IPv4 addresses (servers, do-not-route), already checked
  bool allow_lan = false;
};

// The nft script that replaces the table with these rules (created when
// missing, so the same script serves the first time and every later change).
std::string BlockScript(const BlockRules& r);
// The nft script that removes the table, whether it is there or not.
std::string UnblockScript();

// The nft program (absolute path; root's PATH is not trusted to find it).
const std::string& NftTool();

// Runs one nft script as one transaction, read from a memory file.
Result<void> RunNftScript(const std::string& script, std::string* out = nullptr);

// Removes the table whatever any record says: a stopped service keeps a block
// the user turned on, so uninstalling is what takes it away for good.
void RemoveBlockTable();

class BlockSwitch {
 public:
  // state_file records that the switch is on (and with which LAN choice), so
  // a service that died keeps it and a later start knows it was meant.
  explicit BlockSwitch(std::string state_file = "");

  // Puts the table in place (or replaces it) with these rules.
  Result<void> Apply(const BlockRules& r);
  // Removes the table and the record; nothing when neither is there.
  void Remove();
  // At the service's start: a record left by an earlier run means the user
  // had the switch on and never disconnected, so whatever table is there
  // stays; without one, a table of ours left behind goes.
  void TidyAtStart();
  bool On() const;

 private:
  std::string state_file_;
  mutable std::mutex mu_;
  bool on_ = false;
};

}  // namespace zv::service
