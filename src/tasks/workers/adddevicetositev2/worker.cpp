/*
 * Puts one device on the site after a login to it has succeeded. Perform calls add, which
 * validates the payload, looks up the device and picks by its status the user and password to try;
 * a device without root credentials first gets a root password from SetRootPassword. One stop
 * token reaches the request, the pauses and the login check, and an ErrInterrupted error travels
 * up so that Perform can tell a broken-off task from a failed one.
 */
#include "tasks/workers/adddevicetositev2/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "devices/handler.h"
#include "httpclient/client.h"
#include "httpclient/url.h"
#include "pkg/httpnet/httpnet.h"
#include "tasks/workers/adddevicetositev1/worker.h"

namespace adddevicetositev2 {

namespace {

constexpr char kMask[] = "*****";

// The text with every occurrence of the secret (raw and query-escaped) masked.
std::string Masked(std::string s, const std::string& password) {
  // The escaped form goes first because it can contain the raw one: for the password %, masking
  // raw first would turn %25 into the mask and a stray 25.
  for (const std::string& secret : {http::client::QueryEscape(password), password}) {
    // find matches an empty string at every position, so an empty secret would fill the text with
    // masks.
    if (secret.empty()) continue;
    // The search resumes 5 characters on, past the mask; resuming at pos would never end for a
    // password such as *, which the mask contains.
    for (auto pos = s.find(secret); pos != std::string::npos;
         pos = s.find(secret, pos + sizeof(kMask) - 1)) {
      s.replace(pos, secret.size(), kMask);
    }
  }
  return s;
}

}  // namespace

errors::Status SetRootPassword(const types::Device& device, const std::string& password,
                               const RootPasswordSettings& settings, std::stop_token stop) {
  const auto interrupted = [] {
    return tl::unexpected(errors::Error::Of(types::ErrInterrupted,
                                            "setting the root password broken off by the stop"));
  };
  http::client::Options opts;
  opts.proxy = "";
  opts.timeout = settings.timeout;
  opts.keep_alive = false;
  opts.verify_peer = false;  // a factory-defaulted device has only its own certificate
  opts.stop = stop;
  const http::client::Client client(opts);

  http::client::Request req;
  // The path is joined without a separator, so PresentationURL has to end in a slash. Escaping
  // keeps the password inside its parameter: a&b travels as a%26b.
  req.url = device.PresentationURL.value_or("") +
            "tarn-cgi/pwdgrp.cgi?action=add&user=root&pwd=" + http::client::QueryEscape(password) +
            "&grp=root&sgrp=admin:operator:viewer:ptz";
  httpnet::AddPalvaneLineHeader(req);
  // The answer's body is of no interest: it is dropped as it comes.
  const http::client::Sink discard{[](const http::client::Response&) { return errors::Ok(); },
                                   [](std::string_view) { return errors::Ok(); }};

  errors::Error last("no attempt made");
  // With the default settings, 11 attempts of up to 10 s, each followed by a 1 s pause, take about
  // 121 s at most.
  for (int n = 1; n <= settings.attempts; ++n) {
    if (stop.stop_requested()) return interrupted();
    logging::Debugf("RETRY_DEVICE_OPERATION: making call nbr: {}", n);
    errors::Status st;
    if (auto u = http::client::ParseURL(req.url); !u) {
      st = tl::unexpected(u.error());
    } else if (auto resp = client.Do(req, discard); !resp) {
      st = tl::unexpected(resp.error());
    }
    if (st) return errors::Ok();
    // Whether a request the stop cut short reached the device is unknown; the next start's run
    // asks again.
    if (stop.stop_requested()) return interrupted();
    // The request URL holds the password, so an error text quoting that URL would carry it into
    // the log and the returned error.
    last = errors::Error(Masked(st.error().what(), password));
    logging::Debugf(
        "RETRY_DEVICE_OPERATION: Retry({}) when adding root password to factory defaulted "
        "device: {}, err: {}",
        n, device.DeviceID, last.what());
    // The pause follows the last attempt too, so a stop during it gives the interrupted error
    // instead of last.
    if (!utils::Sleep(stop, settings.pause)) return interrupted();
  }
  return tl::unexpected(last);
}

errors::Status Worker::add(const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task) {
  const auto& p = task.Payload;
  if (auto st = p.Validate(); !st) return st;
  auto found = adddevicetositev1::DeviceToAdd(*inventory_, task.TargetID);
  if (!found) return tl::unexpected(found.error());
  if (!*found) return errors::Ok();
  const types::Device& device = **found;
  const std::string& id = device.DeviceID;

  std::string user = p.Username, password = p.Password;
  switch (device.Status()) {
    case types::DeviceStatus::kDisconnected:
      return errors::Failf("AddDevice task unable to add device {} to site, device is disconnected",
                           id);
    case types::DeviceStatus::kUnknown:
      return errors::Failf("AddDevice task DeviceStatusUnknown. Cannot add device {} to site", id);
    // The payload's Username and Password play no part here: the login below uses root and the
    // password just set.
    case types::DeviceStatus::kNoRootCredentials:
      if (p.FactoryDefaultPassword.empty()) {
        return errors::Failf(
            "unable to add device {}, device in factory default mode and no "
            "factoryDefaultPassword provided",
            id);
      }
      if (auto st = SetRootPassword(device, p.FactoryDefaultPassword, settings_, stop_); !st) {
        return st;
      }
      user = "root";
      password = p.FactoryDefaultPassword;
      break;
    case types::DeviceStatus::kNoCredentials:
    // A device with status kOK also needs both values from the payload.
    case types::DeviceStatus::kOK:
      if (p.Username.empty() || p.Password.empty()) {
        return errors::Failf("unable to add device {}, no credentials provided", id);
      }
      break;
  }
  if (auto st = inventory_->TrySetCredentialsOnDevice(stop_, id, user, password); !st) {
    // A check the stop cut short proves nothing; checking again at the next start is harmless.
    if (stop_.stop_requested()) {
      return tl::unexpected(errors::Error::Of(
          types::ErrInterrupted,
          fmt::format("the login check on device {} broken off by the stop", id)));
    }
    return tl::unexpected(errors::Error::WithText(
        st.error(), fmt::format("AddDevice task unable to log in to device {} with given "
                                "credentials: {}",
                                id, Masked(st.error().what(), password))));
  }
  return inventory_->AddDevicesToSiteByDeviceIDs({id}, p.UserID);
}

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task) {
  auto st = add(task);
  // Tested before the general failure branch, which would otherwise take the interrupted error as
  // well.
  if (!st && errors::Is(st.error(), types::ErrInterrupted)) {
    logging::Infof("[Perform] task {} broken off: {}",
                   text::Quote(boost::uuids::to_string(task.ID)), st.error().what());
    return types::TaskOutcome::Interrupted();
  }
  if (!st) return adddevicetositev1::Failed(task.ID, st.error());
  return types::TaskEndStatus::kDone;
}

}  // namespace adddevicetositev2
