// Installing and controlling the service (the one-shot commands install, uninstall, start,
// stop, restart, vercheck and set_proxy), and the proxy address the installer leaves beside
// the executable. Run from one-shot commands or early in the start-up; not synchronised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "installation/service.h"

namespace installation {

inline constexpr std::string_view kInstallerProxyFile = ".tarn_sc_proxy_from_installer";

// Removes a previous installation (a failure only warns), then installs the running executable
// as the service and starts it. The version is not used.
errors::Status InstallAndStartService(ServiceDefinition def, std::string_view version,
                                      const Settings& settings = {});
errors::Status StopAndUninstallService(const ServiceDefinition& def, const Settings& settings = {});
errors::Status StartService(const ServiceDefinition& def, const Settings& settings = {});
errors::Status StopService(const ServiceDefinition& def, const Settings& settings = {});
errors::Status RestartService(const ServiceDefinition& def, const Settings& settings = {});
// The vercheck exit code: 1 when the version is older than "0.0.0.0" would allow, else 0.
int CheckVersion(const ServiceDefinition& def, std::string_view version);

// The proxy URL the installer left in ".tarn_sc_proxy_from_installer" beside the executable,
// or none; the file is deleted in every case once its path is known.
std::optional<std::string> Proxy();

// Writes the value, as it is, to ".tarn_sc_proxy_from_installer" in the working directory,
// readable and writable by the owner only (0600).
errors::Status createProxyFile(std::string_view value);

// The one-shot commands: the process exit code (0, or -1 for a failed service control), with
// the failure logged at ERROR ("Failed to install: %v", ...).
int RunInstall(std::string_view version, const Settings& settings = {});
int RunUninstall(const Settings& settings = {});
int RunStart(const Settings& settings = {});
int RunStop(const Settings& settings = {});
int RunRestart(const Settings& settings = {});
int RunVercheck(std::string_view version);
// set_proxy: a failure is printed to standard output; the exit code is always 0.
int RunSetProxy(std::string_view value);

}  // namespace installation
