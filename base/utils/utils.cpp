/*
 * Reads, writes and syncs files through plain POSIX calls, finds the running program's path and
 * waits with a stop token. Failures to read, write or sync come back as errors that name the step,
 * the path and the system's reason, while a failed path lookup panics. To replace a file durably,
 * a caller writes the new one synced, renames it and then syncs the directory.
 */
#include "base/utils/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log/log.h"
#include "base/text/text.h"

namespace utils {

namespace {

// A line must fit, with its line feed, into
// a buffer of this size.
constexpr size_t kMaxLine = 64 * 1024;

// Closes on every return path. A failed open's negative value is skipped, and an error text is
// built before the destructor runs, so close cannot disturb errno.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A system error's text with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void DropCR(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

errors::Result<std::vector<std::string>> ReadFileLines(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errors::Failf("open {}: {}", path, ErrnoText(errno));
  std::vector<std::string> lines;
  std::string pending;  // the current line so far
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Failf("read {}: {}", path, ErrnoText(errno));
    }
    if (n == 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl ? nl : end;
      pending.append(p, stop);
      // Checked before a carriage return is dropped, so that byte counts too: 65535 bytes plus the
      // line feed make 65536 and pass, while 65536 bytes fail even at the end of the file.
      if (pending.size() >= kMaxLine) return errors::Fail("bufio.Scanner: token too long");
      if (!nl) break;
      DropCR(pending);
      lines.push_back(std::move(pending));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      pending.clear();
      p = nl + 1;
    }
  }
  if (!pending.empty()) {
    DropCR(pending);
    lines.push_back(std::move(pending));
  }
  return lines;
}

bool FileExists(const std::string& path) {
  // stat follows links, so a dangling one fails; devices and sockets count as files.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

namespace {

// mode only matters for a new file and is narrowed by the umask. O_TRUNC drops the old content at
// once, so a failed write leaves a partial file behind.
errors::Status Write(const std::string& path, std::string_view data, unsigned mode, bool sync) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errors::Failf("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      int err = errno;
      ::close(fd);
      return errors::Failf("write {}: {}", path, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Failf("sync {}: {}", path, std::strerror(err));
  }
  // Some file systems report a delayed write error only at close.
  if (::close(fd) != 0) return errors::Failf("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

errors::Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  return Write(path, data, mode, false);
}

errors::Status WriteFileSynced(const std::string& path, std::string_view data, unsigned mode) {
  return Write(path, data, mode, true);
}

errors::Status SyncPath(const std::string& path) {
  // Read-only is enough for fsync, and a directory cannot be opened for writing.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errors::Failf("open {}: {}", path, ErrnoText(errno));
  if (::fsync(f.fd) != 0) return errors::Failf("fsync {}: {}", path, ErrnoText(errno));
  return {};
}

errors::Status SyncDirectory(const std::string& dir) { return SyncPath(dir.empty() ? "." : dir); }

std::string MustGetExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) {
      logging::Panicf(
          "Could not get path of currently executing binary: readlink /proc/self/exe: {}",
          ErrnoText(errno));
    }
    // readlink cuts silently and adds no terminator: a result that fills the buffer may be
    // incomplete, so the buffer is doubled (256, 512, ...) and the link read again.
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // The kernel marks a replaced executable; the path is still where the program lives.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

bool HasString(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool Sleep(std::stop_token stop, std::chrono::nanoseconds d) {
  if (stop.stop_requested()) return false;
  // now() + d must not overflow; a century is as good as forever here.
  d = std::min<std::chrono::nanoseconds>(d, std::chrono::hours(24 * 365 * 100));
  std::mutex mu;
  // Nobody notifies it; this type is used because its wait accepts a stop token.
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds: only the time-out or the stop request end the wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  // Asked again after the wait, so a stop that arrives with the time-out still gives false.
  return !stop.stop_requested();
}

}  // namespace utils
