#include "installation/installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "autoupdate/versions.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "pkg/systemenv/systemenv.h"

namespace installation {

namespace {

bool Contains(const errors::Error& e, std::string_view needle) {
  return e.Message().find(needle) != std::string::npos;
}

// Go-style "<context>, <cause>" wrapping used by these messages.
errors::Error Commaf(const errors::Error& cause, std::string_view context) {
  return errors::Error::WithText(cause, fmt::format("{}, {}", context, cause));
}

}  // namespace

errors::Status StopAndUninstallService(const ServiceDefinition& def, const Settings& settings) {
  logging::Debugf("Uninstall {} service ...", def.Name);
  auto s = Service::New(def, settings);
  if (!s) return errors::Fail(Commaf(s.error(), "failed to create service object"));
  logging::Debugf("Stopping {} ...", def.Name);
  if (auto st = s->Control("stop"); !st && !Contains(st.error(), "service does not exist")) {
    logging::Warnf("Could not to stop service, {}", st.error());
  }
  if (settings.uninstall_hook) settings.uninstall_hook();
  logging::Debugf("Uninstalling {} ...", def.Name);
  if (auto st = s->Control("uninstall"); !st && !Contains(st.error(), "is not installed")) {
    return errors::Fail(
        errors::Error::WithText(st.error(), fmt::format("failed to uninstall {}", st.error())));
  }
  logging::Infof("Uninstalled {} service", def.Name);
  return errors::Ok();
}

errors::Status InstallAndStartService(ServiceDefinition def, std::string_view /*version*/,
                                      const Settings& settings) {
  if (auto st = StopAndUninstallService(def, settings); !st) {
    logging::Warnf("Failed to uninstall previous version");
  }
  auto exe = systemenv::ExecutablePath();
  if (!exe) logging::Panicf("Failed to get local bin path, {}", exe.error());
  def.Executable = *exe;
  def.WorkingDirectory = systemenv::Dir(*exe);
  logging::Debugf("Installing {} service at {}...", def.Name, def.Executable);
  auto s = Service::New(def, settings);
  if (!s) return errors::Fail(Commaf(s.error(), "failed to create service object"));
  if (auto st = s->Control("install"); !st) {
    return errors::Fail(Commaf(st.error(), "failed to install service"));
  }
  logging::Debugf("Starting {} service ...", def.Name);
  if (auto st = s->Control("start"); !st) {
    return errors::Fail(Commaf(st.error(), "failed to start service"));
  }
  logging::Infof("Installed {} service", def.Name);
  return errors::Ok();
}

errors::Status StartService(const ServiceDefinition& def, const Settings& settings) {
  logging::Debugf("Starting {} service ...", def.Name);
  auto s = Service::New(def, settings);
  if (!s) return errors::Fail(Commaf(s.error(), "failed to create service object"));
  if (auto st = s->Control("start"); !st) {
    return errors::Fail(Commaf(st.error(), "failed to start service"));
  }
  logging::Infof("Started {} service", def.Name);
  return errors::Ok();
}

errors::Status StopService(const ServiceDefinition& def, const Settings& settings) {
  logging::Debugf("Stopping {} service ...", def.Name);
  auto s = Service::New(def, settings);
  if (!s) return errors::Fail(Commaf(s.error(), "failed to create service object"));
  logging::Debugf("Stopping {} ...", def.Name);
  if (auto st = s->Control("stop"); !st && !Contains(st.error(), "service does not exist")) {
    logging::Infof("Could not to stop service, {}", st.error());
  }
  logging::Infof("Stopped {} service", def.Name);
  return errors::Ok();
}

errors::Status RestartService(const ServiceDefinition& def, const Settings& settings) {
  logging::Infof("Restarting {} service ...", def.Name);
  auto s = Service::New(def, settings);
  if (!s) return errors::Fail(Commaf(s.error(), "failed to create service object"));
  logging::Infof("Restarting {} ...", def.Name);
  if (auto st = s->Control("restart"); !st && !Contains(st.error(), "service does not exist")) {
    logging::Infof("Could not to restart service, {}", st.error());
  }
  logging::Infof("Restarted {} service", def.Name);
  return errors::Ok();
}

int CheckVersion(const ServiceDefinition& /*def*/, std::string_view version) {
  switch (autoupdate::CompareVersions("0.0.0.0", version)) {
    case autoupdate::kLocalNewer:
      return 1;
    case autoupdate::kSameOrNotComparable:
    case autoupdate::kRemoteNewer:
      return 0;
    default:
      logging::Panicf("Unknown value for comparison result");
  }
}

std::optional<std::string> Proxy() {
  auto exe = systemenv::ExecutablePath();
  if (!exe) return std::nullopt;
  std::string path = systemenv::Dir(*exe) + "/" + std::string(kInstallerProxyFile);
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{path};
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string content = ss.str();
  // The whole content, untrimmed: a line feed at the end makes it invalid.
  auto u = boost::urls::parse_uri_reference(content);
  if (!u) {
    logging::Warnf("could not parse proxy url from file, {}",
                   fmt::format("parse {}: {}", text::Quote(text::MaskURLPassword(content)),
                               u.error().message()));
    return std::nullopt;
  }
  return content;
}

errors::Status createProxyFile(std::string_view value) {
  std::string name(kInstallerProxyFile);
  // The URL may carry the proxy's password: owner only, also for a file left by an older
  // version with wider permissions.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Failf("open {}: {}", name, std::strerror(errno));
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Failf("chmod {}: {}", name, std::strerror(err));
  }
  size_t off = 0;
  while (off < value.size()) {
    ssize_t n = ::write(fd, value.data() + off, value.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errors::Failf("write {}: {}", name, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errors::Failf("close {}: {}", name, std::strerror(errno));
  return errors::Ok();
}

namespace {
int ControlCommand(const errors::Status& st, std::string_view what) {
  if (st) return 0;
  logging::Errorf("Failed to {}: {}", what, st.error());
  return -1;
}
}  // namespace

int RunInstall(std::string_view version, const Settings& settings) {
  return ControlCommand(InstallAndStartService(DefaultServiceDefinition(), version, settings),
                        "install");
}
int RunUninstall(const Settings& settings) {
  return ControlCommand(StopAndUninstallService(DefaultServiceDefinition(), settings), "uninstall");
}
int RunStart(const Settings& settings) {
  return ControlCommand(StartService(DefaultServiceDefinition(), settings), "start");
}
int RunStop(const Settings& settings) {
  return ControlCommand(StopService(DefaultServiceDefinition(), settings), "stop");
}
int RunRestart(const Settings& settings) {
  return ControlCommand(RestartService(DefaultServiceDefinition(), settings), "restart");
}
int RunVercheck(std::string_view version) {
  return CheckVersion(DefaultServiceDefinition(), version);
}

int RunSetProxy(std::string_view value) {
  if (auto st = createProxyFile(value); !st) {
    std::printf("could not create proxy file: %s", st.error().Message().c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace installation
