// The service as the host's service manager (systemd) sees it: its definition, the unit file
// written for it, and the controls install, uninstall, start, stop and restart, carried out by
// writing the unit and calling systemctl. The unit directory and the systemctl command are
// settings, so tests can use a temporary directory and a recording script.
// Plain values and functions; run from one-shot commands, not synchronised.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace installation {

inline constexpr std::string_view kServiceName = "VeziVizuzizaraRar";
inline constexpr std::string_view kServiceDisplayName = "Tarn Site Controller Service";
inline constexpr std::string_view kServiceDescription = "Tarn Site Controller manages devices.";

// Texts in control failures that mean "nothing to do", which callers test for.
inline constexpr std::string_view kServiceDoesNotExist = "the service does not exist";
inline constexpr std::string_view kNotInstalled = "the service is not installed";

struct ServiceDefinition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Executable;        // set at installation
  std::string WorkingDirectory;  // set at installation
  // Optional lines of the unit that this service leaves empty.
  std::string RootDirectory;
  std::string UserName;
  std::string ReloadSignal;
  std::string PIDFile;
  bool LogOutput = false;
};

// Name, display name and description of this program's service; the rest empty.
ServiceDefinition DefaultServiceDefinition();

struct Settings {
  std::string unit_dir = "/etc/systemd/system/";
  std::string systemctl = "systemctl";
  // Called while the service is removed (remote access's clean-up).
  std::function<void()> uninstall_hook;
};

// The unit file's text for the definition.
std::string UnitText(const ServiceDefinition& def);

// The platform's service object: a definition it can work with, and the controls.
class Service {
 public:
  // Fails for a definition without a name.
  static errors::Result<Service> New(const ServiceDefinition& def, const Settings& settings);

  // "install", "uninstall", "start", "stop" or "restart"; failures read
  // "Failed to <action> <display name>: <cause>".
  errors::Status Control(std::string_view action) const;

  std::string UnitPath() const;

 private:
  Service(ServiceDefinition def, Settings settings)
      : def_(std::move(def)), settings_(std::move(settings)) {}
  errors::Status Install() const;
  errors::Status Uninstall() const;
  errors::Status Systemctl(std::string_view verb, bool with_unit = true) const;

  ServiceDefinition def_;
  Settings settings_;
};

// Whether the process runs interactively rather than under the service manager: true without
// systemd, inside a container, or when not started by the service manager. TARN_SC_SERVICE_MODE
// ("true"/"false") decides instead when set.
bool IsInteractive();

// Runs a program with arguments (no shell), returning its combined output; a non-zero exit
// fails with "\"<command line>\" failed: exit status N, <output>".
errors::Result<std::string> RunCommand(const std::string& program,
                                       const std::vector<std::string>& args);

}  // namespace installation
