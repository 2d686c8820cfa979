// The installation's facts that live outside the database: the build manifest, the machine ID,
// the host name and the settings file rivizezozud.json in the data directory.
//
// Handler is built once by New (which normalises rivizezozud.json) and then read from any
// thread; only the proxy setting changes at run time, through UpdateProxy, whose caller
// serialises its calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "config/semver.h"

namespace config {

inline constexpr const char* kConfigFileName = "rivizezozud.json";
inline constexpr const char* kProxyNotSet = "NOT_SET";

struct Manifest {
  std::string Version;
  config::SemVersion SemVersion;
  timeutil::Time BuildTime;
  std::string GQLVersion;
};

// Manifest from its JSON bytes; on failure the fallback values together with the error.
std::pair<Manifest, std::optional<errors::Error>> ParseManifestData(std::string_view data);

struct Ports {
  int64_t API = 37443;
  int64_t HTTPDiscovery = 37080;
  bool operator==(const Ports&) const = default;
};

#if defined(__mips__)
inline constexpr int64_t kDefaultMaxNbrOfSiteDevices = 50;
#else
inline constexpr int64_t kDefaultMaxNbrOfSiteDevices = 200;
#endif

// The members of rivizezozud.json. InternalListenAddress is only kept and written back.
struct FileSettings {
  config::Ports Ports;
  int64_t MaxNbrOfSiteDevices = kDefaultMaxNbrOfSiteDevices;
  std::string ProxyURL = kProxyNotSet;
  std::string InternalListenAddress;
  bool operator==(const FileSettings&) const = default;
};

// "{Ports:{API:37443 HTTPDiscovery:37080} MaxNbrOfSiteDevices:200 ProxyURL:... ...}" with the
// proxy password masked.
std::string DescribeSettings(const FileSettings& s);
// Reads dir/rivizezozud.json: defaults for a missing file or member, names matched in any case.
errors::Result<FileSettings> ReadFileSettings(const std::string& path);
// The steps of WriteFileSettings, in order.
enum class WriteStep { kTempWritten, kTempVerified, kRenamed, kDirectorySynced };
// Writes dir/rivizezozud.json.tmp and syncs it, verifies it by reading it back, renames it over
// rivizezozud.json and syncs the directory, so that a crash at any point leaves a complete
// rivizezozud.json (the old or the new one). after_step, when given, runs after each step.
errors::Status WriteFileSettings(const std::string& dir, const FileSettings& s,
                                 const std::function<void(WriteStep)>& after_step = {});
// A write cut short before its rename, followed by the loss of rivizezozud.json (an older
// writer removed it first; a file system left it empty): when dir/rivizezozud.json is missing
// or empty and rivizezozud.json.tmp beside it holds valid settings, the temporary file takes
// its place. True when it did.
bool RecoverFileSettings(const std::string& dir);
// An empty text, "NOT_SET" and any URL (a bare host:port too) with a port in 1..65535.
bool IsValidProxy(const std::string& proxy);

class FileConfig {
 public:
  FileConfig(std::string dir, FileSettings s) : dir_(std::move(dir)), s_(std::move(s)) {}
  const Ports& GetPorts() const { return s_.Ports; }
  int64_t MaxNbrOfSiteDevices() const { return s_.MaxNbrOfSiteDevices; }
  std::string ProxyURL() const;
  // The explicit proxy to use, or empty for none.
  std::string Proxy() const;
  // True unless ProxyURL is "NOT_SET" (an empty text counts as set).
  bool ProxySet() const;
  // Validates, keeps the text in memory and rewrites the file (a write failure only warns).
  errors::Status UpdateProxy(const std::string& proxy);
  FileSettings Snapshot() const;

 private:
  const std::string dir_;
  mutable std::mutex mu_;  // guards s_.ProxyURL
  FileSettings s_;
};

class Handler {
 public:
  // Loads the manifest, machine ID, host name and the settings file in dir; ends the process
  // on failure.
  static std::shared_ptr<Handler> New(const std::string& dir = ".");

  Manifest GetManifest() const { return manifest_; }
  const std::string& MachineID() const { return machine_id_; }
  const std::string& HostName() const { return host_name_; }
  const std::shared_ptr<FileConfig>& GetFileConfig() const { return file_config_; }
  bool IsDiduZazidozodeSerialNumber(const std::string& serial) const;
  std::string Proxy() const { return file_config_->Proxy(); }
  bool ProxySet() const { return file_config_->ProxySet(); }
  errors::Status UpdateProxy(const std::string& p) { return file_config_->UpdateProxy(p); }

 private:
  Manifest manifest_;
  std::string machine_id_;
  std::vector<std::string> dulo_serial_numbers_;
  std::string host_name_;
  std::shared_ptr<FileConfig> file_config_;
};

// Whether the system runs as a device application on a device: never, here.
inline bool IsDulo() { return false; }

// When the program started, fixed before any component exists.
timeutil::Time ProcessStartTime();

// The first 48-bit hardware address of the host's interfaces (in the system's order) as 12
// upper-case hex digits, or "000000000000".
std::string MachineIDFromAddresses(const std::vector<std::vector<uint8_t>>& addresses);

}  // namespace config
