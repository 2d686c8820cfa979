// A simulated device for tests: an HTTP or HTTPS server on 127.0.0.1 (ephemeral port) that
// answers the device API paths the system uses, authenticates requests as the devices do
// (a Digest or Basic challenge whose realm carries the serial; Digest answers are checked
// independently of the client's writer), and keeps a device's state: root password (or the
// factory state without one), users and groups, parameters, images, restarts and factory
// defaults. Fault switches make it refuse, answer slowly, drop connections or name another
// serial.
//
// Thread-safe: the server serves each connection on a thread of its own; the test's thread
// may read state and flip switches at any time (one mutex). The destructor stops serving.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace simdevice {

enum class AuthScheme { kDigest, kBasic };

struct Options {
  std::string serial = "ACCC8E012345";
  bool https = false;
  AuthScheme scheme = AuthScheme::kDigest;
  std::string qop = "auth";  // qop offered in the challenge; "" offers none
  std::string opaque;        // "" sends none
  // "" starts in the factory state: no root password.
  std::string root_password = "pass";
  // The current user form (POST tarn-cgi/pwdgrp.cgi); false answers it 404 as older devices do.
  bool current_user_api = true;
};

// One request as the device saw it.
struct SeenRequest {
  std::string method;
  std::string target;                          // as on the request line
  std::string path;                            // decoded, with its leading "/"
  std::map<std::string, std::string> headers;  // last value per lower-cased name
  std::string body;
  bool authorized = false;   // credentials accepted
  std::string auth_scheme;   // "Digest", "Basic" or ""
  std::string user;          // accepted user
  std::string nc;            // Digest nonce count as sent
  std::string auth_refusal;  // why offered credentials were refused
  int status = 0;            // the status answered
};

// A device application as the device lists it.
struct Application {
  std::string Name;  // package name
  std::string NiceName;
  std::string Vendor;
  std::string Version;
  int ApplicationID = 0;
  std::string Status = "Stopped";  // "Running" or "Stopped"
  int Generation = 3;              // application platform generation (package manager)
};

// One multipart upload as the device received it.
struct Upload {
  std::string path;
  int64_t declared_length = -1;  // Content-Length, -1 when chunked
  size_t received_length = 0;
  bool chunked = false;
  bool framing_ok = false;  // boundary, parts and closing boundary exactly as required
  std::string framing_error;
  struct Part {
    std::string name, filename, content_type;
    std::string data;
  };
  std::vector<Part> parts;
};

// Product data of the brand CGI and of the basic-device-information API; the latter also
// answers "Version" from the parameter root.Properties.Firmware.Version.
struct ProductInfo {
  std::string Brand = "TARN";
  std::string ProdFullName = "TARN Q1615 Mk III Network Camera";
  std::string ProdShortName = "TARN Q1615 Mk III";
  std::string ProdNbr = "Q1615 Mk III";
  std::string ProdType = "Network Camera";
  std::string ProdVariant;
  std::string HardwareID = "7A5";
  std::string BuildDate = "Jan 10 2024 08:00";
  std::string WebURL = "http://www.tarn.example";
  std::string Architecture = "aarch64";
  std::string Soc = "Sim SoC 8";
  std::string SocSerialNumber = "00000000-00000000-0000000A-00000001";
};

// A text overlay of the dynamic-overlay API.
struct TextOverlay {
  int camera = 1;
  int identity = 0;
  std::string text;
  std::string textColor;
  std::string textBGColor;
  std::string textOLColor;
  std::string position;
  int fontSize = 0;
};

struct FirmwareState {
  std::string active = "10.12.100";
  std::string inactive = "10.11.50";
  bool committed = true;
  std::string last_upgrade_at;       // RFC 3339, "" = never
  std::string last_upgrade_command;  // the JSON command of the last upgrade
  int upgrades = 0;
  int rollbacks = 0;
  int commits = 0;
};

// The WebRTC application (ID 413622) answers "local/webrtc/config.cgi" while it is installed
// and running (404 otherwise). Local credentials are accepted when they are an account of the
// device; the key is handed out once they are set.
struct WebRTCAppOptions {
  int not_ready_calls = 0;  // a slow start: the first calls are answered 503
  std::string public_key = "c2ltLXdlYnJ0Yy1rZXk=";  // "": getPublicKey answers 500
  bool refuse_credentials = false;
};
struct WebRTCAppState {
  std::map<std::string, int> calls;  // by method, once the application is ready
  std::string local_user, local_password;
  std::string configuration;  // the params of the last setConfiguration (JSON), "" = none
};

class SimDevice {
 public:
  // Core dumps (coredump_paths.cpp): "tarn-cgi/debug/debug.tgz?listen" is held until a dump is
  // offered (200, the dump and "Content-Disposition") or `hold` passed (504, default 30 s);
  // "tarn-cgi/featureflag.cgi" listAll answers the flags; the core-dump parameter group lists
  // its six identity lines.
  struct FeatureFlag {
    std::string name;
    bool value = false, default_value = false;
  };
  void OfferCoreDump(std::string bytes, std::string filename);
  void SetCoreDumpHold(std::chrono::milliseconds hold);
  int CoreDumpPolls() const;
  void SetFeatureFlags(std::vector<FeatureFlag> flags);

  static errors::Result<std::unique_ptr<SimDevice>> Start(Options options = {});
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // "http://127.0.0.1:<port>/" (or https).
  std::string URL() const;
  // The port a device of its own serves (HTTPS when it is an HTTPS device); a fleet
  // device's plain HTTP port.
  uint16_t Port() const;
  // The HTTPS port; 0 on a plain device. An HTTPS fleet device serves both.
  uint16_t HTTPSPort() const;
  std::string Serial() const;
  // The TLS certificate (PEM) of an HTTPS device.
  std::string CertificatePem() const;

  // --- state ---
  bool HasRootPassword() const;
  // Adds or replaces an account with its groups (it is also listed in "digusers").
  void SetUser(const std::string& name, const std::string& password,
               const std::vector<std::string>& groups);
  std::optional<std::string> Password(const std::string& user) const;
  // Group -> users, as the device lists them.
  std::map<std::string, std::vector<std::string>> Groups() const;
  // Adds a user name to a group listing only (no account), e.g. a name like "error".
  void AddToGroup(const std::string& group, const std::string& user);

  // The metrics application's document at "/local/orvilex/getdata.cgi" (orvilex.cpp).
  // kShort announces the whole length and sends half; kChunked sends it without a length.
  // Both take effect on connections made after the switch (reframe.h).
  enum class MetricsAnswer { kDocument, kEmpty, kNotFound, kOversized, kShort, kChunked };
  void SetMetricsDocument(std::string body, MetricsAnswer answer = MetricsAnswer::kDocument,
                          std::size_t oversized_bytes = 7 * 1024 * 1024);

  // Parameters by full name ("root.Network.Bonjour.Enabled").
  void SetParam(const std::string& name, const std::string& value);
  std::optional<std::string> Param(const std::string& name) const;
  // Line end of the listing ("\n" or "\r\n") and whether the last line has one.
  void SetParamListFormat(std::string line_end, bool final_line_end);

  // The JPEG served for a resolution ("" = without a resolution); resolutions not set are
  // refused with 400.
  void SetImage(const std::string& resolution, std::string jpeg);
  void RemoveImage(const std::string& resolution);

  int RestartCount() const;
  int FactoryDefaultCount() const;

  std::vector<SeenRequest> Requests() const;
  // Requests whose path is path ("/tarn-cgi/restart.cgi").
  std::vector<SeenRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();

  // Device applications.
  void SetApplication(const Application& app);
  std::vector<Application> Applications() const;
  std::vector<Upload> Uploads() const;
  // Application uploads answered "Error: <code>" (1, 2, 3, 5, ...; 0 accepts), installing the
  // package all the same when installs is set; starts answered with an error when refused.
  void RefuseAppUploads(int code, bool installs = false);
  void RefuseAppStarts(bool refused);

  // Firmware: the firmware-management API (false: 404, older devices), the apiVersion its
  // status reply gives, commits refused (count, -1 = all), and an upgrade refusal message
  // ("" = accepted; sent as the device does, with a leading space / after "Error: ").
  FirmwareState Firmware() const;
  void SetFirmwareManagement(bool supported, std::string api_version = "1.0");
  void RefuseCommits(int count);
  void RefuseUpgrade(std::string message);
  // The versions the device runs and keeps as its previous one, and when it last upgraded
  // (RFC 3339, "" = never).
  void SetFirmwareVersions(std::string active, std::string inactive,
                           std::string last_upgrade_at = "");
  // Waits until the active version is no longer `known`, or for the stop or the device's end:
  // what a test's stand-in for the inventory follows instead of polling.
  void WaitFirmwareChange(const std::string& known, std::stop_token stop) const;
  // After each accepted upgrade the device restarts: it answers nothing for this long (the
  // upgrade's own reply still goes out), then runs the image's version. 0 (default): at once.
  void SetRebootTime(std::chrono::milliseconds time);

  // --- fault switches (path with its leading "/"; "*" = every path) ---
  // Answers an authorized request for path with this status and body (its own paths' work
  // is not done).
  void Refuse(const std::string& path, int status, std::string body = "");
  // Serves path without asking for credentials (as a device with anonymous access).
  void Open(const std::string& path);
  // Answers requests for path only after delay (released early when the device stops).
  void Slow(const std::string& path, std::chrono::milliseconds delay);
  // Requests that Slow holds unanswered now.
  int Held() const;
  // Closes the next count connections whose first request is for path (or has exactly this
  // target, query included), after reading the request's head, without an answer (HTTPS:
  // the next count connections, unread).
  void Drop(const std::string& path, int count);
  // The serial that the challenges name from now on.
  void SetChallengeSerial(const std::string& serial);
  // Sends exactly these WWW-Authenticate values instead of the device's own challenge.
  void SetChallenges(std::vector<std::string> values);
  void SetScheme(AuthScheme scheme);
  // Closes every connection unanswered, as a device gone from the network (not cleared by
  // ClearFaults).
  void SetOffline(bool offline);
  bool Offline() const;
  void ClearFaults();
  // Forgets every nonce it issued, as a restarted device does.
  void ForgetNonces();

  // --- device-operations library paths (devicetools_paths.cpp): the brand CGI, the
  // basic-device-information, NTP, time and dynamic-overlay JSON APIs (Refuse(path, 404)
  // stands for a device without one) ---
  void SetProductInfo(const ProductInfo& info);
  // The parameter CGI at tarn-cgi/param.cgi lists names as they were asked for
  // ("Properties.Image.Format=..." for group=Properties.Image.Format), as current devices
  // do; by default names are listed with "root.".
  void SetParamNamesAsRequested(bool on);
  // The "params" of the last accepted setNTPClientConfiguration, as JSON text ("" = none).
  std::string NTPClientConfig() const;
  // The zone of the last accepted setTimeZone ("" = none).
  std::string TimeZone() const;
  std::vector<TextOverlay> TextOverlays() const;
  void SetTextOverlays(std::vector<TextOverlay> overlays);

  // --- the WebRTC application (webrtc_paths.cpp) ---
  void SetWebRTCApp(WebRTCAppOptions options);
  WebRTCAppState WebRTCApp() const;
  // Forgets the calls, credentials and configuration; the slow start begins again.
  void ResetWebRTCApp();

  struct Impl;

 private:
  friend class Fleet;
  explicit SimDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace simdevice
