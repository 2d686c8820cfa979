// The support report: a zip archive "sitectrl_YYYY-MM-DD_hh-mm-ss.zip" with a snapshot of the
// host (hardware, processes, network interfaces), the configuration with the proxy password
// masked, the version, the log files within a size budget, optionally a redacted copy of the
// database, and the caller's text. Entries are named "Server/<file>".
//
// Files are read only from the top level of the working directory, by their exact names, and
// only when they are regular files (a symbolic link is neither followed nor read). Working files
// live in a private directory that is removed before Generate returns; the archive is written
// under a temporary name and renamed when complete.
//
// One report is made at a time in the process; a second caller waits (Generate) or is refused
// (GenerateFromAPI). Generate blocks for at least the processor measurement and the wait
// before the log files (3 s by default).
//
//   auto path = systemreport::Generate("", std::numeric_limits<int64_t>::max(), includeDB);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"

namespace systemreport {

struct Options {
  std::string dir = ".";  // the working directory: read from, and where the archive is left
  std::string proc = "/proc";
  std::chrono::milliseconds cpuInterval{2000};
  std::chrono::milliseconds logWait{1000};
  // The version shown in the configuration sheet; empty: read from the built-in manifest.
  std::string version;
  // The largest archive GenerateFromAPI makes, whatever maximum the caller asks for: the
  // answer is held in memory base64-encoded (TARN_SC_REPORT_MAX_FILE_SIZE).
  int64_t apiMaxFileSizeCap = 104857600;
  // A stop request ends a report soon with ErrInterrupted; its working files are removed and
  // no archive is left (the one-shot command's SIGINT and SIGTERM).
  std::stop_token stop;
};

inline const errors::Sentinel ErrInterrupted{"the system report was interrupted"};

// The archive's absolute path. Fails only when the archive cannot be made, "sitectrl.log"
// cannot be added, the path cannot be made absolute, or the report is stopped
// (ErrInterrupted); anything else is logged and left out.
errors::Result<std::string> Generate(const std::string& userInput, int64_t sizeLimit,
                                     bool includeDB, const Options& options = {});

// The archive base64-encoded, never with the database; 100 MiB when no maximum is given, and
// never above options.apiMaxFileSizeCap. Every report archive of the directory is deleted
// before it returns.
errors::Result<std::string> GenerateFromAPI(const std::string& userInput,
                                            std::optional<int64_t> maxFileSize,
                                            const Options& options = {});

inline constexpr int64_t kDefaultAPIMaxFileSize = 104857600;

}  // namespace systemreport
