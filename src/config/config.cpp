/*
 * Brings the installation's facts into memory at start and keeps the proxy setting and its file in
 * step afterwards. Handler::New parses the manifest, picks the machine ID, restores a lost
 * settings file, reads it and writes it back before FileConfig takes the values. A later proxy
 * change passes IsValidProxy, then goes into memory under the mutex, then to disk through the same
 * WriteFileSettings. ReadFileSettings serves the start, the recovery check and the check of a
 * fresh temporary file, so a change in what it accepts alters all three.
 */
#include "config/config.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "resources/resources.h"

namespace config {

namespace fs = std::filesystem;

namespace {

const timeutil::Time kProcessStart = timeutil::Time::Now();

// The fallback manifest of a failed parse.
Manifest Fallback() { return Manifest{"0.0", SemVersion{}, timeutil::Time::FromUnix(0), "0.0.0"}; }

// Splits the text at '-', 'T', '.' and ':' and converts the first six fields.
// "2024-09-24T09:47:15.000Z" gives 2024, 09, 24, 09, 47, 15 and 000Z; the seventh field is not
// converted, so its letter does no harm.
errors::Result<timeutil::Time> ParseBuildTime(const std::string& text) {
  // This exact text selects the modification time of the running executable, found through its
  // /proc link, instead of a parsed time.
  if (text == "_BUILDTIME_") {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    struct stat st {};
    if (ec || ::stat(exe.c_str(), &st) != 0) {
      return errors::Failf("could not read the executable's modification time");
    }
    return timeutil::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  std::string s = text;
  for (auto& c : s)
    if (c == '-' || c == 'T' || c == '.') c = ':';
  std::vector<std::string> fields;
  std::stringstream ss(s);
  for (std::string f; std::getline(ss, f, ':');) fields.push_back(f);
  if (fields.size() < 6) {
    return errors::Failf("build time {} has fewer than six fields", text::Quote(text));
  }
  int v[6];
  for (int i = 0; i < 6; ++i) {
    const std::string& f = fields[static_cast<size_t>(i)];
    size_t pos = 0;
    bool ok = !f.empty();
    try {
      v[i] = std::stoi(f, &pos);
    } catch (...) {
      ok = false;
    }
    // std::stoi stops quietly at the first character it can't use, so "15x" would pass as 15
    // without the check that the whole field was consumed.
    if (!ok || pos != f.size()) {
      auto err =
          errors::Error(fmt::format("strconv.Atoi: parsing {}: invalid syntax", text::Quote(f)));
      std::fputs(fmt::format("Failed to parse build time text, {}\n", err).c_str(), stdout);
      return errors::Fail(err);
    }
  }
  return timeutil::Time::Date(v[0], v[1], v[2], v[3], v[4], v[5]);
}

// A JSON member looked up regardless of letter case; the last match wins, as the decoder does.
const nlohmann::json* Member(const nlohmann::json& obj, const std::string& name) {
  const nlohmann::json* found = nullptr;
  std::string want = text::ToLower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // An exact key ends the search at once, whatever other spellings exist. Without one, "last"
    // means last in key order, because nlohmann::json keeps its keys sorted: of "Api" and "api",
    // the value of "api" is taken wherever it stands in the file.
    if (it.key() == name) return &it.value();
    if (text::ToLower(it.key()) == want) found = &it.value();
  }
  return found;
}

// A missing or null member counts as success and leaves out untouched, so the default the caller
// already holds there survives. field_path only serves the error text.
errors::Status ReadInt(const nlohmann::json& obj, const std::string& name,
                       const std::string& field_path, int64_t& out) {
  const auto* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return {};
  // A number written with a fraction, even 1.0, is parsed as floating point and therefore refused.
  if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return {};
  }
  std::string kind = m->is_string()    ? "string"
                     : m->is_boolean() ? "bool"
                     : m->is_number()  ? "number " + m->dump()
                     : m->is_array()   ? "array"
                                       : "object";
  return errors::Failf("configuration member {}: want a whole number, got {}", field_path, kind);
}

// Follows the same contract as ReadInt. An empty text is a real value and replaces the default,
// which is how a ProxyURL of "" stays distinct from "NOT_SET".
errors::Status ReadString(const nlohmann::json& obj, const std::string& name,
                          const std::string& field_path, std::string& out) {
  const auto* m = Member(obj, name);
  if (m == nullptr || m->is_null()) return {};
  if (m->is_string()) {
    out = m->get<std::string>();
    return {};
  }
  std::string kind = m->is_boolean()  ? "bool"
                     : m->is_number() ? "number"
                     : m->is_array()  ? "array"
                                      : "object";
  return errors::Failf("configuration member {}: want a text, got {}", field_path, kind);
}

// HTML characters inside strings are written as \u escapes, so the file reads the same as before.
std::string HtmlEscape(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  // Working on the finished JSON text is enough, since these three characters can occur in it only
  // inside strings. The parser turns the escapes back, so the comparison in WriteFileSettings
  // still matches.
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out.push_back(c);
  }
  return out;
}

// The ordered type keeps the members in the order of these assignments. Only what is named here
// reaches the file, so unknown members vanish at the next write, and a new field of FileSettings
// needs a line both here and in ReadFileSettings.
std::string Encode(const FileSettings& s) {
  nlohmann::ordered_json j;
  j["Ports"]["API"] = s.Ports.API;
  j["Ports"]["HTTPDiscovery"] = s.Ports.HTTPDiscovery;
  j["MaxNbrOfSiteDevices"] = s.MaxNbrOfSiteDevices;
  j["ProxyURL"] = s.ProxyURL;
  j["InternalListenAddress"] = s.InternalListenAddress;
  return HtmlEscape(j.dump(4));
}

}  // namespace

timeutil::Time ProcessStartTime() { return kProcessStart; }

// Failures come in two grades. Broken JSON or a bad build time yields the whole fallback, while a
// bad version alone keeps the parsed build time and GQLVersion.
std::pair<Manifest, std::optional<errors::Error>> ParseManifestData(std::string_view data) {
  // The last argument turns exceptions off; a syntax error shows up as a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    errors::Error e("invalid character in manifest JSON");
    logging::Errorf("Failed to json.Unmarshal manifest, {}", e);
    return {Fallback(), e};
  }
  // A missing member and one of another kind both read as empty text. For buildTime that fails in
  // ParseBuildTime with too few fields; an empty gqlVersion is passed on without an error.
  auto str = [&](const char* k) {
    const auto* m = Member(j, k);
    return m && m->is_string() ? m->get<std::string>() : std::string();
  };
  std::string version = str("version"), build = str("buildTime"), gql = str("gqlVersion");
  auto bt = ParseBuildTime(build);
  if (!bt) return {Fallback(), bt.error()};
  Manifest m{"", SemVersion{}, *bt, gql};
  // A version that is already a full semantic version, such as 3.25.1, is kept as written.
  // Otherwise its first two parts are completed from the build time below.
  if (auto sv = SemVersion::Parse(version); sv) {
    m.Version = version;
    m.SemVersion = *sv;
    return {m, std::nullopt};
  }
  std::vector<std::string> parts;
  std::stringstream ss(version);
  for (std::string p; std::getline(ss, p, '.');) parts.push_back(p);
  if (parts.size() < 2) {
    m.Version = "0.0";
    return {m, errors::Error("failed to parse manifest version")};
  }
  int64_t secs = bt->Unix();
  // Rounds towards minus infinity so that of_day stays within 0..86399 before 1970 too: secs = -1
  // gives days = -1 and of_day = 86399, where plain division would give 0 and -1. For 1727171235
  // the result is day 19990 and second 35235.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t of_day = secs - days * 86400;
  // A semantic version has room for three numbers, so the second of the day appears only in the
  // Version text.
  auto sv = SemVersion::Parse(fmt::format("{}.{}.{}", parts[0], parts[1], days));
  if (!sv) {
    m.Version = "0.0.0";
    return {m, sv.error()};
  }
  m.SemVersion = *sv;
  m.Version = fmt::format("{}.{}.{}.{}", parts[0], parts[1], days, of_day);
  return {m, std::nullopt};
}

// WriteFileSettings puts this text into its mismatch error, so a new field that can hold a secret
// needs masking here as well.
std::string DescribeSettings(const FileSettings& s) {
  return fmt::format(
      "{{Ports:{{API:{} HTTPDiscovery:{}}} MaxNbrOfSiteDevices:{} ProxyURL:{} "
      "InternalListenAddress:{}}}",
      s.Ports.API, s.Ports.HTTPDiscovery, s.MaxNbrOfSiteDevices, text::MaskURLPassword(s.ProxyURL),
      s.InternalListenAddress);
}

errors::Result<FileSettings> ReadFileSettings(const std::string& path) {
  FileSettings s;
  std::error_code ec;
  // Anything that is not a regular file, a directory included, yields the defaults. The error_code
  // overload keeps the check from throwing.
  if (!fs::is_regular_file(path, ec)) return s;
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Failf("open {}: {}", path, std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  std::string data = buf.str();
  // A blank file is an error and not a set of defaults; otherwise New would go on to overwrite it.
  if (data.find_first_not_of(" \t\r\n") == std::string::npos) {
    return errors::Fail("unexpected end of JSON input");
  }
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) return errors::Failf("invalid JSON in {}", path);
  // A file holding just the JSON literal null counts as one without members.
  if (j.is_null()) return s;
  if (!j.is_object()) {
    return errors::Fail("configuration file: want a JSON object");
  }
  if (const auto* p = Member(j, "Ports"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) {
      return errors::Fail("configuration member Ports: want an object");
    }
    if (auto st = ReadInt(*p, "API", "Ports.API", s.Ports.API); !st)
      return errors::Fail(st.error());
    if (auto st = ReadInt(*p, "HTTPDiscovery", "Ports.HTTPDiscovery", s.Ports.HTTPDiscovery); !st) {
      return errors::Fail(st.error());
    }
  }
  if (auto st = ReadInt(j, "MaxNbrOfSiteDevices", "MaxNbrOfSiteDevices", s.MaxNbrOfSiteDevices);
      !st) {
    return errors::Fail(st.error());
  }
  if (auto st = ReadString(j, "ProxyURL", "ProxyURL", s.ProxyURL); !st)
    return errors::Fail(st.error());
  if (auto st =
          ReadString(j, "InternalListenAddress", "InternalListenAddress", s.InternalListenAddress);
      !st) {
    return errors::Fail(st.error());
  }
  return s;
}

errors::Status WriteFileSettings(const std::string& dir, const FileSettings& s,
                                 const std::function<void(WriteStep)>& after_step) {
  const std::string target = (fs::path(dir) / kConfigFileName).string();
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system.
  const std::string tmp = target + ".tmp";
  auto step = [&](WriteStep done) {
    if (after_step) after_step(done);
  };
  std::string data = Encode(s);
  // 0600: the proxy URL can carry a password.
  if (auto st = utils::WriteFileSynced(tmp, data, 0600); !st) {
    return errors::Fail(errors::Error::Wrap(st.error(), "failed to create tmp config file"));
  }
  step(WriteStep::kTempWritten);
  // Reading back through the parser used at start proves that the next start will accept the file.
  // The target is still untouched, so each failure up to the rename leaves the old settings in
  // force.
  auto back = ReadFileSettings(tmp);
  if (!back) {
    auto inner = errors::Error::Wrap(back.error(), "failed to parse tmp config file");
    return errors::Fail(errors::Error::Wrap(inner, "failed to verify tmp config file"));
  }
  // The defaulted comparison covers each field, so one that Encode leaves out fails here as soon
  // as it differs from its default.
  if (!(*back == s)) {
    errors::Error inner(fmt::format("filed to verify tmp file {}!={} (intended)",
                                    DescribeSettings(*back), DescribeSettings(s)));
    return errors::Fail(errors::Error::Wrap(inner, "failed to verify tmp config file"));
  }
  step(WriteStep::kTempVerified);
  // The rename replaces the old file in one step; removing it first would leave a moment
  // (and, after a crash, a start) without any settings file.
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    return errors::Failf("failed to move temp file to config file: {}", ec.message());
  }
  step(WriteStep::kRenamed);
  // The rename changes a directory entry, which could be lost in a power failure until the
  // directory itself is synced. An error from here on is reported although the new file is already
  // in place.
  if (auto st = utils::SyncDirectory(dir); !st) {
    return errors::Fail(errors::Error::Wrap(st.error(), "failed to sync config file directory"));
  }
  step(WriteStep::kDirectorySynced);
  return {};
}

bool RecoverFileSettings(const std::string& dir) {
  const std::string target = (fs::path(dir) / kConfigFileName).string();
  const std::string tmp = target + ".tmp";
  std::error_code ec;
  // symlink_status does not follow links, so a link whose destination is gone is not taken for a
  // missing file.
  auto status = fs::symlink_status(target, ec);
  bool lost = status.type() == fs::file_type::not_found ||
              (status.type() == fs::file_type::regular && fs::file_size(target, ec) == 0 && !ec);
  // A failing file_size returns the largest value and not 0, which is why ec is tested last.
  if (!lost || !fs::is_regular_file(tmp, ec) || fs::file_size(tmp, ec) == 0 || ec) return false;
  // A temporary file cut off in mid-write does not parse and must not become the settings file.
  if (!ReadFileSettings(tmp)) return false;
  fs::rename(tmp, target, ec);
  if (ec) {
    logging::Warnf("could not recover {} from {}: {}", target, tmp, ec.message());
    return false;
  }
  (void)utils::SyncDirectory(dir);
  logging::Infof("recovered {} from {}", target, tmp);
  return true;
}

bool IsValidProxy(const std::string& proxy) {
  if (proxy.empty()) return true;
  std::string p = proxy;
  // Without a leading "//" the host of "proxy.local:3128" would be read as a URL scheme. The
  // prefix makes it an authority, and it also lets "NOT_SET" pass as a plain host name without a
  // special case.
  if (p.rfind("http://", 0) != 0 && p.rfind("https://", 0) != 0 && p.rfind("//", 0) != 0) {
    p = "//" + p;
  }
  auto u = boost::urls::parse_uri_reference(p);
  if (!u) {
    logging::Warnf("Failed to parse config file proxy url: {}, {}",
                   text::Quote(text::MaskURLPassword(p)), u.error().message());
    return false;
  }
  // A URL without a port is accepted as it is. The cap of nine digits keeps std::stol from
  // overflowing even where long has 32 bits.
  if (u->has_port()) {
    std::string port(u->port());
    if (port.empty() || port.size() > 9 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
      logging::Warnf("Failed to parse config file proxy url: {}, invalid port {}",
                     text::Quote(text::MaskURLPassword(p)), text::Quote(port));
      return false;
    }
    long n = std::stol(port);
    if (n < 1 || n > 65535) {
      logging::Warnf("Failed to parse config file proxy url: {}",
                     text::Quote(text::MaskURLPassword(p)));
      return false;
    }
  }
  return true;
}

std::string FileConfig::ProxyURL() const {
  std::lock_guard<std::mutex> g(mu_);
  return s_.ProxyURL;
}

// ReadFileSettings doesn't check the proxy text, so an unusable one can be in memory; it is turned
// into "no proxy" here. A usable text is returned as stored, so "proxy.local:3128" comes back
// without a scheme.
std::string FileConfig::Proxy() const {
  std::string p = ProxyURL();
  if (p == kProxyNotSet) {
    logging::Infof("Proxy has not been set in the config file");
    return "";
  }
  return IsValidProxy(p) ? p : "";
}

bool FileConfig::ProxySet() const { return ProxyURL() != kProxyNotSet; }

FileSettings FileConfig::Snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return s_;
}

errors::Status FileConfig::UpdateProxy(const std::string& proxy) {
  if (!IsValidProxy(proxy))
    return errors::Failf("invalid proxy URL {}", text::MaskURLPassword(proxy));
  FileSettings snap;
  {
    // The lock covers only the change and the copy, so readers of the proxy don't wait for the
    // disk. Overlapping calls would share one temporary file name, hence the need for callers to
    // serialise them.
    std::lock_guard<std::mutex> g(mu_);
    s_.ProxyURL = proxy;
    snap = s_;
  }
  // After a failed write the new proxy still applies to this run, while the next start uses what
  // the file holds.
  if (auto st = WriteFileSettings(dir_, snap); !st) {
    logging::Warnf("Could not update config file proxy: {}", st.error());
  } else {
    logging::Infof("Updated config file with proxy {}", text::MaskURLPassword(proxy));
  }
  return {};
}

std::string MachineIDFromAddresses(const std::vector<std::vector<uint8_t>>& addresses) {
  for (const auto& a : addresses) {
    // The length test also passes over the empty entries that HardwareAddresses produces for
    // all-zero addresses, such as that of the loopback interface.
    if (a.size() == 6) {
      return fmt::format("{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", a[0], a[1], a[2], a[3], a[4],
                         a[5]);
    }
  }
  return "000000000000";
}

namespace {

// Hardware addresses of the interfaces in index order; all-zero addresses count as none.
errors::Result<std::vector<std::vector<uint8_t>>> HardwareAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errors::Failf("route ip+net: {}", std::strerror(errno));
  std::map<unsigned, std::vector<uint8_t>> by_index;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists an interface once per address; the AF_PACKET entry is the one with the
    // hardware address, and ifa_addr may be null.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const struct sockaddr_ll*>(i->ifa_addr);
    std::vector<uint8_t> a(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    bool nonzero = false;
    for (auto b : a) nonzero = nonzero || b != 0;
    // Keyed by interface index, the map delivers the addresses in that order however the list was
    // arranged.
    by_index[static_cast<unsigned>(ll->sll_ifindex)] = nonzero ? a : std::vector<uint8_t>{};
  }
  ::freeifaddrs(list);
  std::vector<std::vector<uint8_t>> out;
  for (auto& [idx, a] : by_index) out.push_back(std::move(a));
  return out;
}

}  // namespace

std::shared_ptr<Handler> Handler::New(const std::string& dir) {
  auto asset = resources::Asset(resources::kManifestAsset);
  if (!asset) {
    logging::Panicf("Failed to get local manifest from {}: {}", resources::kManifestAsset,
                    asset.error());
  }
  auto [manifest, err] = ParseManifestData(*asset);
  if (err) {
    logging::Panicf("Failed to parse manifest data from {}: {}", resources::kManifestAsset, *err);
  }
  auto h = std::shared_ptr<Handler>(new Handler());
  h->manifest_ = manifest;
  auto addrs = HardwareAddresses();
  if (!addrs) logging::Panicf("Could not find interface for serial number: {}", addrs.error());
  h->machine_id_ = MachineIDFromAddresses(*addrs);
  char host[256] = {};
  // The zeroed buffer and the reduced size keep a truncated name terminated. A failure here leaves
  // the host name empty and doesn't stop the start.
  if (::gethostname(host, sizeof(host) - 1) == 0) h->host_name_ = host;
  // Recovery has to come before the read: a missing file reads as defaults, and the write below
  // would then make those permanent and replace the temporary file that held the real settings.
  RecoverFileSettings(dir);
  auto settings = ReadFileSettings((fs::path(dir) / kConfigFileName).string());
  if (!settings) logging::Panicf("failed to parse config file: {}", settings.error());
  if (auto st = WriteFileSettings(dir, *settings); !st) {
    logging::Panicf("failed to write config file: {}", st.error());
  }
  h->file_config_ = std::make_shared<FileConfig>(dir, *settings);
  return h;
}

bool Handler::IsDiduZazidozodeSerialNumber(const std::string& serial) const {
  for (const auto& s : dulo_serial_numbers_)
    if (s == serial) return true;
  return false;
}

}  // namespace config
