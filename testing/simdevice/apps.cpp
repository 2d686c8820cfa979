// Device applications and firmware of the simulated device.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "testing/simdevice/impl.h"

namespace simdevice {

using Impl = SimDevice::Impl;

namespace {

// Each input character is looked at once, so the ampersand of an inserted entity is not escaped
// again: a<b becomes a&lt;b. Apostrophes stay as they are, which is fine because ListApps puts its
// attributes in double quotes.
std::string XmlAttr(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The status is the HTTP one. Most API errors here travel in the body with status 200, so a client
// has to look for the error member.
http::Response Json(int status, const nlohmann::json& j) {
  http::Response r;
  r.status = status;
  r.body = j.dump();
  r.headers.Set("Content-Type", "application/json");
  return r;
}

std::string HeaderParam(std::string_view header_value, std::string_view name) {
  // name=value or name="value" inside a header value.
  std::string key = std::string(name) + "=";
  size_t p = 0;
  while ((p = header_value.find(key, p)) != std::string_view::npos) {
    // A match counts only at the start or after a space or semicolon. Without this, looking up
    // name in a header that lists filename first would stop inside filename= and return the wrong
    // value.
    if (p == 0 || header_value[p - 1] == ' ' || header_value[p - 1] == ';') break;
    p += key.size();
  }
  // An absent parameter and an empty one look the same to the caller.
  if (p == std::string_view::npos) return "";
  std::string_view v = header_value.substr(p + key.size());
  if (!v.empty() && v.front() == '"') {
    size_t end = v.find('"', 1);
    // The count is end - 1 because the opening quote is skipped: for "file" in quotes, end is 5
    // and 4 characters are taken. Without a closing quote the rest of the value is taken.
    return std::string(
        v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  return std::string(v.substr(0, v.find(';')));
}

std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Converted to UTC, as the Z in the format promises. The text is 20 characters long, so the
  // buffer has room to spare.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Parses a multipart body strictly and always returns an Upload. On failure it still holds the
// path, the lengths and the parts read so far, so handlers can record a bad upload before refusing
// it. Callers must check framing_ok before they use the parts.
Upload Impl::ReadUpload(const http::Request& req) {
  Upload u;
  u.path = req.path;
  u.received_length = req.body.size();
  std::string cl = req.headers.Get("Content-Length");
  if (!cl.empty()) u.declared_length = std::stoll(cl);
  u.chunked = req.headers.Get("Transfer-Encoding").find("chunked") != std::string::npos;
  auto fail = [&](std::string why) {
    u.framing_ok = false;
    u.framing_error = std::move(why);
    return u;
  };
  // A negative declared length skips this comparison. Otherwise the header has to match the bytes
  // received exactly.
  if (u.declared_length >= 0 && static_cast<size_t>(u.declared_length) != u.received_length) {
    return fail("declared length differs from the body");
  }
  const std::string ct = req.headers.Get("Content-Type");
  // Only the beginning is compared, since the boundary parameter follows the media type.
  if (ct.rfind("multipart/form-data", 0) != 0) return fail("not multipart/form-data");
  const std::string boundary = HeaderParam(ct, "boundary");
  if (boundary.empty()) return fail("no boundary");
  const std::string& b = req.body;
  const std::string first = "--" + boundary + "\r\n";
  // The line break before a boundary belongs to the delimiter and not to the part, so it is kept
  // out of the data. The opening boundary has none before it, hence the separate string; text
  // ahead of it is refused.
  const std::string delim = "\r\n--" + boundary;
  if (b.compare(0, first.size(), first) != 0) return fail("body does not start with the boundary");
  size_t pos = first.size();
  // Each round reads one part, from its headers to the next delimiter, and pos only moves forward,
  // so the loop ends with the body at the latest.
  for (;;) {
    size_t head_end = b.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return fail("part headers not ended");
    Upload::Part part;
    std::string_view head(b.data() + pos, head_end - pos);
    while (!head.empty()) {
      // The block ending was cut off with head_end, so the last header line has no line break: e
      // is then npos, the whole rest is the line, and head becomes empty to end the loop.
      size_t e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      head = e == std::string_view::npos ? std::string_view() : head.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail("malformed part header");
      // Header names are compared in lower case because their case does not matter. Headers other
      // than the two below are ignored.
      std::string name = Lower(std::string(line.substr(0, colon)));
      std::string value(line.substr(colon + 1));
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-disposition") {
        if (value.rfind("form-data", 0) != 0) return fail("part is not form-data");
        part.name = HeaderParam(value, "name");
        part.filename = HeaderParam(value, "filename");
      } else if (name == "content-type") {
        part.content_type = value;
      }
    }
    size_t data_start = head_end + 4;
    // For an empty part the delimiter starts right at data_start, which gives empty data rather
    // than an error.
    size_t next = b.find(delim, data_start);
    if (next == std::string::npos) return fail("part not ended by the boundary");
    part.data = b.substr(data_start, next - data_start);
    u.parts.push_back(std::move(part));
    pos = next + delim.size();
    // A line break after the delimiter announces another part. Two dashes and a line break close
    // the body, and only if nothing follows them.
    if (b.compare(pos, 2, "\r\n") == 0) {
      pos += 2;
      continue;
    }
    if (b.compare(pos, 4, "--\r\n") == 0 && pos + 4 == b.size()) break;
    return fail("closing boundary missing or followed by more bytes");
  }
  // Set only here, so true means that the whole body was read through its closing boundary.
  u.framing_ok = true;
  return u;
}

http::Response Impl::ListApps() {
  std::string out = "<reply result=\"ok\">";
  for (const auto& [name, a] : apps) {
    out += fmt::format(
        "<application Name=\"{}\" NiceName=\"{}\" Vendor=\"{}\" Version=\"{}\" "
        "ApplicationID=\"{}\" Status=\"{}\" "
        "ConfigurationPage=\"local/{}/config.html\" VendorHomePage=\"\"/>",
        XmlAttr(a.Name), XmlAttr(a.NiceName), XmlAttr(a.Vendor), XmlAttr(a.Version),
        a.ApplicationID, XmlAttr(a.Status), XmlAttr(a.Name));
  }
  out += "</reply>";
  // Text builds the plain reply; the content type is then set to XML.
  http::Response r = Text(200, out);
  r.headers.Set("Content-Type", "text/xml");
  return r;
}

http::Response Impl::ControlApp(const std::map<std::string, std::string>& args) {
  // A missing argument reads as an empty string, so a missing action ends in the unknown-action
  // reply.
  auto get = [&](const char* k) {
    auto it = args.find(k);
    return it == args.end() ? std::string() : it->second;
  };
  const std::string action = get("action"), package = get("package");
  auto it = apps.find(package);
  // The package is checked before the action, so an unknown package gets this reply whatever the
  // action is.
  if (it == apps.end()) return Text(400, "Error: no such application\n");
  if (action == "start" || action == "restart") {
    // Refused before the status changes, so the application stays as it was. RefuseAppStarts turns
    // this on and off, and it covers restarts too.
    if (app_starts_refused) return Text(500, "Error: start failed\n");
    it->second.Status = "Running";
  } else if (action == "stop") {
    it->second.Status = "Stopped";
  } else if (action == "remove") {
    apps.erase(it);
  } else {
    return Text(400, "Error: unknown action\n");
  }
  return Text(200, "OK\n");
}

http::Response Impl::UploadApp(const http::Request& req) {
  Upload u = ReadUpload(req);
  // Recorded before the checks, so Uploads() shows refused uploads as well. Refusals below come
  // with HTTP status 200, and only the body tells them from success.
  uploads.push_back(u);
  if (!u.framing_ok || u.parts.size() != 1 || u.parts[0].name != "file")
    return Text(200, "Error: 1");
  const auto& part = u.parts[0];
  Application a;
  // "APP name=<n> version=<v>" on the first line names the package; else the file name does.
  // "id=<n>" there gives the application ID.
  int id = 0;
  if (part.data.rfind("APP ", 0) == 0) {
    std::string line = part.data.substr(0, part.data.find('\n'));
    a.Name = HeaderParam(line, "name");
    a.Version = HeaderParam(line, "version");
    const std::string id_text = HeaderParam(line, "id");
    if (!id_text.empty()) id = std::atoi(id_text.c_str());
  }
  // The file name counts up to its first underscore or dot: Foo_1_0.eap gives Foo. A name with
  // neither is used whole.
  if (a.Name.empty()) a.Name = part.filename.substr(0, part.filename.find_first_of("_."));
  if (a.Name.empty()) return Text(200, "Error: 1");
  // RefuseAppUploads has two modes. Here the upload fails and nothing is stored; with
  // app_upload_installs set, the code goes on, stores the application and only then answers with
  // the same error.
  if (app_upload_error != 0 && !app_upload_installs) {
    return Text(200, fmt::format("Error: {}", app_upload_error));
  }
  auto existing = apps.find(a.Name);
  // A nonzero ID from the package wins, then the ID of an application already installed under this
  // name, so a reinstall keeps it. The counter moves only when a new ID is really needed.
  a.ApplicationID = id != 0                  ? id
                    : existing != apps.end() ? existing->second.ApplicationID
                                             : 1000 + next_app_id++;
  a.NiceName = a.Name;
  a.Vendor = "Simulated vendor";
  if (a.Version.empty()) a.Version = "1.0.0";
  // Replaces the whole entry, so a reinstall does not carry over the old status.
  apps[a.Name] = a;
  if (app_upload_error != 0) return Text(200, fmt::format("Error: {}", app_upload_error));
  return Text(200, "OK");
}

http::Response Impl::PackageManager(const http::Request& req) {
  // With exceptions off, bad input gives a discarded value instead of a throw. Non-objects are
  // refused as well, because value() below throws on them.
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return Json(200, {{"error", {{"code", 4000}, {"message", "Invalid JSON"}}}});
  std::string method = j.value("method", "");
  if (method != "getInfo") {
    return Json(200, {{"apiVersion", "1.0"},
                      {"method", method},
                      {"error", {{"code", 4002}, {"message", "Method not supported"}}}});
  }
  nlohmann::json items = nlohmann::json::array();
  for (const auto& [name, a] : apps) {
    // The same records as in ListApps, under other keys: id is the Name, versionCode is the
    // ApplicationID, and each status other than exactly "Running" is reported as inactive.
    items.push_back({{"generation", a.Generation},
                     {"id", a.Name},
                     {"versionName", a.Version},
                     {"versionCode", a.ApplicationID},
                     {"signedStatus", "signed"},
                     {"state", a.Status == "Running" ? "active" : "inactive"},
                     {"mainPage", ""},
                     {"name", a.NiceName},
                     {"maintainerName", a.Vendor},
                     {"extra", "ignored"}});
  }
  return Json(200, {{"apiVersion", "1.0"},
                    {"context", ""},
                    {"method", "getInfo"},
                    {"data", {{"items", items}}}});
}

// Shared by both upgrade handlers, which check for a configured refusal before they call it. The
// new version is active as soon as this returns; the image is only searched for its version line.
void Impl::InstallFirmware(const std::string& image, const std::string& auto_commit,
                           bool factory_default) {
  // "FWIMG version=<v>" on the first line names the version.
  std::string version = "0.0.0";
  if (image.rfind("FWIMG ", 0) == 0)
    version = HeaderParam(image.substr(0, image.find('\n')), "version");
  // The old version has to be saved before active is overwritten, since rollback swaps the two.
  // Going from 11.2.0 to 11.3.0 leaves 11.2.0 inactive.
  firmware.inactive = firmware.active;
  firmware.active = version;
  // With "never" the firmware waits for a commit request; each other value, such as "started",
  // commits it at once.
  firmware.committed = auto_commit != "never";
  firmware.last_upgrade_at = NowRFC3339();
  ++firmware.upgrades;
  // A reboot time of zero leaves out the reboot period, and the device goes on answering.
  if (reboot_time.count() > 0) rebooting_until = std::chrono::steady_clock::now() + reboot_time;
  if (factory_default) {
    ResetUsers("");
    // This puts back all parameters, including the old firmware version, so the version below must
    // be written after it.
    params = initial_params;
  }
  // The properties report the running version, as after a real restart.
  params["root.Properties.Firmware.Version"] = firmware.active;
  // Wakes WaitFirmwareChange, which compares the active version with the one its caller knew.
  cv.notify_all();
}

http::Response Impl::FirmwareManagement(const http::Request& req) {
  // Lets a test play a device without this API; see SetFirmwareManagement.
  if (!firmware_management) return Text(404, "404 Not Found\n");
  // Built when a reply is made, so upgrade, commit and rollback answer with the state after the
  // change.
  auto status_data = [&] {
    nlohmann::json d{{"activeFirmwareVersion", firmware.active},
                     {"activeFirmwarePart", "A"},
                     {"inactiveFirmwareVersion", firmware.inactive},
                     {"isCommitted", firmware.committed}};
    if (!firmware.last_upgrade_at.empty()) d["lastUpgradeAt"] = firmware.last_upgrade_at;
    return d;
  };
  auto reply = [&](const std::string& method) {
    return Json(200, {{"apiVersion", firmware_api_version},
                      {"context", ""},
                      {"method", method},
                      {"data", status_data()}});
  };
  // Refusals keep HTTP status 200 and carry an error member in place of data.
  auto refuse = [&](const std::string& method, int code, const std::string& message) {
    return Json(200, {{"apiVersion", firmware_api_version},
                      {"method", method},
                      {"error", {{"code", code}, {"message", message}}}});
  };
  // The content type picks the form of the request: multipart means an upgrade with its image, and
  // everything else is read as a JSON command.
  if (req.headers.Get("Content-Type").rfind("multipart/form-data", 0) == 0) {
    Upload u = ReadUpload(req);
    uploads.push_back(u);
    if (!u.framing_ok)
      return Json(400, {{"error", {{"code", 1}, {"message", " " + u.framing_error}}}});
    // Both the order and the names count: the JSON command first, then the image with the file
    // name fimage.
    if (u.parts.size() != 2 || u.parts[0].name != "command" ||
        u.parts[0].content_type != "application/json" || u.parts[1].name != "file" ||
        u.parts[1].filename != "fimage") {
      return refuse("upgrade", 2, " Unexpected form parts.");
    }
    auto cmd = nlohmann::json::parse(u.parts[0].data, nullptr, false);
    if (cmd.is_discarded() || cmd.value("method", "") != "upgrade")
      return refuse("upgrade", 3, " Invalid command.");
    // Kept before the refusal check, so a test can read the command even of a refused upgrade.
    firmware.last_upgrade_command = u.parts[0].data;
    if (!upgrade_refusal.empty()) return refuse("upgrade", 100, " " + upgrade_refusal);
    const auto& params_json = cmd.contains("params") ? cmd["params"] : nlohmann::json::object();
    // Without autoCommit the new firmware stays uncommitted until a commit request. Only the mode
    // "hard" resets users and parameters.
    InstallFirmware(u.parts[1].data, params_json.value("autoCommit", "never"),
                    params_json.value("factoryDefaultMode", "none") == "hard");
    return reply("upgrade");
  }
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return Text(200, "not json");
  const std::string method = j.value("method", "");
  if (method == "status") return reply("status");
  if (method == "commit") {
    // A positive count is used up: 2 refuses two commits and accepts the third. A negative count
    // is never lowered, so it refuses all commits until it is set again.
    if (commit_refusals != 0) {
      if (commit_refusals > 0) --commit_refusals;
      return refuse("commit", 200, "Commit not possible now");
    }
    firmware.committed = true;
    ++firmware.commits;
    return reply("commit");
  }
  if (method == "rollback") {
    // A second rollback returns to the version before the first. The version parameter is written
    // after the swap so that it shows the version now running.
    std::swap(firmware.active, firmware.inactive);
    params["root.Properties.Firmware.Version"] = firmware.active;
    firmware.committed = true;
    ++firmware.rollbacks;
    cv.notify_all();
    return reply("rollback");
  }
  return refuse(method, 4, "Method not supported");
}

http::Response Impl::FirmwareUpgrade(const http::Request& req) {
  Upload u = ReadUpload(req);
  uploads.push_back(u);
  // Broken framing gives status 400, while wrong parts and a configured refusal give 200 with an
  // error text.
  if (!u.framing_ok) return Text(400, "Error: " + u.framing_error + "\r\n");
  if (u.parts.size() != 1 || u.parts[0].name != "file")
    return Text(200, "Error: Unexpected form parts.\r\n");
  if (!upgrade_refusal.empty())
    return Text(200, "Error: " + upgrade_refusal + "\r\nUpgrade failed\r\n");
  // This form of upgrade has no options: the firmware is committed at once, and users and
  // parameters are kept.
  InstallFirmware(u.parts[0].data, "started", false);
  return Text(200, "OK\r\n");
}

// The handlers capture nothing and get the device as an argument, so the route table holds no
// pointer to it.
void Impl::InstallAppRoutes() {
  routes["/tarn-cgi/applications/list.cgi"] = [](Impl& d, const http::Request&, const auto&) {
    return d.ListApps();
  };
  routes["/tarn-cgi/applications/control.cgi"] =
      [](Impl& d, const http::Request&, const auto& args) { return d.ControlApp(args); };
  routes["/tarn-cgi/applications/upload.cgi"] = [](Impl& d, const http::Request& req, const auto&) {
    return d.UploadApp(req);
  };
  routes["/tarn-cgi/packagemanager.cgi"] = [](Impl& d, const http::Request& req, const auto&) {
    return d.PackageManager(req);
  };
  routes["/tarn-cgi/admin/firmwaremanagement.cgi"] =
      [](Impl& d, const http::Request& req, const auto&) { return d.FirmwareManagement(req); };
  routes["/tarn-cgi/admin/firmwareupgrade.cgi"] =
      [](Impl& d, const http::Request& req, const auto&) { return d.FirmwareUpgrade(req); };
}

// Stores the application as given, replacing one with the same name and passing by the checks and
// refusals of an upload.
void SimDevice::SetApplication(const Application& app) {
  std::lock_guard l(impl_->mu);
  impl_->apps[app.Name] = app;
}

std::vector<Application> SimDevice::Applications() const {
  std::lock_guard l(impl_->mu);
  std::vector<Application> out;
  for (const auto& [n, a] : impl_->apps) out.push_back(a);
  return out;
}

// The copy is made while the lock is held, so the caller can read it freely while further uploads
// arrive.
std::vector<Upload> SimDevice::Uploads() const {
  std::lock_guard l(impl_->mu);
  return impl_->uploads;
}

// A code of 0 accepts uploads again. Otherwise installs decides whether the application is stored
// in spite of the error.
void SimDevice::RefuseAppUploads(int code, bool installs) {
  std::lock_guard l(impl_->mu);
  impl_->app_upload_error = code;
  impl_->app_upload_installs = installs;
}

void SimDevice::RefuseAppStarts(bool refused) {
  std::lock_guard l(impl_->mu);
  impl_->app_starts_refused = refused;
}

FirmwareState SimDevice::Firmware() const {
  std::lock_guard l(impl_->mu);
  return impl_->firmware;
}

void SimDevice::SetFirmwareManagement(bool supported, std::string api_version) {
  std::lock_guard l(impl_->mu);
  impl_->firmware_management = supported;
  impl_->firmware_api_version = std::move(api_version);
}

// Zero accepts commits, a positive count refuses that many, and a negative one refuses them
// without end.
void SimDevice::RefuseCommits(int count) {
  std::lock_guard l(impl_->mu);
  impl_->commit_refusals = count;
}

void SimDevice::SetFirmwareVersions(std::string active, std::string inactive,
                                    std::string last_upgrade_at) {
  std::lock_guard l(impl_->mu);
  impl_->firmware.active = std::move(active);
  // Read from the stored state, because the argument has just been moved from.
  impl_->params["root.Properties.Firmware.Version"] = impl_->firmware.active;
  impl_->firmware.inactive = std::move(inactive);
  impl_->firmware.last_upgrade_at = std::move(last_upgrade_at);
  impl_->cv.notify_all();
}

// Blocks until the active version differs from known, and returns at once if it already does. A
// stop request or the device's shutdown ends the wait too, so the caller has to check which of
// these happened.
void SimDevice::WaitFirmwareChange(const std::string& known, std::stop_token stop) const {
  // Registered before the lock is taken: a stop already requested runs it at once.
  std::stop_callback wake(stop, [this] {
    // Taking the lock keeps a stop from falling between the waiter's check and its sleep, where
    // the notification would be lost.
    std::lock_guard l(impl_->mu);
    impl_->cv.notify_all();
  });
  // Declared after the callback so that it is released first. The callback's destructor waits for
  // a callback running on another thread, and that one may need this lock.
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] {
    return stop.stop_requested() || impl_->stopping || impl_->firmware.active != known;
  });
}

// Applies to later upgrades; a reboot already under way keeps its end time.
void SimDevice::SetRebootTime(std::chrono::milliseconds time) {
  std::lock_guard l(impl_->mu);
  impl_->reboot_time = time;
}

// Applies to both upgrade requests, which put the message in their error reply. An empty message
// accepts upgrades again.
void SimDevice::RefuseUpgrade(std::string message) {
  std::lock_guard l(impl_->mu);
  impl_->upgrade_refusal = std::move(message);
}

}  // namespace simdevice
