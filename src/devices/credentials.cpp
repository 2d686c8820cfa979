// Device credentials and root passwords.
#include <fmt/format.h>

#include "base/log/log.h"
#include "devices/handler.h"
#include "httpclient/url.h"
#include "pkg/httpnet/auth.h"
#include "pkg/httpnet/httpnet.h"
#include "pkg/zemra/users/users.h"

namespace devices {

namespace {

constexpr char kRootUser[] = "root";
constexpr char kNilCredentials[] = "invalid credentials, username or password is nil";

}  // namespace

// Works in two requests: AddAuth probes the device and prepares req for its challenge, then Do
// sends req for the verdict. Only 200 yields true; any other status yields false, and an error
// means the test could not be carried out.
errors::Result<bool> Handler::CheckDeviceCredentials(std::stop_token ctx,
                                                     const types::Device& device,
                                                     const std::string& username,
                                                     const std::string& password) {
  http::client::Request req;
  req.url = device.PresentationURL.value_or("") + "tarn-cgi/admin/pwdgrp.cgi?action=get";
  req.stop = ctx;
  // Checked up front so that a malformed device address is reported before anything is sent.
  if (auto u = http::client::ParseURL(req.url); !u) return tl::unexpected(u.error());
  httpnet::AddPalvaneLineHeader(req);
  // Without an observer, basic authentication counts as not allowed.
  bool basic = deps_.authenticationObserver && deps_.authenticationObserver->IsBasicAllowed();
  auto probe = httpnet::AddAuth(req, settings_.credentialTimeout, username, password, basic);
  if (!probe) return tl::unexpected(probe.error());
  // No challenge: the device took no credentials, so nothing tells whether they work.
  if (probe->has_value()) {
    logging::Debugf("Device {} answered the credential test {} without a challenge",
                    device.DeviceID, (*probe)->status_code);
    return false;
  }
  auto resp = httpnet::Do(req, settings_.credentialTimeout);
  if (!resp) return tl::unexpected(resp.error());
  return resp->status_code == 200;
}

// Only checks the input and starts the work; Ok does not mean that any device accepted the
// credentials. Name and password are captured by value because the task can outlive the caller's
// strings.
errors::Status Handler::TrySetCredentialsOnAllDevices(const std::string& username,
                                                      const std::string& password) {
  logging::Infof("TrySetCredentialsOnAllDevices...");
  if (username.empty() || password.empty()) return errors::Fail(kNilCredentials);
  RunInBackground([this, username, password](std::stop_token st) {
    TrySetCredentialsOnAllDevicesRoutine(st, username, password);
  });
  return errors::Ok();
}

// Tries the credentials on site devices whose current ones do not work, and stores them where they
// are accepted. A device that fails is logged and skipped, so it cannot hold up the rest.
void Handler::TrySetCredentialsOnAllDevicesRoutine(std::stop_token stop,
                                                   const std::string& username,
                                                   const std::string& password) {
  std::vector<std::string> updated;
  for (const auto& d : repo_.AllDevices()) {
    // Leaves the loop rather than the function, so devices updated before the stop are still
    // refreshed below.
    if (stop.stop_requested()) break;
    if (d.CredentialsStatusOK() || !d.PartOfSite()) continue;
    auto works = CheckDeviceCredentials(stop, d, username, password);
    if (!works) {
      logging::Infof("Unable to check credentials on device {}: {}", d.DeviceID, works.error());
      continue;
    }
    if (!*works) continue;
    types::Device change;
    change.DeviceID = d.DeviceID;
    change.Username = username;
    change.Password = password;
    if (auto s = repo_.UpdateDevice(change); !s) {
      logging::Infof("could not update credentials on device: {} due to: {}", d.DeviceID,
                     s.error());
      continue;
    }
    updated.push_back(d.DeviceID);
  }
  ForceRefresh(updated);
}

// Unlike the run over all devices, this also replaces credentials that currently work. They are
// tested first, and a failed test and a refusal give the caller the same error.
errors::Status Handler::TrySetCredentialsOnDevice(std::stop_token ctx, const std::string& id,
                                                  const std::string& username,
                                                  const std::string& password) {
  auto d = GetDevice(id);
  if (!d) return errors::Failf("device {} not found", id);
  auto works = CheckDeviceCredentials(ctx, *d, username, password);
  if (!works || !*works) return errors::Failf("invalid supplied credentials for device {}", id);
  types::Device change;
  change.DeviceID = id;
  change.Username = username;
  change.Password = password;
  if (!repo_.UpdateDevice(change)) return errors::Fail("device could not be updated");
  // The refresh runs in the background so the caller need not wait for it; id is copied for the
  // same reason as in the run over all devices.
  RunInBackground([this, id](std::stop_token) { ForceRefresh({id}); });
  return errors::Ok();
}

errors::Status Handler::SetDeviceRootPassword(std::stop_token ctx, const std::string& id,
                                              const std::string& password) {
  if (password.empty()) return errors::Fail(kNilCredentials);
  types::DeviceWithModel dm;
  {
    // The transaction lives only in this block and is rolled back before the result is checked, so
    // it is closed on both paths and not held while the helper talks to the device.
    auto tx = es_.MustBegin(false);
    // Only the Device part of dm is filled; the model part keeps its defaults.
    auto got = tx.Get(id, static_cast<types::Device*>(&dm));
    tx.MustRollback();
    if (!got) return got;
  }
  return SetRootPasswordHelper(ctx, {dm}, kRootUser, password);
}

errors::Status Handler::SetDeviceRootPasswordOnAll(std::stop_token ctx,
                                                   const std::string& password) {
  if (password.empty()) return errors::Fail(kNilCredentials);
  DeviceList list = repo_.DevicesPartOfSite();
  // Keeps only reachable devices known to have no root password. A device whose flag is unset
  // counts as having one and is dropped.
  std::erase_if(list, [](const auto& d) {
    return !(d.IsRootPasswordNotSet.value_or(false) &&
             d.NetworkStatus == types::NetworkStatus::kReachable);
  });
  return SetRootPasswordHelper(ctx, list, kRootUser, password);
}

// Handles each device on its own: set the password on the device, then store it. The order
// matters, as a password stored first would be wrong whenever AddRoot fails.
errors::Status Handler::SetRootPasswordHelper(std::stop_token ctx, const DeviceList& list,
                                              const std::string& username,
                                              const std::string& password) {
  std::vector<std::string> updated;
  std::vector<errors::Error> failures;
  for (const auto& d : list) {
    if (auto s = deps_.users->AddRoot(ctx, ToZemraDevice(d), password); !s) {
      logging::Infof("[setRootPasswordHelper] Could not set root credentials for {}: {}",
                     d.DeviceID, s.error());
      failures.push_back(errors::Error::Wrap(
          s.error(), fmt::format("could not set root credentials for {}", d.DeviceID)));
      continue;
    }
    types::Device change;
    change.DeviceID = d.DeviceID;
    change.Username = username;
    change.Password = password;
    if (auto r = UpdateDevice(change); !r) {
      // The device has the password; a record we could not write must not look fine.
      failures.push_back(errors::Error::Wrap(
          r.error(), fmt::format("root password set on {} but not stored", d.DeviceID)));
      continue;
    }
    updated.push_back(d.DeviceID);
  }
  // Refreshes the devices that were both set and stored, even if others failed. With three devices
  // and one failure, two are refreshed and that one error is returned as it is; several failures
  // are joined into one.
  ForceRefresh(updated);
  if (failures.empty()) return errors::Ok();
  if (failures.size() == 1) return tl::unexpected(failures.front());
  return tl::unexpected(errors::Error::Join(std::move(failures)));
}

}  // namespace devices
