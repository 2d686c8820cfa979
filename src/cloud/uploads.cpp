/*
 * Sends two kinds of report to the cloud host, each in a single PUT: a crash text as it stands,
 * and a zip of profiles put together in memory. Both paths end alike: the body, its digest and a
 * URL ending in FileName go to the publisher's TLS client, and the returned status becomes
 * success, errRequestTooLarge for 413, or a text with the code. Thread listings are read afresh
 * from /proc/self/task at each call. For the zip the order of steps counts: the processor profile
 * is started, waited out and stopped before its entry is added, and the archive is closed last.
 */
#include "cloud/uploads.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "profiling/cpu.h"
#include "profiling/heap.h"

namespace cloud {

namespace {

// An upload counts as done on these three codes alone; another one, even 201, is reported as a
// failure by the callers below.
bool Success(int status) { return status == 200 || status == 202 || status == 204; }

// Reads to the end of the stream, not by size, since files under /proc report a size of 0. A file
// that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::vector<std::string> ThreadIDs() {
  std::vector<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Drops "." and "..", on which std::stol in the sort below would throw.
      if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // Numeric order: as text, "10" would come before "9".
  std::sort(ids.begin(), ids.end(),
            [](const auto& a, const auto& b) { return std::stol(a) < std::stol(b); });
  return ids;
}

struct ThreadStat {
  std::string name;
  char state = '?';
  long long utime = 0, stime = 0;  // clock ticks
};

// /proc/self/task/<tid>/stat: the name stands in parentheses and may hold blanks.
std::optional<ThreadStat> ReadStat(const std::string& tid) {
  std::string s = ReadFile("/proc/self/task/" + tid + "/stat");
  // The first opening and the last closing parenthesis bound the name, so one that holds
  // parentheses itself survives: "7 (a) b) S 1" gives "a) b".
  auto open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ThreadStat t;
  t.name = s.substr(open + 1, close - open - 1);
  std::istringstream rest(s.substr(close + 1));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  // After the name: state(3) ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime(14) stime(15)
  if (f.size() < 13) return std::nullopt;
  t.state = f[0].empty() ? '?' : f[0][0];
  // f[0] is field 3 of the line, so field n sits at f[n - 3]: 14 and 15 are f[11] and f[12], hence
  // the check for 13 parts.
  t.utime = std::stoll(f[11]);
  t.stime = std::stoll(f[12]);
  return t;
}

// The archive, written to memory.
class Zip {
 public:
  Zip() : a_(archive_write_new()) {
    archive_write_set_format_zip(a_);
    archive_write_zip_set_compression_deflate(a_);
    archive_write_open(a_, this, nullptr, &Zip::Write, nullptr);
  }
  ~Zip() { archive_write_free(a_); }
  // libarchive holds this object's address as its callback data and the destructor frees a_, so a
  // copy would append to the wrong object and free the archive twice.
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  // The size is declared before the bytes, so the Data call that follows must bring just as many.
  errors::Status Header(const std::string& name, std::size_t size) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_mtime(e.get(), std::time(nullptr), 0);
    if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return errors::Fail(Message());
    return {};
  }
  errors::Status Data(const std::string& data) {
    if (archive_write_data(a_, data.data(), data.size()) < 0) return errors::Fail(Message());
    return {};
  }
  // Closing writes the zip's directory of entries through Write, so out_ is complete only
  // afterwards. The bytes are moved out: call it once, as the last step.
  errors::Result<std::string> Close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return errors::Fail(Message());
    return std::move(out_);
  }

 private:
  // libarchive calls this for each block of output; returning n tells it that the whole block was
  // taken.
  static la_ssize_t Write(struct archive*, void* self, const void* buf, size_t n) {
    static_cast<Zip*>(self)->out_.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
  std::string Message() const {
    const char* s = archive_error_string(a_);
    return s ? s : "archive error";
  }
  struct archive* a_;
  std::string out_;
};

}  // namespace

bool filterOutPanic(std::string_view text) {
  return std::count(text.begin(), text.end(), '\n') <= 1 &&
         text.find("is stopping") != std::string_view::npos &&
         text.find("panic") == std::string_view::npos;
}

std::string EscapeFileNamePart(std::string_view s) {
  std::string out;
  // unsigned char keeps bytes from 0x80 up within the range std::isalnum accepts and prints them
  // as two digits: in the C locale 0xC3 becomes "%C3". A '%' is encoded as well, to "%25".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

PanicPublisher::PanicPublisher(std::shared_ptr<const Publisher> publisher, std::string version,
                               std::string trackText, std::string urlBase)
    : publisher_(std::move(publisher)),
      version_(std::move(version)),
      track_(std::move(trackText)),
      urlBase_(std::move(urlBase)) {}

std::string PanicPublisher::FileName(std::chrono::system_clock::time_point now) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}.{}-{}.txt", secs, EscapeFileNamePart(version_),
                     EscapeFileNamePart(track_));
}

// The notice of an orderly stop returns success without a request, so a caller cannot tell it from
// a crash that was sent.
errors::Status PanicPublisher::PublishPanic(const std::string& text) const {
  if (filterOutPanic(text)) return {};
  auto status = publisher_->TLS().PublishUsingCachedJWT(
      {.Data = text,
       .Digest = BodyDigest(text),
       .URL = urlBase_ + FileName(std::chrono::system_clock::now()),
       .HTTPRequestMethod = "PUT",
       .ContentType = "application/octet-stream"});
  if (!status) return errors::Wrap(status.error(), "could not publish panic, err");
  if (Success(*status)) return {};
  if (*status == 413) return errors::Fail(errRequestTooLarge);
  return errors::Failf("could not publish panic, status code : {} returned", *status);
}

errors::Result<std::string> HeapProfile() { return profiling::HeapProfile(); }

// Any level other than 1 gives the long form. It fails only when not a single thread could be
// read.
errors::Result<std::string> TaskStacks(int level) {
  struct Line {
    std::string tid, name, state, wchan;
  };
  std::vector<Line> lines;
  for (const auto& tid : ThreadIDs()) {
    auto s = ReadStat(tid);
    // A thread may end between the listing and this read; its stat is then empty and it is left
    // out.
    if (!s) continue;
    std::string wchan = Trim(ReadFile("/proc/self/task/" + tid + "/wchan"));
    if (wchan.empty()) wchan = "0";
    lines.push_back({tid, s->name, std::string(1, s->state), wchan});
  }
  if (lines.empty()) return errors::Fail("no threads found in /proc/self/task");
  std::string out;
  if (level == 1) {
    // The map merges equal lines and sorts them by name, not by count: three threads "io" in state
    // S with wait channel 0 give "3 @ io state=S wchan=0".
    std::map<std::string, int> groups;
    for (const auto& l : lines)
      ++groups[fmt::format("{} state={} wchan={}", l.name, l.state, l.wchan)];
    out = fmt::format("threads: total {}\n", lines.size());
    for (const auto& [k, n] : groups) out += fmt::format("{} @ {}\n", n, k);
  } else {
    for (const auto& l : lines) {
      out +=
          fmt::format("thread {} [{}]:\n  state={} wchan={}\n\n", l.tid, l.name, l.state, l.wchan);
    }
  }
  return out;
}

ProfilingPublisher::ProfilingPublisher(std::shared_ptr<const Publisher> publisher,
                                       std::function<errors::Result<std::string>()> txDump,
                                       std::string version, ProfilingOptions options)
    : publisher_(std::move(publisher)),
      txDump_(std::move(txDump)),
      version_(std::move(version)),
      options_(std::move(options)) {}

std::string ProfilingPublisher::FileName(std::chrono::system_clock::time_point now) const {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Filled by localtime_r, as std::localtime would share one static buffer between calling
  // threads.
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return fmt::format("{}.{}.zip", stamp, EscapeFileNamePart(version_));
}

// Gives up at the first step that fails, so a partial archive is never returned; only the
// transaction dump may fail without ending it.
errors::Result<std::string> ProfilingPublisher::generatePprofProfiles(
    const std::string& reason) const {
  Zip zip;
  // Each entry: produce, header, data, with its own texts.
  auto add = [&](const std::string& entry, const errors::Result<std::string>& content,
                 const char* what) -> errors::Status {
    if (!content)
      return errors::Failf("could not create {} due to: {}", what, content.error().Message());
    if (auto st = zip.Header(entry, content->size()); !st) {
      return errors::Failf("could not create {} header due to: {}", what, st.error().Message());
    }
    if (auto st = zip.Data(*content); !st) {
      return errors::Failf("could not write {} to zip due to: {}", what, st.error().Message());
    }
    return {};
  };
  if (auto st = add(kProfileEntries[0], HeapProfile(), "heap profile"); !st)
    return tl::unexpected(st.error());
  // Fails while another call is inside its sample, and the heap entry made so far is dropped. From
  // here to StopCPUProfile no step may return, or the profiler would be left running.
  if (auto st = profiling::StartCPUProfile(); !st) {
    return errors::Failf("could not start CPU profile due to: {}", st.error().Message());
  }
  // The result is ignored: a wait cut short still goes on to stop the profile and add what it
  // holds.
  if (options_.sleep) {
    (void)options_.sleep({}, options_.cpuSample);
  } else {
    std::this_thread::sleep_for(options_.cpuSample);
  }
  if (auto st = add(kProfileEntries[1], profiling::StopCPUProfile(), "CPU profile"); !st) {
    return tl::unexpected(st.error());
  }
  if (auto st = add(kProfileEntries[2], TaskStacks(1), "task stack profile"); !st)
    return tl::unexpected(st.error());
  if (auto st = add(kProfileEntries[3], TaskStacks(2), "task stack profile"); !st)
    return tl::unexpected(st.error());
  // With no dump function, or when the dump fails, the entry is written empty, so that the archive
  // keeps its six entries in order.
  auto tx = txDump_ ? txDump_() : errors::Result<std::string>(std::string());
  if (auto st = add(kProfileEntries[4], tx ? *tx : std::string(), "database TX"); !st)
    return tl::unexpected(st.error());
  std::string readme =
      fmt::format("{}\norgID: {}\nsiteID: {}\n", reason, publisher_->OrgID(), publisher_->SiteID());
  if (auto st = add(kProfileEntries[5], readme, "readMe text file"); !st)
    return tl::unexpected(st.error());
  return zip.Close();
}

errors::Status ProfilingPublisher::GenerateAndPublishProfiles(const std::string& reason) const {
  auto archive = generatePprofProfiles(reason);
  if (!archive)
    return errors::Failf("could not generate pprof profiles due to: {}", archive.error().Message());
  auto status = publisher_->TLS().PublishUsingCachedJWT(
      {.Data = *archive,
       .Digest = BodyDigest(*archive),
       .URL = options_.urlBase + FileName(std::chrono::system_clock::now()),
       .HTTPRequestMethod = "PUT",
       .ContentType = "application/octet-stream"});
  if (!status) return errors::Wrap(status.error(), "could not publish profiling data, err");
  if (Success(*status)) return {};
  if (*status == 413) return errors::Fail(errRequestTooLarge);
  return errors::Failf("could not publish profiling data, status code : {} returned", *status);
}

}  // namespace cloud
