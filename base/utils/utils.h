// Small helpers shared by every package: file helpers, a set of texts and a sleep that a stop
// request cuts short. The settings (environment variables) are read through settings.h, the
// clean-up helpers for closing and rolling back are in cleanup.h, the version comparison in
// version.h; all three are included here. The group of background tasks is in tasks.h.
//
// Thread-safety: every function is safe from any thread. A StringSet is a plain value: it
// must not be changed while another thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors/errors.h"
#include "base/utils/cleanup.h"
#include "base/utils/settings.h"
#include "base/utils/version.h"

namespace utils {

// The file's lines without their line ends ("\n", "\r\n"); a last line without a line feed
// counts, a final line feed adds no empty line. A line longer than the 64 KiB read buffer
// fails the whole read ("bufio.Scanner: token too long").
errors::Result<std::vector<std::string>> ReadFileLines(const std::string& path);

// True when the path exists and is not a directory; false on any failure to examine it.
bool FileExists(const std::string& path);

// Creates or truncates the file (with mode when it is created) and writes all of data.
errors::Status WriteFile(const std::string& path, std::string_view data, unsigned mode);
// As WriteFile, and the data is on disk (fsync) before it returns.
errors::Status WriteFileSynced(const std::string& path, std::string_view data, unsigned mode);
// Makes the directory's entries durable (fsync of the directory), e.g. after a rename in it.
errors::Status SyncDirectory(const std::string& dir);

// fsync of a file or a directory (after a rename: the directory that holds the name).
errors::Status SyncPath(const std::string& path);

// The path of the running executable (also after it was replaced on disk); failure ends the
// process.
std::string MustGetExecutablePath();

// A set of texts, each at most once, in no order.
class StringSet {
 public:
  using const_iterator = std::unordered_set<std::string>::const_iterator;

  void Set(std::string_view s) { items_.emplace(s); }
  void Clear(std::string_view s) { items_.erase(std::string(s)); }
  bool Has(std::string_view s) const { return items_.count(std::string(s)) != 0; }
  size_t Size() const { return items_.size(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::unordered_set<std::string> items_;
};

// True when the list holds exactly this text.
bool HasString(const std::vector<std::string>& list, std::string_view s);

// Waits for d. True when d has passed; false as soon as a stop is requested on the token
// (also when it was requested before the call). A token without a stop state never stops.
bool Sleep(std::stop_token stop, std::chrono::nanoseconds d);

}  // namespace utils
