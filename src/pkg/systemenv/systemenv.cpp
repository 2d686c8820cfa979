/*
 * Finds the path of the running program and splits paths. ExecutablePath prefers the path stored
 * by SetExecutablePath and otherwise asks the kernel on each call.
 */
#include "pkg/systemenv/systemenv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace systemenv {

namespace {
// Guards override_path.
std::mutex mu;
std::string override_path;
}  // namespace

errors::Result<std::string> ExecutablePath() {
  {
    std::lock_guard l(mu);
    if (!override_path.empty()) return override_path;
  }
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errors::Failf("readlink /proc/self/exe: {}", std::strerror(errno));
  // readlink adds no terminator, so its count sets the length.
  buf.resize(static_cast<size_t>(n));
  // The kernel marks an executable that was replaced while running.
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/x (deleted)" becomes "/usr/bin/x"; a path that is only the suffix stays.
  if (buf.size() > kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

void SetExecutablePath(std::string path) {
  std::lock_guard l(mu);
  override_path = std::move(path);
}

std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // The root's slash is kept: "/a" gives "/", not "".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace systemenv
