/*
 * Turns a service definition into a systemd unit file and drives systemctl to install, remove,
 * start, stop or restart it. Install and Uninstall change the unit file and then have Systemctl
 * run the configured command through RunCommand; the other actions go to Systemctl once the unit
 * file is found. A unit file at UnitPath is what counts as installed, so nothing is remembered
 * between calls. IsInteractive stands apart and works out from the environment and the host how
 * the process was launched.
 */
#include "installation/service.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace installation {

namespace {

// systemd's command-line syntax: a space in a path would split it.
std::string CmdEscape(std::string_view s) {
  // "/opt/my app/tarn" becomes "/opt/my\x20app/tarn", which systemd unescapes back to one path.
  std::string out;
  for (char c : s) {
    if (c == ' ') {
      out += "\\x20";
    } else {
      out += c;
    }
  }
  return out;
}

// Wraps the value in double quotes and puts a backslash before each inner quote: a"b becomes
// "a\"b".
std::string Cmd(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Follows symbolic links, and a stat that fails for whatever reason, a dangling link or a denied
// directory included, counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ServiceDefinition DefaultServiceDefinition() {
  ServiceDefinition d;
  d.Name = kServiceName;
  d.DisplayName = kServiceDisplayName;
  d.Description = kServiceDescription;
  return d;
}

std::string UnitText(const ServiceDefinition& def) {
  // An unset option still yields a blank line, so the rest of the unit keeps its line positions
  // whatever is set.
  auto optional = [](bool set, const std::string& line) { return (set ? line : "") + "\n"; };
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + def.Description + "\n";
  t += "ConditionFileIsExecutable=" + CmdEscape(def.Executable) + "\n";
  t += "Wants = smb.service diskmanager.service\n";
  t += "# Diskmanager is responsible for creating /mnt/hdd1/recordings\n";
  t += "After=diskmanager.service\n";
  t += "\n";
  t += "[Service]\n";
  t += "StartLimitInterval=5\n";
  t += "StartLimitBurst=10\n";
  t += "ExecStart=" + CmdEscape(def.Executable) + "\n";
  t += optional(!def.RootDirectory.empty(), "RootDirectory=" + Cmd(def.RootDirectory));
  t += optional(!def.WorkingDirectory.empty(),
                "WorkingDirectory=" + CmdEscape(def.WorkingDirectory));
  t += optional(!def.UserName.empty(), "User=" + def.UserName);
  // With ReloadSignal "HUP" the line is ExecReload=/bin/kill -HUP "$MAINPID"; systemd fills in the
  // main process's id when it reloads.
  t += optional(!def.ReloadSignal.empty(),
                "ExecReload=/bin/kill -" + def.ReloadSignal + " \"$MAINPID\"");
  t += optional(!def.PIDFile.empty(), "PIDFile=" + Cmd(def.PIDFile));
  if (def.LogOutput) {
    t += "StandardOutput=file:/var/log/" + def.Name + ".out\n";
    t += "StandardError=file:/var/log/" + def.Name + ".err\n";
  } else {
    t += "\n";
  }
  t += "Restart=always\n";
  t += "RestartSec=1\n";
  t += "StartLimitInterval=300\n";
  t += "StartLimitBurst=5\n";
  // The "-" before the path tells systemd to carry on when the file is missing.
  t += "EnvironmentFile=-/etc/sysconfig/" + def.Name + "\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

errors::Result<std::string> RunCommand(const std::string& program,
                                       const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copies that dup2 puts on 1
  // and 2 do not inherit the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Failf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // posix_spawnp wants a null-terminated array of mutable pointers. They point into program and
  // args, which outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Looks a bare name such as "systemctl" up in PATH, and returns the error number instead of
  // setting errno, hence strerror(rc) below.
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end has to be closed as well, or the read loop would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return errors::Failf("{} failed: exec: {}", std::string("\"") + line + "\"", std::strerror(rc));
  }
  // Reads to the end before waiting: a child with more output than the pipe holds would block in
  // write while the parent sat in waitpid.
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  // A child killed by signal 9 gives "signal 9", one that returned 1 gives "exit status 1".
  std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                      : fmt::format("signal {}", WTERMSIG(status));
  return errors::Failf("\"{}\" failed: {}, {}", line, how, output);
}

errors::Result<Service> Service::New(const ServiceDefinition& def, const Settings& settings) {
  if (def.Name.empty()) return errors::Fail("Config.Name field is required.");
  return Service(def, settings);
}

std::string Service::UnitPath() const {
  std::string dir = settings_.unit_dir;
  // "/tmp/units" becomes "/tmp/units/"; an empty directory stays empty, which makes the path
  // relative to the working directory.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + def_.Name + ".service";
}

errors::Status Service::Systemctl(std::string_view verb, bool with_unit) const {
  std::vector<std::string> args{std::string(verb)};
  if (with_unit) args.push_back(def_.Name + ".service");
  auto r = RunCommand(settings_.systemctl, args);
  if (!r) return errors::Fail(r.error());
  return errors::Ok();
}

errors::Status Service::Install() const {
  std::string path = UnitPath();
  if (Exists(path)) return errors::Failf("Init already exists: {}", path);
  {
    // O_EXCL makes the open fail if the file appeared after the check above, so an existing unit
    // is not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errors::Failf("open {}: {}", path, std::strerror(errno));
    std::string text = UnitText(def_);
    ssize_t n = ::write(fd, text.data(), text.size());
    // Kept now because close may change errno.
    int werr = errno;
    // close comes first in the condition, so it runs whether or not the write worked. A short
    // write counts as failure and is reported as EIO; removing the partial file lets a later
    // install get past the existence check.
    if (::close(fd) != 0 || n != static_cast<ssize_t>(text.size())) {
      ::unlink(path.c_str());
      return errors::Failf("write {}: {}", path, std::strerror(n < 0 ? werr : EIO));
    }
  }
  if (auto st = Systemctl("enable"); !st) return st;
  return Systemctl("daemon-reload", false);
}

errors::Status Service::Uninstall() const {
  std::string path = UnitPath();
  if (!Exists(path)) return errors::Fail(std::string(kNotInstalled));
  // Disabled while the unit file is still there. If this fails the file stays, and the uninstall
  // can be tried again.
  if (auto st = Systemctl("disable"); !st) return st;
  if (::unlink(path.c_str()) != 0)
    return errors::Failf("remove {}: {}", path, std::strerror(errno));
  return Systemctl("daemon-reload", false);
}

errors::Status Service::Control(std::string_view action) const {
  errors::Status st;
  if (action == "install") {
    st = Install();
  } else if (action == "uninstall") {
    st = Uninstall();
  } else if (action == "start" || action == "stop" || action == "restart") {
    // Checked up front so that a missing unit gives the fixed text callers test for, not
    // systemctl's own message.
    st = Exists(UnitPath()) ? Systemctl(action) : errors::Fail(std::string(kServiceDoesNotExist));
  } else {
    st = errors::Failf("Unknown action {}", action);
  }
  if (!st) {
    // A start without a unit reads "Failed to start Tarn Site Controller Service: the service does
    // not exist" under the default display name.
    return errors::Fail(errors::Error::WithText(
        st.error(), fmt::format("Failed to {} {}: {}", action, def_.DisplayName, st.error())));
  }
  return errors::Ok();
}

bool IsInteractive() {
  // TARN_SC_SERVICE_MODE=true runs as under the service manager wherever the process is (the
  // end-to-end tests), "false" as in the foreground.
  if (const char* mode = std::getenv("TARN_SC_SERVICE_MODE"); mode != nullptr && *mode != '\0') {
    // Other values, such as "1", match neither test and fall through to detection.
    if (std::strcmp(mode, "true") == 0) return false;
    if (std::strcmp(mode, "false") == 0) return true;
  }
  // Without systemd there is no service manager to run under.
  if (!Exists("/run/systemd/system")) return true;
  // The platform counts a process inside a container as interactive.
  if (Exists("/.dockerenv") || Exists("/run/.containerenv")) return true;
  // An unreadable file comes back empty and matches neither name, which leaves the decision to the
  // parent check.
  std::string cgroup = ReadFile("/proc/1/cgroup");
  if (cgroup.find("docker") != std::string::npos || cgroup.find("lxc") != std::string::npos) {
    return true;
  }
  // The service manager is our parent.
  return ::getppid() != 1;
}

}  // namespace installation
