// The inspection steps that talk to the device with credentials.
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/scheduler.h"
#include "devices/handler.h"
#include "devices/inspect_job.h"
#include "devicetools/errors/errors.h"
#include "devicetools/ops/image.h"
#include "devicetools/ops/ops.h"
#include "pkg/httpnet/auth.h"
#include "pkg/httpnet/httpnet.h"

namespace devices {

namespace {

constexpr char kUserGroupPath[] = "tarn-cgi/admin/pwdgrp.cgi?action=get";
constexpr char kParamListPath[] = "tarn-cgi/param.cgi?action=list";
constexpr char kBasicInfoPath[] = "tarn-cgi/basicdeviceinfo.cgi";
constexpr char kAllPropertiesBody[] = R"({"apiVersion": "1.0", "method": "getAllProperties"})";
// Longest line ParseParamList accepts: 65536 bytes without the newline. A trailing carriage return
// still counts, since it is stripped after the check.
constexpr std::size_t kMaxParamLine = 64 * 1024;

// A stop token that fires when the parent's does or when the time is up; the time is a timer
// of the process's scheduler, not a thread per fetch.
class Deadline {
 public:
  // If the parent has already stopped, the stop callback runs Fire inside this initializer. So
  // source_ has to be declared before onParent_ and timer_, as members are built in declaration
  // order.
  Deadline(std::stop_token parent, std::chrono::nanoseconds d)
      : onParent_(parent, [this] { Fire(); }),
        timer_(utils::Scheduler::Process().Start(d, [this](std::stop_token) {
          Fire();
          return utils::Scheduler::Next();
        })) {}
  // A token kept after the Deadline is destroyed no longer follows the parent or the timer, so the
  // object must outlive the work it limits.
  std::stop_token Token() const { return source_.get_token(); }

 private:
  // May be reached from the parent's stop and from the timer, even at once; request_stop tolerates
  // both, and the later call has no effect.
  void Fire() { source_.request_stop(); }
  std::stop_source source_;
  std::stop_callback<std::function<void()>> onParent_;
  utils::Periodic timer_;  // last: stopped before what its run uses goes
};

// A role outside these three gives nullopt, and RefreshDeviceUsersInfo then leaves the user's role
// unset instead of picking one.
std::optional<types::UserRole> RoleText(const users::Role& r) {
  if (r == users::AdministratorRole) return types::UserRole::kAdministrator;
  if (r == users::OperatorRole) return types::UserRole::kOperator;
  if (r == users::ViewerRole) return types::UserRole::kViewer;
  return std::nullopt;
}

}  // namespace

// Draws 32 random bytes at a time and maps each kept byte onto the 62 characters by remainder:
// byte 63 gives 63 % 62 = 1, so 'b'. Surplus bytes of a draw are discarded once the length is
// reached.
std::string RandomString(std::size_t length) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (out.size() < length) {
    unsigned char b[32];
    if (RAND_bytes(b, sizeof b) != 1) continue;
    for (unsigned char c : b) {
      // 248 = 4 * 62: larger bytes are dropped so that every character is equally likely.
      if (c < 248 && out.size() < length) out += kChars[c % 62];
    }
  }
  return out;
}

// Turns "key=value" lines into a map. "root.HTTPS.Port=443\r\n" becomes the key "root.HTTPS.Port"
// with the value "443"; lines without '=' are skipped, and of duplicate keys the last one wins.
std::map<std::string, std::string> ParseParamList(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    // A last line without a newline is still parsed: body becomes empty here, which ends the loop
    // only after this round.
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    // An overlong line ends the parse instead of being skipped. Entries gathered before it are
    // returned, those after it are not.
    if (line.size() > kMaxParamLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so "a=b=c" stores "b=c" under "a". Nothing is trimmed around
    // the key or the value.
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

// Compares calendar days, not elapsed time: 23:59 and 00:01 two minutes later are different days.
// Each time is judged by its own Fields(), so both should be in the same zone.
bool DateEqual(const timeutil::Time& a, const timeutil::Time& b) {
  auto fa = a.Fields();
  auto fb = b.Fields();
  return fa.year == fb.year && fa.month == fb.month && fa.day == fb.day;
}

// True only from 12:00 to 12:59 local time, and only if the last snapshot is not from today. With
// one taken today at 12:05, a run at 12:40 gets false; a run at 12:10 tomorrow gets true.
bool ShouldFetchSnapshot(const types::Device& d, const timeutil::Time& local_now) {
  if (local_now.Fields().hour != 12) return false;
  return !d.LastSnapshotTime || !DateEqual(*d.LastSnapshotTime, local_now);
}

zemra::Device InspectJob::TargetWith(const std::string& url, const std::string& user,
                                     const std::string& password) const {
  zemra::Device z = zemra::NewDevice(url, user, password);
  // Credentials go only to the device that names this serial in its challenge.
  z.Serial = rec_.DeviceID;
  return z;
}

// Built anew from rec_ on each call, so it starts from whatever earlier steps of the job have put
// on the record. Do not keep one across a step that changes rec_.
zemra::Device InspectJob::Target() const {
  zemra::Device z = ToZemraDevice(rec_);
  z.Serial = rec_.DeviceID;
  return z;
}

// Requests the user group list with the given credentials and hands back the HTTP status as it is.
// An error means there was no response at all; callers count 200 as accepted and any other status
// as refused.
errors::Result<int> InspectJob::CredentialStatus(std::stop_token ctx, const std::string& user,
                                                 const std::string& password) {
  http::client::Request req;
  req.url = rec_.PresentationURL.value_or("") + kUserGroupPath;
  req.stop = ctx;
  httpnet::AddPalvaneLineHeader(req);
  auto resp = httpnet::DoAuth(req, parent_.Settings().credentialTimeout, user, password,
                              parent_.BasicAllowed(), rec_.DeviceID);
  if (!resp) return tl::unexpected(resp.error());
  return resp->status_code;
}

errors::Status InspectJob::SetHasDefaultCredentials(std::stop_token ctx) {
  auto status = CredentialStatus(ctx, "root", parent_.Settings().factoryDefaultPassword);
  if (!status) return tl::unexpected(status.error());
  // Set only when the device answered. After a failed request the record keeps its earlier value,
  // so "no answer" is not mistaken for "password changed".
  rec_.HasDefaultPassword = *status == 200;
  return errors::Ok();
}

errors::Status InspectJob::CheckIfCurrentCredentialsWork(std::stop_token ctx) {
  // Without both a name and a password there is nothing to test, and CredentialsStatus stays as it
  // was.
  if (!rec_.Username || !rec_.Password) return errors::Ok();
  auto status = CredentialStatus(ctx, *rec_.Username, *rec_.Password);
  if (!status) return tl::unexpected(status.error());
  rec_.CredentialsStatus = *status == 200;
  return errors::Ok();
}

// Looks the account up before deleting it, so an absent account is a success and the call can be
// repeated. The given credentials must be able to list and delete users on the device.
errors::Status InspectJob::DeleteExistingServiceAccount(std::stop_token ctx, const std::string& url,
                                                        const std::string& user,
                                                        const std::string& password) {
  auto target = TargetWith(url, user, password);
  auto names = parent_.Deps().users->GetUsers(ctx, target);
  if (!names) return tl::unexpected(names.error());
  if (std::find(names->begin(), names->end(), kServiceAccount) == names->end()) {
    return errors::Ok();
  }
  if (auto s = parent_.Deps().users->Delete(ctx, target, kServiceAccount); !s) return s;
  logging::Infof("deleted existing service account on device {}", url);
  return errors::Ok();
}

// Replaces the credentials on the record with a service account that has a fresh password. The
// order matters: the old account is removed, the new one added with the old credentials, and only
// then does the record change.
errors::Status InspectJob::AddServiceAccount(std::stop_token ctx) {
  if (!rec_.PartOfSite()) return errors::Ok();
  // Both conditions are needed: the name alone does not show that the record's password is one
  // this step generated.
  if (rec_.Username == kServiceAccount && rec_.HasScSpecificCredentials.value_or(false)) {
    return errors::Ok();
  }
  const std::string url = rec_.PresentationURL.value_or("");
  const std::string user = rec_.Username.value_or("");
  const std::string password = rec_.Password.value_or("");
  // An account of this name may still exist with a password the record does not hold, so it is
  // removed first and AddAdmin finds the name free.
  if (auto s = DeleteExistingServiceAccount(ctx, url, user, password); !s) return s;
  const std::string fresh = RandomString(8);
  if (auto s = parent_.Deps().users->AddAdmin(ctx, TargetWith(url, user, password), kServiceAccount,
                                              fresh);
      !s) {
    return s;
  }
  logging::Infof("Added service account {} to device {}", kServiceAccount, rec_.DeviceID);
  // Reached only after AddAdmin succeeded. On an earlier error rec_ keeps the credentials it came
  // with.
  rec_.HasScSpecificCredentials = true;
  rec_.Username = kServiceAccount;
  rec_.Password = fresh;
  if (rec_.FactoryDefaulted.value_or(false)) rec_.FactoryDefaulted = false;

  // Stored now: a job aborted later keeps the stored credentials, and these are the only
  // ones that still name the account the device now has.
  types::Device change;
  change.DeviceID = rec_.DeviceID;
  change.Username = rec_.Username;
  change.Password = rec_.Password;
  change.HasScSpecificCredentials = true;
  if (rec_.FactoryDefaulted) change.FactoryDefaulted = rec_.FactoryDefaulted;
  // A failed write is logged and not returned: the account already exists on the device, and rec_
  // holds its credentials for the remaining steps.
  if (auto s = parent_.Deps().repository->UpdateDevice(change); !s) {
    logging::Warnf("Could not store the service account of device {}: {}", rec_.DeviceID,
                   s.error());
  } else if (stored_) {
    // stored_ takes over the new values only after the write succeeded, so for these fields it
    // does not run ahead of the store.
    stored_->Username = change.Username;
    stored_->Password = change.Password;
    stored_->HasScSpecificCredentials = true;
    if (change.FactoryDefaulted) stored_->FactoryDefaulted = change.FactoryDefaulted;
  }
  return errors::Ok();
}

// Returns the property list as a JSON object whose values are all strings, or an empty object if
// the reply has no such list. UpdateDeviceParameters relies on this when it reads values as text
// without a type check.
errors::Result<nlohmann::json> InspectJob::GetBasicDeviceInfo() {
  http::client::Request req;
  req.method = "POST";
  req.url = rec_.PresentationURL.value_or("") + kBasicInfoPath;
  req.header.Set("Content-Type", "application/json");
  req.body = kAllPropertiesBody;
  httpnet::AddPalvaneLineHeader(req);
  auto resp = httpnet::DoAuth(req, parent_.Settings().credentialTimeout, rec_.Username.value_or(""),
                              rec_.Password.value_or(""), parent_.BasicAllowed(), rec_.DeviceID);
  if (!resp) return errors::Failf("failed to do request: {}", resp.error());
  if (resp->status_code != 200) return errors::Failf("unexpected status {}", resp->status_code);
  // With exceptions switched off, malformed input yields a discarded value, which the next check
  // turns into an error.
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return errors::Fail("failed to parse response: not a JSON object");
  }
  // A reply with status 200 can still carry an error in its body. Types are checked before get,
  // which throws on a mismatch: code 7 with message "x" reads "7, x", while an error that is not
  // an object reads as code 0 with no message.
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    int code = e->is_object() && e->contains("code") && (*e)["code"].is_number_integer()
                   ? (*e)["code"].get<int>()
                   : 0;
    std::string message = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                              ? (*e)["message"].get<std::string>()
                              : "";
    return errors::Failf("cgi response error: {}, {}", code, message);
  }
  auto data = j.find("data");
  if (data == j.end() || !data->is_object()) return nlohmann::json::object();
  auto list = data->find("propertyList");
  if (list == data->end() || !list->is_object()) return nlohmann::json::object();
  // One value that is not a string rejects the whole reply, so callers never see a partly usable
  // list.
  for (const auto& [k, v] : list->items()) {
    if (!v.is_string()) return errors::Failf("failed to parse response: {} is not a text", k);
  }
  return *list;
}

errors::Result<std::map<std::string, std::string>> InspectJob::GetParamCGIMap(std::stop_token ctx) {
  http::client::Request req;
  req.url = rec_.PresentationURL.value_or("") + kParamListPath;
  req.stop = ctx;
  httpnet::AddPalvaneLineHeader(req);
  auto resp = httpnet::DoAuth(req, parent_.Settings().credentialTimeout, rec_.Username.value_or(""),
                              rec_.Password.value_or(""), parent_.BasicAllowed(), rec_.DeviceID);
  if (!resp) return tl::unexpected(resp.error());
  // A 401 gets an error value of its own so that UpdateDeviceParameters can tell refused
  // credentials from a parameter list that is merely unavailable.
  if (resp->status_code == 401) return errors::Fail(ErrUnexpected401);
  if (resp->status_code != 200) {
    return errors::Fail("getParamCGIMap returned " + std::to_string(resp->status_code));
  }
  return ParseParamList(resp->body);
}

// Fills the record from two sources. Basic device info is preferred for brand, model and firmware;
// the parameter list is fetched in any case, as the HTTPS settings and friendly names come only
// from it. Either source may fail, but a 401 from the list or the loss of both fails the step.
errors::Status InspectJob::UpdateDeviceParameters(std::stop_token ctx) {
  auto info = GetBasicDeviceInfo();
  if (info) {
    // A property the reply lacks becomes an empty string on the record, whereas the fallback below
    // leaves a field alone when its key is missing.
    auto text = [&](const char* key) {
      auto it = info->find(key);
      return it == info->end() ? std::string() : it->get<std::string>();
    };
    rec_.Manufacturer = text("Brand");
    rec_.ModelNumber = text("ProdNbr");
    rec_.ModelName = text("ProdShortName");
    rec_.HardwareID = text("HardwareID");
    rec_.FirmwareVersion = text("Version");
    rec_.ModelDescription = text("ProdFullName");
    // Has to run before GetParamCGIMap, which builds its request from PresentationURL.
    UpdatePresentationURI(rec_);
  } else {
    logging::Debugf("could not get params from basic device CGI, {}", info.error());
  }
  auto params = GetParamCGIMap(ctx);
  if (!params) {
    // Ends the step even if basic device info was read; the fields set from it stay on rec_. Other
    // failures are only logged here.
    if (params.error().Is(ErrUnexpected401)) return tl::unexpected(params.error());
    logging::Debugf("could not get params from paramCGI: {}", params.error());
  } else {
    // The returned pointer refers into params and is valid only as long as that map is.
    auto get = [&](const char* key) -> const std::string* {
      auto it = params->find(key);
      return it == params->end() ? nullptr : &it->second;
    };
    if (const auto* port = get("root.HTTPS.Port")) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), v);
      // The whole text must be a number: "443" is stored, while "443x" or an empty value is logged
      // and the earlier port is kept.
      if (ec == std::errc() && p == port->data() + port->size()) {
        rec_.HTTPSPort = v;
      } else {
        logging::Warnf("Invalid number retrieved HTTPSPort for device {}", rec_.DeviceID);
      }
    }
    if (const auto* on = get("root.HTTPS.Enabled")) {
      // The match is exact and case-sensitive, so "Yes" gives kUnknown. If the key is missing
      // altogether, the earlier status stays.
      rec_.HTTPSStatus = *on == "no"    ? types::HTTPSStatus::kNotSupported
                         : *on == "yes" ? types::HTTPSStatus::kSupported
                                        : types::HTTPSStatus::kUnknown;
    }
    if (const auto* v = get("root.Network.UPnP.FriendlyName")) rec_.SSDPFriendlyName = *v;
    if (const auto* v = get("root.Network.Bonjour.FriendlyName")) rec_.BonjourFriendlyName = *v;
    if (!info) {
      auto into = [&](const char* key, std::optional<std::string>& field) {
        if (const auto* v = get(key)) field = *v;
      };
      into("root.Brand.Brand", rec_.Manufacturer);
      into("root.Brand.ProdNbr", rec_.ModelNumber);
      into("root.Properties.System.HardwareID", rec_.HardwareID);
      into("root.Properties.Firmware.Version", rec_.FirmwareVersion);
      into("root.Brand.ProdFullName", rec_.ModelDescription);
      into("root.Brand.ProdShortName", rec_.ModelName);
    }
  }
  if (!info && !params) {
    logging::Warnf("Could not populate params for {} {} ({})", rec_.IP.value_or(""),
                   rec_.ModelName.value_or(""), rec_.DeviceID);
    return errors::Fail("could not populate parameters from any CGI");
  }
  // Run again because the parameter list may have changed fields since the first call, and because
  // that call is skipped when basic device info failed.
  UpdatePresentationURI(rec_);
  return errors::Ok();
}

// Removes leased accounts still present on the device. The first failed deletion ends the step
// with the lease list intact, so a later run can try again; accounts already gone are then skipped
// because GetUsers no longer names them.
errors::Status InspectJob::CheckLeasedAccounts(std::stop_token ctx) {
  if (!rec_.LeasedAccounts || rec_.LeasedAccounts->empty()) return errors::Ok();
  auto names = parent_.Deps().users->GetUsers(ctx, Target());
  if (!names) return tl::unexpected(names.error());
  for (const auto& lease : *rec_.LeasedAccounts) {
    if (std::find(names->begin(), names->end(), lease.Username) == names->end()) continue;
    if (auto s = parent_.Deps().users->Delete(ctx, Target(), lease.Username); !s) {
      return errors::Failf("could not remove lease account from device {}: {}", rec_.DeviceID,
                           s.error());
    }
  }
  // Set to an empty list rather than reset, so the record says "no leases" and not "unknown".
  rec_.LeasedAccounts = std::vector<types::LeaseAccount>{};
  return errors::Ok();
}

errors::Status InspectJob::RefreshDeviceUsersInfo(std::stop_token ctx) {
  if (!rec_.PartOfSite()) return errors::Ok();
  auto groups = parent_.Deps().users->GetUsersPerGroup(ctx, Target());
  if (!groups) {
    return errors::Fail(errors::Error::WithText(
        groups.error(), fmt::format("failed to get device users for device {} err: {}",
                                    text::Quote(rec_.DeviceID), groups.error())));
  }
  std::vector<types::User> out;
  for (const auto& u : users::ZemraUsersToDeviceUsers(*groups)) {
    types::User user;
    user.Username = u.Username;
    if (auto role = RoleText(u.role)) user.Role = *role;
    out.push_back(std::move(user));
  }
  // Sorting by name makes the stored list independent of the order in which the device reports its
  // groups and users.
  std::sort(out.begin(), out.end(),
            [](const types::User& a, const types::User& b) { return a.Username < b.Username; });
  rec_.Users = std::move(out);
  return errors::Ok();
}

// Acts only on devices that have left the site, hold a service account and whose credentials work,
// since the deletion itself logs in with the credentials on the record.
errors::Status InspectJob::RemoveServiceAccount(std::stop_token ctx) {
  if (rec_.PartOfSite() || !rec_.HasScSpecificCredentials.value_or(false) ||
      !rec_.CredentialsStatusOK()) {
    return errors::Ok();
  }
  logging::Infof("device {} is no longer part of the site, removing the service account",
                 rec_.DeviceID);
  return DeleteExistingServiceAccount(ctx, rec_.PresentationURL.value_or(""),
                                      rec_.Username.value_or(""), rec_.Password.value_or(""));
}

// Fetches a small snapshot, encodes it as JPEG and stamps it. The image and its time are set
// together at the end, so any failure leaves the previous pair untouched.
errors::Status InspectJob::UpdateThumbnail(std::stop_token ctx) {
  if (!rec_.PartOfSite()) return errors::Ok();
  const auto& settings = parent_.Settings();
  timeutil::Time now = settings.localNow ? settings.localNow() : LocalNow();
  // A device without a snapshot is tried at any hour; the noon rule applies only to replacing an
  // existing one.
  if (rec_.Snapshot && !ShouldFetchSnapshot(rec_, now)) return errors::Ok();
  // One time budget covers both creating the client and fetching the image, and it also ends early
  // when the job is stopped.
  Deadline deadline(ctx, settings.thumbnailTimeout);
  auto client = devicetools::ops::NewClient(deadline.Token(), rec_.Username.value_or(""),
                                            rec_.Password.value_or(""),
                                            rec_.PresentationURL.value_or(""), rec_.DeviceID);
  if (!client) return tl::unexpected(client.error());
  auto img = client->GetSnapshot(deadline.Token(), 80, 60);
  if (!img) {
    // A device that cannot deliver snapshots is not a failed inspection, so the step succeeds and
    // the record stays as it is.
    if (devicetools::errkind::IsKind(img.error(), devicetools::errkind::ErrDeviceNotSupported)) {
      return errors::Ok();
    }
    return tl::unexpected(img.error());
  }
  auto jpeg = devicetools::ops::EncodeJPEG(*img, 25);
  if (!jpeg) return tl::unexpected(jpeg.error());
  rec_.Snapshot = std::vector<std::uint8_t>(jpeg->begin(), jpeg->end());
  // Uses the time read before the fetch, the same one the noon check judged. A fetch begun at
  // 12:59 and finished after 13:00 is still stamped 12:59.
  rec_.LastSnapshotTime = now;
  return errors::Ok();
}

}  // namespace devices
