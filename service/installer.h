#pragma once
// `zorvik-service install` / `uninstall`: the Linux counterpart of the Windows
// batch installer. Under systemd the service becomes a unit that restarts it;
// elsewhere it is started as a daemon with a pid file. The group whose members
// may run the VPN is created and the invoking user (PKEXEC_UID / SUDO_UID)
// added to it. Both commands are idempotent.
#include <string>
#include <vector>

namespace zv::service {

struct InstallOptions {
  std::string self;                       // absolute path of this program
  std::vector<std::string> run_args;      // options handed to `run`
  std::string group = "zorvikvpn";
  std::string unit_dir = "/etc/systemd/system";
  std::string pid_file = "/run/zorvik-service.pid";
  std::string log_file = "/var/log/zorvik-service.log";
  int port = 5413;
  bool systemd = false;  // systemd runs the machine
};

inline constexpr const char* kUnitName = "zorvik-service.service";
// A file of this name beside the program: the system's package installed it
// and runs the service (the app looks for the same mark beside itself).
inline constexpr const char* kSystemServiceMark = "system-service";

bool SystemdRuns();
// The unit file's text.
std::string UnitText(const InstallOptions& o);

// Exit status 0 on success; explains failures on standard error.
int Install(const InstallOptions& o);
int Uninstall(const InstallOptions& o);

}  // namespace zv::service
