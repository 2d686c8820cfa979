// The panic and profiling uploads of the cloud API host: the text of a crash
// (PUT "/scUpload/panic/<unix seconds>.<version>-<track>.txt") and a zip archive of memory,
// processor and thread profiles, the database's open transactions and a read-me
// (PUT "/scUpload/profiling/<local time>.<version>.zip"). The version and track parts of the
// file names are percent-encoded. Both make one attempt and return its outcome; they keep no
// state between calls and may be called from any thread (one processor profile at a time).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "cloud/publisher.h"

namespace cloud {

// A text with at most one line break that contains "is stopping" and not "panic": the
// notice of an orderly stop, which is not a crash.
bool filterOutPanic(std::string_view text);
// The file-name part as a URL path segment ("1.2.3+b" stays, "a b" -> "a%20b").
std::string EscapeFileNamePart(std::string_view s);

class PanicPublisher {
 public:
  // urlBase: template of "/scUpload/panic/" on the cloud API host.
  PanicPublisher(std::shared_ptr<const Publisher> publisher, std::string version,
                 std::string trackText, std::string urlBase);
  errors::Status PublishPanic(const std::string& text) const;
  // "<unix seconds>.<version>-<track>.txt".
  std::string FileName(std::chrono::system_clock::time_point now) const;

 private:
  std::shared_ptr<const Publisher> publisher_;
  std::string version_, track_, urlBase_;
};

struct ProfilingOptions {
  std::string urlBase;  // template of "/scUpload/profiling/" on the cloud API host
  std::chrono::nanoseconds cpuSample = std::chrono::seconds(30);
  // Waits out the processor sample. Empty: the sample's length in real time.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> sleep;
};

// The archive's entries in their order.
inline constexpr const char* kProfileEntries[] = {
    "heap_profile.pprof",     "cpu_profile.pprof",       "task_stacks_level1.txt",
    "task_stacks_level2.txt", "database_tx_profile.txt", "readMe_profile.txt"};

class ProfilingPublisher {
 public:
  // txDump: the database's open-transaction table as JSON; version: "<version>-<track>".
  ProfilingPublisher(std::shared_ptr<const Publisher> publisher,
                     std::function<errors::Result<std::string>()> txDump, std::string version,
                     ProfilingOptions options);
  // Builds the archive (at least the processor sample long) and uploads it.
  errors::Status GenerateAndPublishProfiles(const std::string& reason) const;
  errors::Result<std::string> generatePprofProfiles(const std::string& reason) const;
  // "<YYYYMMDDhhmmss local>.<version>.zip".
  std::string FileName(std::chrono::system_clock::time_point now) const;

 private:
  std::shared_ptr<const Publisher> publisher_;
  std::function<errors::Result<std::string>()> txDump_;
  std::string version_;
  ProfilingOptions options_;
};

// The heap profile of this process in the pprof format (libs/profiling).
errors::Result<std::string> HeapProfile();
// level 1: identical (name, state, wait channel) grouped with their count; level 2: every thread.
errors::Result<std::string> TaskStacks(int level);

}  // namespace cloud
