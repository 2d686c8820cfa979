// The inspection pipeline, its steps without credentials, the retrier and the save.
#include "devices/inspect_job.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "eventsource/eventsource.h"
#include "pkg/httpnet/httpnet.h"

namespace devices {

namespace {

// The CGI paths have no leading slash because they are appended to PresentationURL, and
// UpdatePresentationURI and CheckReachable both end that with one.
constexpr char kBrandPath[] = "tarn-cgi/prod_brand_info/getbrand.cgi";
constexpr char kBasicInfoPath[] = "tarn-cgi/basicdeviceinfo.cgi";
constexpr char kUserGroupPath[] = "tarn-cgi/admin/pwdgrp.cgi?action=get";
constexpr char kUnrestrictedBody[] =
    R"({"apiVersion": "1.0", "method": "getAllUnrestrictedProperties"})";

// True for an unset value, an empty one and one made of whitespace alone.
bool Blank(const std::optional<std::string>& s) { return !s || text::TrimSpace(*s).empty(); }

// The first name the resolver gives for the address; none on any failure.
std::optional<std::string> ReverseLookup(const std::string& ip) {
  // sockaddr_storage is large enough for either address family. The text is tried as IPv4 first
  // and then as IPv6; inet_pton returns 1 only when it parsed the address.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
      inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name an error. Without it getnameinfo would hand back
  // the numeric address as text, and that would be stored as the hostname.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

// Only the fields the job owns, and of them only those it changed.
types::Device ChangedFields(const types::Device& rec, const types::Device& before, bool aborted) {
  types::Device out;
  out.DeviceID = rec.DeviceID;
  // A field is copied when it is set and differs from the stored value: HTTPPort going from 80 to
  // 8080 is taken, 80 to 80 is not. A field that has become unset is skipped, so the change cannot
  // express clearing one.
  auto take = [](const auto& now, const auto& was, auto& dst) {
    if (now && !eventsource::Equal(now, was)) dst = now;
  };
// The list below decides what the job can save. A field that a step sets in rec_ but that has no
// line here is dropped at the end.
#define SC_TAKE(f) take(rec.f, before.f, out.f)
  SC_TAKE(IP);
  SC_TAKE(PresentationURL);
  SC_TAKE(HTTPPort);
  SC_TAKE(HTTPSPort);
  SC_TAKE(DeviceType);
  SC_TAKE(Manufacturer);
  SC_TAKE(ModelName);
  SC_TAKE(ModelNumber);
  SC_TAKE(HardwareID);
  SC_TAKE(FirmwareVersion);
  SC_TAKE(ModelDescription);
  SC_TAKE(SSDPFriendlyName);
  SC_TAKE(BonjourFriendlyName);
  SC_TAKE(Hostname);
  SC_TAKE(NetworkStatus);
  SC_TAKE(IsRootPasswordNotSet);
  SC_TAKE(CredentialsStatus);
  SC_TAKE(HasScSpecificCredentials);
  SC_TAKE(FactoryDefaulted);
  SC_TAKE(HasDefaultPassword);
  SC_TAKE(Snapshot);
  SC_TAKE(LastSnapshotTime);
  SC_TAKE(HTTPSStatus);
  SC_TAKE(IsSupported);
  SC_TAKE(Users);
  // The job empties the list once the device no longer has the accounts; storing that
  // spares the next job asking again.
  SC_TAKE(LeasedAccounts);
  // An aborted run may have stopped before the credentials check in Pipeline, so its user name and
  // password are left out of the change.
  if (!aborted) {
    SC_TAKE(Username);
    SC_TAKE(Password);
  }
#undef SC_TAKE
  return out;
}

// DeviceID is set in every change, so "nothing changed" means equal to a record that holds just
// that ID.
bool OnlyKey(const types::Device& d) {
  types::Device key;
  key.DeviceID = d.DeviceID;
  return eventsource::Equal(d, key);
}

}  // namespace

std::string HostPart(const std::string& ip, std::int64_t port) {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// HTTPS wins only when its status is known to be supported and its port is not zero; next comes a
// nonzero HTTP port. Each branch sets PresentationURL, which is why callers may dereference it
// right afterwards.
void UpdatePresentationURI(types::Device& d) {
  const std::string ip = d.IP.value_or("");
  if (d.HTTPSStatus == types::HTTPSStatus::kSupported && d.HTTPSPort.value_or(0) != 0) {
    d.PresentationURL = fmt::format("https://{}/", HostPart(ip, *d.HTTPSPort));
  } else if (d.HTTPPort.value_or(0) != 0) {
    d.PresentationURL = fmt::format("http://{}/", HostPart(ip, *d.HTTPPort));
  } else {
    d.PresentationURL = fmt::format("http://{}/", ip);
    logging::Warnf(
        "no https or http information for device {}, defaulting back to http and its standard "
        "port ({})",
        d.DeviceID, *d.PresentationURL);
  }
}

// Walks a dotted path one key at a time. For "Brand.ProdShortName" it finds the object "Brand",
// descends, then returns the value of "ProdShortName". A missing key or a path that ends on an
// object gives nullptr. The result points into obj, so obj must outlive it.
const nlohmann::json* FetchJSONMapVal(const nlohmann::json& obj, const std::string& path) {
  const nlohmann::json* cur = &obj;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t dot = path.find('.', start);
    std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // After the last part, start moves one past the end of the path, which ends the loop.
    start = dot == std::string::npos ? path.size() + 1 : dot + 1;
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    if (!it->is_object()) return &*it;
    cur = &*it;
  }
  return nullptr;
}

void InspectJob::Progress(std::string_view text) const {
  logging::Debugf("Device inspection job for {}: {}", device_.Serial, text);
}

// Counts and marks the abort and returns the matching End, so that callers can return it directly.
// It does not skip the save: Resume still calls SaveDevice after an aborted Pipeline, and aborted_
// then limits what is written.
InspectJob::End InspectJob::Abort(std::string_view reason) {
  logging::Debugf("Inspection job for {} was aborted: {}", device_.Serial, reason);
  parent_.aborted.AddEvent();
  aborted_ = true;
  return End::kAborted;
}

bool InspectJob::Begin() {
  Progress("Was started");
  auto stored = parent_.Deps().repository->GetDevice(device_.Serial);
  // With neither a stored record nor a discovery there is no address to inspect, so the job ends
  // here and nothing is saved.
  if (!stored && !discovered_) {
    Abort("abort as the device is not in the db and is not discovered");
    return false;
  }
  // stored_ stays as it was read while the steps alter rec_; SaveDevice compares the two to find
  // the changes.
  stored_ = stored;
  if (stored) {
    rec_ = *stored;
  } else {
    rec_.DeviceID = device_.Serial;
    rec_.HTTPSPort = device_.HTTPSPort != 0 ? device_.HTTPSPort : 443;
    if (!text::TrimSpace(device_.ModelName).empty()) rec_.ModelName = device_.ModelName;
    Progress("Was not found in database");
  }
  return true;
}

// Runs the job until it ends or a step needs another try. A returned duration asks the caller to
// wait that long and call again; none means the job is over. stage_, step_ and retry_ carry the
// position between calls, so no thread has to be held during the pause.
std::optional<std::chrono::nanoseconds> InspectJob::Resume(std::stop_token ctx) {
  if (stage_ == Stage::kBegin) {
    if (!Begin()) return std::nullopt;
    stage_ = Stage::kPrelude;
  }
  if (!Pipeline(ctx)) return parent_.Settings().retryPause;
  // Reached for every kind of End, aborts included, so a status such as kDisconnected is stored
  // too.
  SaveDevice();
  return std::nullopt;
}

// The blocking way to drive the job. Cancellation does not break the loop itself: the sleep ends,
// and the next Resume sees the stop in Attempt and ends through the usual abort and save.
void InspectJob::Run(std::stop_token ctx) {
  while (auto pause = Resume(ctx)) utils::Sleep(ctx, *pause);
}

// For real connection failures. Cancellation goes through Abort instead, so that stopping the job
// does not mark the device as disconnected.
InspectJob::End InspectJob::Unreachable(std::string_view reason) {
  rec_.NetworkStatus = types::NetworkStatus::kDisconnected;
  return Abort(reason);
}

// The part that runs once, without retries. A returned End finishes the job; none lets Pipeline
// move on to the default state check.
std::optional<InspectJob::End> InspectJob::Prelude(std::stop_token ctx) {
  // A known device rediscovered with the same address, ports and model needs no inspection unless
  // it is forced. An empty discovered model name does not count as a difference.
  if (stored_ && !forced_ && discovered_) {
    bool same = rec_.IP == device_.IP && rec_.HTTPPort == device_.HTTPPort &&
                rec_.HTTPSPort == device_.HTTPSPort &&
                (device_.ModelName.empty() || rec_.ModelName == device_.ModelName);
    if (same) {
      if (!rec_.PartOfSite()) rec_.NetworkStatus = types::NetworkStatus::kReachable;
      return End::kEarly;
    }
  }
  if (Blank(rec_.ModelName)) rec_.ModelName = "Unknown";
  // Set on the assumption that the device answers; Unreachable overwrites it if a later check
  // fails.
  rec_.NetworkStatus = types::NetworkStatus::kReachable;
  parent_.started.AddEvent();
  if (discovered_) {
    rec_.IP = device_.IP;
    rec_.HTTPPort = device_.HTTPPort;
    rec_.DeviceType = device_.DeviceType;
    Progress("Was discovered");
  } else {
    Progress("Was not discovered");
  }
  // The port has to be filled in before CheckTLSWorking probes it.
  if (!rec_.HTTPSPort) rec_.HTTPSPort = 443;
  UpdatePresentationURI(rec_);
  Progress(fmt::format("Presentation URL is now {}", *rec_.PresentationURL));

  // Anonymous sends through this client, so it must exist before the first check below.
  client_ = httpnet::NoProxyShortKeepAliveClientWithHTTPS(parent_.Settings().requestTimeout);

  auto reachable = CheckReachable(ctx);
  // The stop is tested before the result, because a cancelled request also looks like a failed one
  // and would mark the device as disconnected. The other checks follow the same order.
  if (ctx.stop_requested()) return Abort("Cancelled while checking reachable");
  if (!reachable) return Unreachable("Aborted since device is not reachable");
  Progress("Device is reachable");

  CheckTLSWorking(ctx);
  if (ctx.stop_requested()) return Abort("Cancelled while checking if TLS is working");
  Progress("Updated HTTPS status");

  FetchModelNameAnonymously(ctx);
  if (ctx.stop_requested()) return Abort("Cancelled while fetching model name");
  Progress(fmt::format("Model name {} was fetched", rec_.ModelName.value_or("")));

  // Depends on the model name, so it has to follow the fetch above.
  rec_.IsSupported =
      !rec_.ModelName.value_or("").empty() && IsModelNameSupported(rec_.ModelName.value_or(""));
  Progress("IsSupported was updated");

  UpdateHostname();
  Progress("Hostname was updated");

  return std::nullopt;
}

namespace {

// One row of the retried part of the pipeline: the method to run and what to log or report when it
// is cancelled, fails or succeeds.
struct Step {
  errors::Status (InspectJob::*fn)(std::stop_token);  // nullptr: the credentials check
  const char* cancelled;
  // False makes a failure a plain abort that leaves NetworkStatus as it is.
  bool sets_unreachable;
  const char* failed;
  const char* progress;  // nullptr: none
};

// The order matters. The first two rows deal with the credentials, the row without a method stops
// the job unless they work, and the rows after it run only once that check has passed.
const Step kSteps[] = {
    {&InspectJob::SetHasDefaultCredentials, "Cancelled while checking if default credentials work",
     true, "Aborted since device is not reachable while checking if default credentials work",
     "HasDefaultCreds was updated"},
    {&InspectJob::CheckIfCurrentCredentialsWork,
     "Cancelled while checking if current credentials work", true,
     "Aborted since device is not reachable while checking current credentials", nullptr},
    {nullptr, nullptr, false, nullptr, nullptr},
    {&InspectJob::AddServiceAccount, "Cancelled while checking if service account is present", true,
     "Aborted since device is not reachable while checking for service account",
     "Service account is there"},
    {&InspectJob::UpdateDeviceParameters, "Cancelled while reading parameters", false,
     "Aborted since device is not reachable while retrieving parameters", "Params retrieved"},
    {&InspectJob::CheckLeasedAccounts, "Cancelled while checking leased accounts", true,
     "Aborted since device is not reachable while checking leased accounts",
     "Leased accounts adjusted"},
    {&InspectJob::RefreshDeviceUsersInfo, "Cancelled while refreshing device users", true,
     "Aborted since device is not reachable while refreshing device users",
     "Refresh of device users was done"},
    {&InspectJob::RemoveServiceAccount, "Cancelled while removing service account", true,
     "Aborted since device is not reachable while removing service account",
     "Service account management was done"},
};

}  // namespace

// Returns none when a step must be tried again after a pause; stage_ and step_ then still point at
// that step. Any End means the job is finished.
std::optional<InspectJob::End> InspectJob::Pipeline(std::stop_token ctx) {
  if (stage_ == Stage::kPrelude) {
    if (auto end = Prelude(ctx)) return end;
    stage_ = Stage::kDefaultState;
  }
  if (stage_ == Stage::kDefaultState) {
    std::optional<errors::Error> err;
    bool default_state = false;
    // default_state is local and does not survive a pause. That is enough, since each try sets it
    // afresh and it is read only after a try that succeeded.
    if (!Attempt(
            ctx, [&] { return DefaultStateOnce(ctx, default_state); }, err)) {
      return std::nullopt;
    }
    // Attempt reports a cancelled step with no error, just like a successful one, so the stop has
    // to be ruled out before the result is used.
    if (ctx.stop_requested()) return Abort("Cancelled while checking if in default state");
    if (err) {
      return Unreachable("Aborted since device is not reachable while checking for default state");
    }
    rec_.IsRootPasswordNotSet = default_state;
    Progress("IsRootPasswordNotSet was updated");
    // Cleared before the early return below, so it is saved in both cases. A field that was unset
    // stays unset.
    if (rec_.FactoryDefaulted.value_or(false)) rec_.FactoryDefaulted = false;
    // A device in its default state skips the credential steps and the thumbnail, but what was
    // learned so far is still saved.
    if (default_state) return End::kEarly;
    stage_ = Stage::kSteps;
    step_ = 0;
  }
  // step_ is a member and advances only after a step is done, so a resumed job repeats the step
  // that failed and not the ones before it.
  for (; step_ < std::size(kSteps); ++step_) {
    const Step& s = kSteps[step_];
    if (s.fn == nullptr) {
      if (!rec_.CredentialsStatusOK()) {
        return Abort("Aborted since we do not have working credentials");
      }
      Progress("Credentials work");
      continue;
    }
    std::optional<errors::Error> err;
    if (!Attempt(
            ctx, [&] { return (this->*s.fn)(ctx); }, err))
      return std::nullopt;
    if (ctx.stop_requested()) return Abort(s.cancelled);
    if (err) {
      if (s.fn == &InspectJob::CheckIfCurrentCredentialsWork) {
        logging::Debugf("error when check if current credentials works {}", *err);
      }
      return s.sets_unreachable ? Unreachable(s.failed) : Abort(s.failed);
    }
    if (s.progress != nullptr) Progress(s.progress);
  }
  // The thumbnail is optional: it gets a single try, and its failure is logged while the job still
  // counts as completed.
  if (auto s = UpdateThumbnail(ctx); !s) {
    Progress(fmt::format("Unable to obtain thumbnail: {}", s.error()));
  } else {
    Progress("Thumbnail was updated");
  }
  parent_.completed.AddEvent();
  return End::kCompleted;
}

// Takes the request by value so that the stop token can be attached without touching the caller's
// copy. It adds no credentials.
errors::Result<http::client::Response> InspectJob::Anonymous(http::client::Request req,
                                                             std::stop_token ctx) {
  req.stop = ctx;
  return client_->Do(req);
}

// Any answer proves the device is there, whatever its status code, so a 401 counts as reachable. A
// failed HTTPS try falls through to HTTP, but a failed HTTP try is final.
errors::Status InspectJob::CheckReachable(std::stop_token ctx) {
  const std::string ip = rec_.IP.value_or("");
  if (rec_.HTTPSStatus == types::HTTPSStatus::kSupported && rec_.HTTPSPort.value_or(0) != 0) {
    http::client::Request req;
    req.url = fmt::format("https://{}/", HostPart(ip, *rec_.HTTPSPort));
    if (Anonymous(req, ctx)) {
      rec_.PresentationURL = req.url;
      return errors::Ok();
    }
  }
  if (rec_.HTTPPort.value_or(0) != 0) {
    http::client::Request req;
    req.url = fmt::format("http://{}/", HostPart(ip, *rec_.HTTPPort));
    auto resp = Anonymous(req, ctx);
    if (!resp) return tl::unexpected(resp.error());
    rec_.PresentationURL = req.url;
    return errors::Ok();
  }
  return errors::Fail("device not reachable");
}

// Probes HTTPS whatever the earlier status was, and so can turn it on or off. The URL is rebuilt
// afterwards because the choice between https and http depends on that status.
void InspectJob::CheckTLSWorking(std::stop_token ctx) {
  http::client::Request req;
  req.url =
      fmt::format("https://{}/", HostPart(rec_.IP.value_or(""), rec_.HTTPSPort.value_or(443)));
  rec_.HTTPSStatus =
      Anonymous(req, ctx) ? types::HTTPSStatus::kSupported : types::HTTPSStatus::kNotSupported;
  UpdatePresentationURI(rec_);
}

// The second request is sent only if the first gives no name. If both fail, the name already in
// rec_ stays, which may be "Unknown" from Prelude.
void InspectJob::FetchModelNameAnonymously(std::stop_token ctx) {
  if (GetModelNameGetBrandCGI(ctx)) return;
  (void)GetModelNameBasicDeviceInfo(ctx);
}

errors::Status InspectJob::GetModelNameGetBrandCGI(std::stop_token ctx) {
  http::client::Request req;
  req.url = *rec_.PresentationURL + kBrandPath;
  httpnet::AddPalvaneLineHeader(req);
  auto resp = Anonymous(req, ctx);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status_code == 200) {
    // With exceptions switched off, a bad body yields a discarded value, which is tested on the
    // next line.
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return errors::Fail("failed to decode getbrand answer");
    const nlohmann::json* v = FetchJSONMapVal(j, "Brand.ProdShortName");
    if (v != nullptr && v->is_string()) {
      std::string name = v->get<std::string>();
      if (text::TrimSpace(name).empty()) {
        return errors::Fail("empty model name from property Brand.ProdShortName");
      }
      rec_.ModelName = name;
      return errors::Ok();
    }
  }
  if (resp->status_code == 401) return errors::Fail(ErrUnexpected401);
  if (resp->status_code == 404) return errors::Fail(ErrUnsupportedCGI);
  return errors::Failf("invalid status code {}", resp->status_code);
}

errors::Status InspectJob::GetModelNameBasicDeviceInfo(std::stop_token ctx) {
  http::client::Request req;
  req.method = "POST";
  req.url = *rec_.PresentationURL + kBasicInfoPath;
  req.header.Set("Content-Type", "application/json");
  req.body = kUnrestrictedBody;
  httpnet::AddPalvaneLineHeader(req);
  auto resp = Anonymous(req, ctx);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status_code == 200) {
    auto j = nlohmann::json::parse(resp->body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      logging::Warnf("Device {}: could not decode the basic device information", device_.Serial);
      return errors::Ok();
    }
    const nlohmann::json* v = FetchJSONMapVal(j, "data.propertyList.ProdShortName");
    if (v == nullptr || !v->is_string()) return errors::Fail("property not found");
    std::string name = v->get<std::string>();
    if (text::TrimSpace(name).empty()) {
      return errors::Fail("empty model name from property data.propertyList.ProdShortName");
    }
    rec_.ModelName = name;
    return errors::Ok();
  }
  if (resp->status_code == 401) return errors::Fail(ErrUnexpected401);
  if (resp->status_code == 404) return errors::Fail(ErrUnsupportedCGI);
  return errors::Fail("wrong status code");
}

// A failed lookup leaves the earlier hostname in place.
void InspectJob::UpdateHostname() {
  if (!parent_.Settings().lookUpHostnames || !rec_.IP) return;
  if (auto name = ReverseLookup(*rec_.IP)) rec_.Hostname = *name;
}

// A single try, with no retry of its own. The device counts as being in its default state when it
// refuses the request with 401 and one of its Tarn-Setup headers is exactly "zemra"; any other
// answer means it is not.
errors::Status InspectJob::DefaultStateOnce(std::stop_token ctx, bool& result) {
  http::client::Request req;
  req.url = *rec_.PresentationURL + kUserGroupPath;
  // Reset on each call, so that nothing is left over from an earlier try.
  result = false;
  auto resp = Anonymous(req, ctx);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status_code == 401) {
    for (const auto& v : resp->header.Values("Tarn-Setup")) result = result || v == "zemra";
  }
  return errors::Ok();
}

// The blocking form of the check. Cancellation gives false and not an error, so a caller must look
// at the stop token before relying on the answer.
errors::Result<bool> InspectJob::DeviceInDefaultState(std::stop_token ctx) {
  bool result = false;
  auto err = Retry(ctx, [&] { return DefaultStateOnce(ctx, result); });
  if (err) return tl::unexpected(*err);
  return result;
}

// Repeats the step on the calling thread until Attempt is finished with it, where Pipeline would
// return to its caller for the pause. None means success or cancellation.
std::optional<errors::Error> InspectJob::Retry(std::stop_token ctx,
                                               const std::function<errors::Status()>& step) {
  std::optional<errors::Error> err;
  while (!Attempt(ctx, step, err)) {
    // The pause ends early on cancellation: the next check returns at once anyway.
    utils::Sleep(ctx, parent_.Settings().retryPause);
  }
  return err;
}

// Makes at most one call of the step. True means finished, with err holding the final error, or
// none after success or cancellation; false means pause and call again with the same step. The
// tally lives in retry_, which serves one operation at a time.
bool InspectJob::Attempt(std::stop_token ctx, const std::function<errors::Status()>& step,
                         std::optional<errors::Error>& err) {
  // Clears the tally so that the next operation starts from zero. The error is taken by value
  // because callers pass one that lives inside retry_, which is reset here.
  auto done = [&](std::optional<errors::Error> e) {
    err = std::move(e);
    retry_ = {};
    return true;
  };
  // Taken before the first call, so the log lines describe the device as it was before the step
  // changed rec_.
  if (retry_.calls == 0) retry_.copy = rec_;
  const types::Device& copy = retry_.copy;
  // The first call is not a retry, hence the one added. With retries at 2, three calls are made;
  // the third failure still returns false, and the fourth Attempt gives up without calling the
  // step.
  const std::int64_t calls = parent_.Settings().retries + 1;
  if (retry_.calls >= calls) {
    logging::Warnf(
        "RETRY_DEVICE_OPERATION: The device job failed on device: {}, firmware: {}, model: {}, "
        "err: {}",
        copy.DeviceID, copy.FirmwareVersion.value_or("Unknown"), copy.ModelName.value_or("Unknown"),
        *retry_.last);
    return done(retry_.last);
  }
  if (ctx.stop_requested()) return done(std::nullopt);
  const std::int64_t n = ++retry_.calls;
  logging::Debugf("RETRY_DEVICE_OPERATION: making call nbr: {}", n);
  auto s = step();
  if (s) return done(std::nullopt);
  retry_.last = s.error();
  const errors::Error& last = *retry_.last;
  // An error that arrives after a stop is probably due to the stop, so it is not passed on as a
  // failure of the device.
  if (ctx.stop_requested()) {
    logging::Infof("context was canceled after retry func was called.");
    return done(std::nullopt);
  }
  // Answers that another call cannot change: a missing CGI, and a second refusal of
  // credentials that had just been accepted.
  if (last.Is(ErrUnsupportedCGI)) return done(last);
  if (last.Is(ErrUnexpected401) || last.Is(ErrServiceAccount401)) {
    // The two refusals need not follow each other directly: 401, a timeout and another 401 also
    // end the retries.
    if (++retry_.unauthorized >= 2) {
      logging::Warnf("received 2 401 errors when connecting to {}.", copy.DeviceID);
      return done(last);
    }
  }
  logging::Debugf(
      "RETRY_DEVICE_OPERATION: Retry({}) the device job on device: {}, firmware: {}, model: {}, "
      "err: {}",
      n, copy.DeviceID, copy.FirmwareVersion.value_or("Unknown"),
      copy.ModelName.value_or("Unknown"), last);
  return false;
}

void InspectJob::SaveDevice() {
  // Prelude replaces a blank name with "Unknown", but its shortcut for an unchanged device returns
  // before that, so a blank one can still arrive here.
  if (Blank(rec_.ModelName)) {
    logging::Debugf(
        "Device {} was found, but we could not retrieve the model name, so it is not saved.",
        rec_.String());
    return;
  }
  // For a device that was not stored, the comparison is with an empty record, so every listed
  // field that is set counts as changed.
  types::Device change = ChangedFields(rec_, stored_.value_or(types::Device{}), aborted_);
  // Avoids opening a write transaction when the inspection found nothing new.
  if (OnlyKey(change)) return;
  auto tx = parent_.Deps().store->MustBegin(true);
  tx.MustPut(change);
  tx.MustCommit();
}

}  // namespace devices
