/*
 * Collects host facts, the process list, the masked configuration, a redacted database copy and
 * the logs into one zip in the working directory. Both entry points hold the same mutex around
 * GenerateLocked, which writes the parts into a private directory, lets CreateZip pack them and
 * renames the finished archive into place. The size limit is split: the database part reports the
 * share it used and the logs get what is left. A part that fails is logged and left out, except
 * the current log, and a stop request ends the run with ErrInterrupted.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64/base64.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "config/config.h"
#include "pkg/hoststats/host.h"
#include "pkg/hoststats/procstats.h"
#include "resources/resources.h"
#include "systemreport/dbcopy.h"
#include "systemreport/facts.h"
#include "systemreport/systemreport.h"
#include "systemreport/zip.h"

namespace systemreport {

namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigFile = "rivizezozud.json";
constexpr const char* kDatabaseFile = "rivizezozud.sqlite3";
// All three sizes count in the size test, but only the first path is handed to the copy.
constexpr const char* kDatabaseFiles[] = {"rivizezozud.sqlite3", "rivizezozud.sqlite3-shm",
                                          "rivizezozud.sqlite3-wal"};
// In lexical order, so that the current log comes first.
constexpr const char* kLogFiles[] = {"sitectrl.log",   "sitectrl.log.1",  "sitectrl.log.2",
                                     "sitectrl.log.3", "sitectrl.log.4",  "sitectrl.log.5",
                                     "sitectrl.log.6", "sitectrl.log.7",  "sitectrl.log.8",
                                     "sitectrl.log.9", "sitectrl.log.err"};

// One mutex for the process, created on first use. It also keeps DeleteReportArchives, which
// removes archives by name pattern, from running while another report is being built.
std::mutex& ReportMutex() {
  static std::mutex m;
  return m;
}

// An open file descriptor, closed on scope exit.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  // A copy would close the same descriptor number twice, by then perhaps reused for another file.
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

// A top-level regular file of the working directory, never through a symbolic link.
struct Source {
  // Held by pointer because FD can be neither copied nor moved, while Source has to be returned by
  // value.
  std::unique_ptr<FD> fd;
  struct stat st {};
};
// O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a FIFO without
// a writer. Type and size come from fstat on the open descriptor, so they describe the very file
// that is read later, even if the name is replaced meanwhile.
errors::Result<Source> OpenRegular(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  auto fd =
      std::make_unique<FD>(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd->fd < 0) return errors::Failf("open {}: {}", name, std::strerror(errno));
  Source s;
  if (::fstat(fd->fd, &s.st) != 0) return errors::Failf("stat {}: {}", name, std::strerror(errno));
  if (!S_ISREG(s.st.st_mode)) return errors::Failf("{} is not a regular file", name);
  s.fd = std::move(fd);
  return s;
}

// Uses lstat, so a symbolic link counts as not regular, whatever it points to.
bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A new private file (never an existing one, never through a link): owner only, since the
// report holds the host's facts and configuration.
errors::Status WriteNew(const std::string& path, std::string_view data) {
  FD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return errors::Failf("open {}: {}", path, std::strerror(errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.fd, data.data(), data.size());
    if (n < 0) {
      // A signal before any byte was written is no failure; the same bytes are tried again.
      if (errno == EINTR) continue;
      return errors::Failf("write {}: {}", path, std::strerror(errno));
    }
    // write may accept only part of the data, so the loop goes on with the remainder.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return errors::Ok();
}

std::string ManifestVersion() {
  auto asset = resources::Asset(resources::kManifestAsset);
  if (!asset) return "";
  return config::ParseManifestData(*asset).first.Version;
}

// The configuration file with the proxy password masked; nothing when it is not JSON, since
// then the password cannot be found.
errors::Result<std::string> MaskedConfig(const Source& src) {
  // The buffer has the size seen at open time. A file that has shrunk since is cut to what was
  // read; one that has grown is read up to the old size.
  std::string raw(static_cast<size_t>(src.st.st_size), '\0');
  const ssize_t n = ::pread(src.fd->fd, raw.data(), raw.size(), 0);
  if (n < 0) return errors::Failf("read: {}", std::strerror(errno));
  raw.resize(static_cast<size_t>(n));
  auto j = nlohmann::ordered_json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return errors::Fail("the configuration file is not a JSON object");
  for (auto& [key, value] : j.items()) {
    // The key is compared without regard to case, among the top-level members. Values that are not
    // strings stay as they are.
    if (text::ToLower(key) == "proxyurl" && value.is_string())
      value = text::MaskURLPassword(value.get<std::string>());
  }
  // The text is written anew with an indent of 4, so layout may differ from the file while the
  // member order stays.
  return j.dump(4);
}

// Float arithmetic, so large results are approximate; 1000 at a share of 0.4 gives 400.
int64_t Budget(int64_t limit, float share) {
  const float v = static_cast<float>(limit) * share;
  // The constant is 2^63, the first value that no longer fits. Converting such a float to int64_t
  // would be undefined behaviour.
  if (v >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

struct Work {
  // A reference, so the caller's Options must outlive this object.
  const Options& opts;
  std::string privateDir;
  std::string Path(const char* name) const { return privateDir + "/" + name; }
};

// The entries of the database part: the redacted copy, or db_info.txt.
struct DatabasePart {
  std::string file;  // a working file to add, or empty
  const char* entry = nullptr;
  // The fraction of the size limit used by the copy; 0 when there is none.
  float share = 0;
};

DatabasePart HandleDatabaseFiles(const Work& w, int64_t limit, bool include) {
  std::vector<std::pair<std::string, std::optional<int64_t>>> files;
  int64_t total = 0;
  for (const char* name : kDatabaseFiles) {
    const std::string path = w.opts.dir + "/" + name;
    struct stat st {};
    // An absent file is skipped and does not appear in db_info.txt either.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      // No size marks an entry that exists but is not a regular file. It adds nothing to the
      // total.
      files.emplace_back(name, std::nullopt);
      continue;
    }
    files.emplace_back(name, st.st_size);
    total += st.st_size;
  }
  // Measured on the files as they lie on disk, before redaction and compression. With a limit of
  // 10,000,000 the three together must stay below 4,000,000.
  if (include && !files.empty() && total < Budget(limit, 0.4f)) {
    const std::string copy = w.Path(kDatabaseFile);
    if (auto s = CopyRedactedDatabase(w.opts.dir + "/" + kDatabaseFile, copy, w.opts.stop); s) {
      struct stat st {};
      ::stat(copy.c_str(), &st);
      // limit is above zero here, because a total of at least 0 was below a part of it, so the
      // division is defined. A copy of 2,000,000 under a limit of 10,000,000 gives 0.2.
      return {copy, kDatabaseFile, static_cast<float>(st.st_size) / static_cast<float>(limit)};
    } else {
      // A copy that failed half-way may hold what the redaction had still to remove.
      ::unlink(copy.c_str());
      // An interrupted copy yields an empty part without a db_info.txt; CreateZip checks the stop
      // token right after this call.
      if (s.error().Is(ErrInterrupted)) return {};
      logging::Warnf("Unable to copy the database for the system report: {}", s.error());
    }
  }
  std::string info = "Database files were not added to report, files sizes were:\n";
  for (const auto& [name, size] : files) {
    info += size ? fmt::format("{} --- {} bytes\n", name, *size)
                 : fmt::format("Could not get information on {}\n", name);
  }
  if (auto s = WriteNew(w.Path("db_info.txt"), info); !s) {
    logging::Errorf("Unable to write database info to file: {}", s.error());
    return {};
  }
  return {w.Path("db_info.txt"), "db_info.txt", 0};
}

// Splits the path so that working files pass the same checks in OpenRegular as files of the
// working directory.
errors::Status AddWorkingFile(ZipWriter& zip, const std::string& path, const std::string& name) {
  auto src = OpenRegular(fs::path(path).parent_path().string(), fs::path(path).filename().string());
  if (!src) return tl::unexpected(src.error());
  return zip.AddFile("Server/" + name, src->fd->fd, static_cast<uint64_t>(src->st.st_size),
                     src->st);
}

errors::Status CreateZip(const Work& w, const std::string& tmpArchive, int64_t limit,
                         bool includeDB, bool withUserInput) {
  FD fd(::open(tmpArchive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.fd < 0) return errors::Failf("open: {}", std::strerror(errno));
  auto zip = ZipWriter::Open(fd.fd);
  if (!zip) return tl::unexpected(zip.error());
  ZipWriter& z = **zip;
  // If GenerateLocked could not write this file, the open fails here and the archive merely lacks
  // the entry.
  if (auto s = AddWorkingFile(z, w.Path("hardware_information.txt"), "hardware_information.txt");
      !s) {
    logging::Warnf("Unable to add hardware information file to .zip file: {}", s.error());
  }
  if (auto s = AddWorkingFile(z, w.Path("process_information.csv"), "process_information.csv");
      !s) {
    logging::Warnf("Unable to add process information file to .zip file: {}", s.error());
  }
  {
    errors::Status s = errors::Ok();
    // The configuration is masked in memory and added from there, so its unmasked text is not
    // written to the private directory.
    if (auto src = OpenRegular(w.opts.dir, kConfigFile); !src) {
      s = tl::unexpected(src.error());
    } else if (auto masked = MaskedConfig(*src); !masked) {
      s = tl::unexpected(masked.error());
    } else {
      s = z.AddBytes(std::string("Server/") + kConfigFile, *masked, src->st);
    }
    if (!s) logging::Warnf("Unable to add config file to .zip file: {}", s.error());
  }
  if (auto s =
          AddWorkingFile(z, w.Path("ServerConfigurationSheet.xml"), "ServerConfigurationSheet.xml");
      !s) {
    logging::Warnf("Unable to add server configuration sheet file to .zip file: {}", s.error());
  }
  const DatabasePart db = HandleDatabaseFiles(w, limit, includeDB);
  // An empty database part can mean an interruption or a db_info.txt that could not be written.
  // Only the stop token tells them apart.
  if (w.opts.stop.stop_requested()) return errors::Fail(ErrInterrupted);
  if (!db.file.empty()) {
    if (auto s = AddWorkingFile(z, db.file, db.entry); !s) {
      logging::Warnf("Unable to add a database file {} to .zip file: {}", db.entry, s.error());
    }
  }
  if (withUserInput) {
    if (auto s = AddWorkingFile(z, w.Path("user_input.txt"), "user_input.txt"); !s) {
      logging::Warnf("Unable to add user input file to .zip file: {}", s.error());
    }
  }

  // The wait comes before the logs are opened, so lines written during it are still counted and
  // copied. It ends early on a stop request.
  if (!utils::Sleep(w.opts.stop, w.opts.logWait)) return errors::Fail(ErrInterrupted);
  // With a limit of 10,000,000 and a database share of 0.2, the logs get about 7,500,000. A share
  // above 0.95 makes the budget negative, and then no log fits.
  const int64_t budget = Budget(limit, 0.95f - db.share);
  int64_t taken = 0;
  for (const char* name : kLogFiles) {
    if (!IsRegular(w.opts.dir + "/" + name)) continue;
    auto src = OpenRegular(w.opts.dir, name);
    if (!src) {
      logging::Infof("Could not get file size for {}, omitting from system report: {}", name,
                     src.error());
      continue;
    }
    // Stops at the first log that does not fit instead of trying smaller ones, so no gap appears
    // in the sequence. With a budget of 1000 and logs of 600, 500 and 100, only the first is
    // taken. Sizes are counted uncompressed.
    if (taken + src->st.st_size > budget) break;
    taken += src->st.st_size;
    // The file is copied up to the size it was counted with, however much it grows meanwhile.
    auto s = z.AddFile(std::string("Server/") + name, src->fd->fd,
                       static_cast<uint64_t>(src->st.st_size), src->st);
    // Only a failure while adding the current log ends the report. One that is absent or over the
    // budget does not.
    if (!s && std::string_view(name) == "sitectrl.log") {
      return errors::Failf("unable to add {} to .zip file: {}", name, s.error());
    }
  }
  if (auto s = z.Close(); !s) logging::Infof("{}", s.error());
  // Flushes the data before GenerateLocked gives the archive its final name.
  if (::fsync(fd.fd) != 0) logging::Infof("sync {}: {}", tmpArchive, std::strerror(errno));
  return errors::Ok();
}

// The caller must hold ReportMutex.
errors::Result<std::string> GenerateLocked(const std::string& userInput, int64_t sizeLimit,
                                           bool includeDB, const Options& opts) {
  logging::Infof("Running system report generator... ");
  // The private directory lies inside the working directory, so the final rename stays on one file
  // system. mkdtemp fills in the X characters in place and gives access to the owner alone.
  std::string tmpl = opts.dir + "/.sitectrl_report_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return errors::Failf("unable to create a working directory for the system report: {}",
                         std::strerror(errno));
  }
  Work w{opts, tmpl};
  // Runs on each return below, so failures and interruptions leave no working files behind. After
  // a successful rename the archive is no longer in this directory and survives. The error_code
  // overload keeps remove_all from reporting errors by throwing in a destructor.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{tmpl};

  auto procs = hoststats::Processes(opts.proc);
  if (!procs) logging::Warnf("{}: {}", "Unable to get system processes", procs.error());
  const auto now = std::chrono::system_clock::now();
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Without a process list the table is still written, from an empty vector.
  if (auto s = WriteNew(w.Path("process_information.csv"),
                        ProcessInformationCSV(
                            procs ? std::move(*procs) : std::vector<hoststats::Process>{}, now_ms));
      !s) {
    logging::Warnf("{}: {}", "Error creating processes information output file", s.error());
  }
  const HardwareInformation hw = GatherHardwareInfo(opts.proc, opts.cpuInterval, opts.stop);
  // Checked straight after the measurement, so that facts from an interrupted one are not written
  // out.
  if (opts.stop.stop_requested()) return errors::Fail(ErrInterrupted);
  if (auto s = WriteNew(w.Path("hardware_information.txt"),
                        HardwareInformationText(hw, std::chrono::system_clock::now()));
      !s) {
    logging::Warnf("{}: {}", "Error creating hardware information output file", s.error());
  }
  // Stays a Result: a failed lookup is passed on to ServerConfigurationSheet instead of ending the
  // report.
  errors::Result<std::string> install = hoststats::ExecutablePath();
  if (install) install = fs::path(*install).parent_path().string();
  const std::string version = opts.version.empty() ? ManifestVersion() : opts.version;
  if (auto s = WriteNew(w.Path("ServerConfigurationSheet.xml"),
                        ServerConfigurationSheet(hw, version, install));
      !s) {
    logging::Warnf("Could not write to xml file: {}", s.error());
  }
  const bool withUserInput = !userInput.empty();
  if (withUserInput) {
    if (auto s = WriteNew(w.Path("user_input.txt"), userInput); !s) {
      logging::Warnf("Unable to add user input to system report: {}", s.error());
    }
  }

  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  // IsReportArchiveName recognises archives by the length and ends of this name, so the two must
  // change together.
  const std::string name = fmt::format("{}_{:02d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}.zip",
                                       "sitectrl", local.tm_year + 1900, local.tm_mon + 1,
                                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  const std::string tmpArchive = w.Path("archive.zip.tmp");
  if (auto s = CreateZip(w, tmpArchive, sizeLimit, includeDB, withUserInput); !s) {
    // Passed on unwrapped, so that a caller can still test for ErrInterrupted.
    if (s.error().Is(ErrInterrupted)) return tl::unexpected(s.error());
    return errors::Failf("unable to create zip file at {}: {}", name, s.error());
  }
  if (opts.stop.stop_requested()) return errors::Fail(ErrInterrupted);
  const std::string final = opts.dir + "/" + name;
  // The archive appears under its final name only when complete. The name has a resolution of one
  // second, and rename replaces a file that already has it.
  if (::rename(tmpArchive.c_str(), final.c_str()) != 0) {
    return errors::Failf("unable to create zip file at {}: {}", name, std::strerror(errno));
  }
  std::error_code ec;
  const fs::path abs = fs::absolute(final, ec);
  if (ec) {
    logging::Warnf("Unable to save system report as .zip: {}", ec.message());
    return errors::Fail(ec.message());
  }
  // Drops "." and ".." parts by text alone, without asking the file system.
  const std::string path = abs.lexically_normal().string();
  logging::Infof("Report generation complete. Report saved to: {}", path);
  return path;
}

bool IsReportArchiveName(std::string_view n) {
  // 32 is 8 for "sitectrl", 1 for the underscore, 10 for the date, 1 for the next underscore, 8
  // for the time and 4 for ".zip".
  return n.size() == 32 && n.starts_with("sitectrl") && n.ends_with(".zip");
}

// Removes all archives in the directory that match the name, including those an earlier Generate
// left there.
void DeleteReportArchives(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    logging::Warnf("unable to read from directory {}", dir);
    return;
  }
  // Names are collected first and removed after closedir, because deleting entries during a
  // readdir scan can affect what it returns.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (!IsReportArchiveName(e->d_name)) continue;
    struct stat st {};
    const std::string path = dir + "/" + e->d_name;
    // Only directories are passed over. A link with a matching name is removed itself, not its
    // target.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(path);
  }
  ::closedir(d);
  for (const auto& path : names) {
    if (::unlink(path.c_str()) != 0)
      logging::Warnf("could not remove {} due to {}", path, std::strerror(errno));
  }
}

}  // namespace

errors::Result<std::string> Generate(const std::string& userInput, int64_t sizeLimit,
                                     bool includeDB, const Options& options) {
  // Waits for a report already running, where GenerateFromAPI refuses at once.
  std::lock_guard lock(ReportMutex());
  return GenerateLocked(userInput, sizeLimit, includeDB, options);
}

errors::Result<std::string> GenerateFromAPI(const std::string& userInput,
                                            std::optional<int64_t> maxFileSize,
                                            const Options& options) {
  // Held until the function returns, so the archive cannot be deleted or replaced by another
  // report while it is read.
  std::unique_lock lock(ReportMutex(), std::try_to_lock);
  if (!lock) return errors::Fail("a system report is already being generated");
  // The cap also bounds the default: a request for 50 under a cap of 20 gets 20. The database is
  // left out below, so this limit serves the logs.
  const int64_t max =
      std::min(maxFileSize.value_or(kDefaultAPIMaxFileSize), options.apiMaxFileSizeCap);
  auto path = GenerateLocked(userInput, max, false, options);
  if (!path) return errors::Fail("could not create zip file");
  // Declared after the lock and therefore destroyed before it: the archives go while the mutex is
  // still held, on the error returns below too.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { DeleteReportArchives(dir); }
  } cleanup{fs::path(*path).parent_path().string()};

  FD fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0)
    return errors::Fail("unable to access the system report zip file");
  // The limit applies to the zip itself; the base64 answer is about a third longer, 4,000,000
  // characters for 3,000,000 bytes.
  if (st.st_size > max)
    return errors::Failf("encoded file too large: {} bytes, {} maximum", st.st_size, max);
  logging::Debugf("Encoded .zip file to {} bytes", st.st_size);
  // Encoded in pieces (a multiple of 3 bytes each), so that only the answer is held whole.
  std::string out;
  // Rounds up to whole groups of three: 10 bytes need 12 / 3 * 4 = 16 characters.
  out.reserve((static_cast<size_t>(st.st_size) + 2) / 3 * 4);
  // 786,432 bytes, which encode to 1,048,576 characters without padding.
  std::vector<char> buf(3 << 18);
  off_t at = 0;
  while (at < st.st_size) {
    size_t got = 0;
    // Fills the buffer completely before encoding. A short read of, say, 100 bytes encoded by
    // itself would put "=" in the middle of the answer.
    while (got < buf.size() && at + static_cast<off_t>(got) < st.st_size) {
      const ssize_t n =
          ::pread(fd.fd, buf.data() + got, buf.size() - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 before the recorded size means the file was cut short; going on would loop
      // without end.
      if (n <= 0) return errors::Fail("unable to copy report file contents to base64 encoding");
      got += static_cast<size_t>(n);
    }
    out += base64::Encode(std::string_view(buf.data(), got));
    at += static_cast<off_t>(got);
  }
  return out;
}

}  // namespace systemreport
