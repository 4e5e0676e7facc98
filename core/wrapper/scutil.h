#pragma once
// The host DNS of a Darwin machine through the system configuration tool
// `scutil`: the primary network service's "Setup" DNS is saved, rewritten to
// the tunnel's DNS and restored at the end. The tool is driven through its
// standard input, so the program is a parameter: tests give a stand-in.
// POSIX code, compiled everywhere; only the Darwin build wires it to the DNS task.
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace zv::wrapper {

struct DNSPayload {
  std::string DomainName;
  std::vector<std::string> ServerAddresses;
};

// Runs the program with each line (trimmed, plus a line feed) on its standard
// input and returns its standard output split into lines.
Result<std::vector<std::string>> execSCutilScript(const std::vector<std::string>& lines,
                                                  const std::string& program = "scutil");

// Parsers and script builders, free of the tool so they can be checked alone.
Result<std::string> ParsePrimaryService(const std::vector<std::string>& output);
DNSPayload ParseDNSPayload(const std::vector<std::string>& output);
std::vector<std::string> WriteDNSScript(const std::string& service, const std::string& typ,
                                        std::vector<std::string> addresses);

Result<std::string> getNetworkService(const std::string& program = "scutil");
Result<DNSPayload> getDNSForService(const std::string& service, const std::string& typ,
                                    const std::string& program = "scutil");
Result<void> writeDNSForService(const std::string& service, const std::string& typ,
                                const std::vector<std::string>& addresses, const std::string& program = "scutil");

class DNSManager {
 public:
  DNSManager(std::string serviceId, std::string program = "scutil")
      : ServiceId(std::move(serviceId)), program_(std::move(program)) {}

  std::string ServiceId;
  std::vector<std::string> OriginStateDNS;  // kept for the record, never written
  std::vector<std::string> OriginSetupDNS;

  // Writes `address, "*"` to the service's "Setup" DNS.
  Result<void> ChangeDNS(const std::string& address);
  void SaveOriginDNS();
  // True when the saved DNS is back (the manager is then done with).
  bool RestoreOriginDNS();
  // The record as the log shows it.
  std::string Text() const;

 private:
  std::string program_;
};

}  // namespace zv::wrapper
