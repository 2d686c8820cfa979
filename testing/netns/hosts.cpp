/*
 * Gives the calling thread its own mount namespace with a generated file bound over /etc/hosts.
 * Enter writes the file, keeps a descriptor of the current namespace, and then unshares and
 * mounts; the destructor uses that descriptor to go back.
 */
#include "testing/netns/hosts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace netns {

errors::Result<std::unique_ptr<ScopedHosts>> ScopedHosts::Enter(
    const std::vector<std::string>& names) {
  char path[] = "/tmp/hosts-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return errors::Failf("mkstemp: {}", std::strerror(errno));
  std::string text = "127.0.0.1 localhost";
  for (const auto& n : names) text += " " + n;
  text += "\n::1 localhost\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  auto fail = [&](const char* what) {
    int e = errno;
    ::unlink(path);
    return errors::Failf("{}: {}", what, std::strerror(e));
  };
  if (!written) return fail("write hosts");
  // Mount namespaces belong to threads, and /proc/self/ns would show the main thread's, so the
  // path names the calling thread.
  std::string self = fmt::format("/proc/self/task/{}/ns/mnt", ::gettid());
  int original = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (original < 0) return fail("open mount namespace");
  if (::unshare(CLONE_NEWNS) != 0) {
    ::close(original);
    return fail("unshare(CLONE_NEWNS)");
  }
  // The object now owns the descriptor and the file: when a mount below fails, its destructor
  // moves the thread back and removes the file.
  std::unique_ptr<ScopedHosts> scoped(new ScopedHosts(original, path));
  // Nothing done here reaches the namespace the thread came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errors::Failf("make mounts private: {}", std::strerror(errno));
  if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return errors::Failf("bind /etc/hosts: {}", std::strerror(errno));
  return scoped;
}

ScopedHosts::~ScopedHosts() {
  ::setns(original_fd_, CLONE_NEWNS);
  ::close(original_fd_);
  ::unlink(file_.c_str());
}

}  // namespace netns
