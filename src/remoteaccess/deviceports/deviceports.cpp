/*
 * Binds the device WebRTC set-up to the policy engine, the inventory and the calls to the device.
 * NewDeviceHandler puts it together from a store adapter for policy membership and remote access
 * status, an installer that triggers a policy check, and two ways to post JSON to the device, one
 * of them for bodies that carry a secret. Where the adapter itself reads a record to decide on a
 * write, both happen in one write transaction, so that repeated set-ups do not act on stale state.
 */
#include "remoteaccess/deviceports/deviceports.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/settings.h"
#include "devices/handler.h"
#include "fmt/format.h"
#include "httpclient/url.h"
#include "pkg/httpnet/auth.h"
#include "pkg/httpnet/httpnet.h"

namespace remoteaccess {

namespace {

using namespace std::chrono_literals;

// The authenticated call passes this to the probe and again to the POST, so 10 s limits each
// exchange and not their sum.
constexpr cgi::Duration kCallTimeout = 10s;

// A policy whose connection list is absent counts as one without the device.
bool HasDevice(const types::Policy& p, const std::string& device_id) {
  const auto& conns = p.DeviceConnections;
  return conns && std::any_of(conns->begin(), conns->end(),
                              [&](const auto& c) { return c.DeviceID == device_id; });
}

// PolicyExists and DeviceInPolicy read outside a write transaction, so their answer may be old by
// the next call. CreatePolicy and AddDevice therefore check again for themselves.
class EntityStore final : public DeviceSetupStore {
 public:
  EntityStore(eventsource::Handler& store, std::shared_ptr<policy::Handler> engine,
              std::shared_ptr<devices::Handler> inventory)
      : store_(store), engine_(std::move(engine)), inventory_(std::move(inventory)) {}

  bool PolicyExists() override { return engine_->Get(kDevicePolicyID).has_value(); }

  // An existing policy with the same ID is left untouched, so a second call neither resets its
  // settings nor drops its devices.
  void CreatePolicy(const types::Policy& policy) override {
    auto tx = store_.MustBegin(true);
    if (engine_->GetTx(tx, policy.ID)) return tx.MustRollback();
    tx.MustPut(policy);
    tx.MustCommit();
  }

  void ApplyAutoupdate(bool autoupdate) override {
    auto tx = store_.MustBegin(true);
    auto p = engine_->GetTx(tx, kDevicePolicyID);
    // Manual is the inverse of autoupdate, so equal values mean that a change is due. With Manual
    // unset and autoupdate true, false != true and nothing is written; with autoupdate false,
    // false == false and Manual becomes true.
    if (!p || p->Manual.value_or(false) != autoupdate) return tx.MustRollback();
    logging::Infof("Setting manual updates for WebRTC DULO to {}", !autoupdate);
    p->Manual = !autoupdate;
    tx.MustPut(*p);
    tx.MustCommit();
  }

  bool DeviceInPolicy(const std::string& device_id) override {
    auto p = engine_->Get(kDevicePolicyID);
    return p && HasDevice(*p, device_id);
  }

  // Adding a device that is already in the policy succeeds without a write. A missing policy is
  // not caught here: the call goes on to the engine, whose error is returned after the rollback.
  errors::Status AddDevice(const std::string& device_id) override {
    auto tx = store_.MustBegin(true);
    auto p = engine_->GetTx(tx, kDevicePolicyID);
    if (p && HasDevice(*p, device_id)) {
      tx.MustRollback();
      return {};
    }
    auto added = engine_->AddDeviceConnections(tx, kDevicePolicyID, {device_id}, true);
    if (!added) {
      tx.MustRollback();
      return tl::unexpected(added.error());
    }
    tx.MustCommit();
    return {};
  }

  errors::Status RemoveDevice(const std::string& device_id) override {
    return engine_->RemoveDeviceConnection(kDevicePolicyID, {device_id});
  }

  std::optional<types::Device> GetDevice(const std::string& device_id) override {
    return inventory_->GetDevice(device_id);
  }

  errors::Status StoreRemoteAccess(
      const std::string& device_id,
      const types::DeviceRemoteAccessStatusAndConfig& config) override {
    // Only the ID and the status are set, because the update merges: the fields left out keep
    // their stored values.
    types::Device partial;
    partial.DeviceID = device_id;
    partial.RemoteAccessStatus = config;
    if (auto r = inventory_->UpdateDevice(partial); !r) return tl::unexpected(r.error());
    return {};
  }

  // The inventory's update merges; a clear needs the whole record written back.
  errors::Status ClearRemoteAccess(const std::string& device_id) override {
    auto tx = store_.MustBegin(true);
    types::Device d;
    if (auto got = tx.Get(device_id, &d); !got) {
      tx.MustRollback();
      return tl::unexpected(got.error());
    }
    // A status that is already clear is a success without a write, which makes the call
    // repeatable; an unknown device still fails at the read above.
    if (!d.RemoteAccessStatus) {
      tx.MustRollback();
      return {};
    }
    d.RemoteAccessStatus.reset();
    // The record goes back as it was read in this transaction, less the status, so the name,
    // address and other fields survive. A failed replace or commit is returned to the caller.
    if (auto st = tx.ReplaceOptimistic(d); !st) {
      tx.MustRollback();
      return st;
    }
    if (auto st = tx.Commit(); !st) return st;
    return {};
  }

 private:
  eventsource::Handler& store_;
  std::shared_ptr<policy::Handler> engine_;
  std::shared_ptr<devices::Handler> inventory_;
};

}  // namespace

errors::Status WebRTCPolicyExecutor::InstallWebRTC(const types::Device& device,
                                                   const std::string& policy_id) {
  // The status below says only that the check was asked for; nothing about its outcome comes back
  // through this call.
  engine_->CheckPolicies({policy_id}, {device.DeviceID});
  return {};
}

std::shared_ptr<DeviceSetupStore> NewDeviceSetupStore(eventsource::Handler& store,
                                                      std::shared_ptr<policy::Handler> engine,
                                                      std::shared_ptr<devices::Handler> inventory) {
  return std::make_shared<EntityStore>(store, std::move(engine), std::move(inventory));
}

DeviceSetupTiming DeviceSetupTimingFromEnv() {
  DeviceSetupTiming t;
  // The defaults are the struct's own initial values, passed in as fallbacks. The cast to
  // milliseconds cuts off any finer part of a duration.
  t.pause = std::chrono::duration_cast<std::chrono::milliseconds>(
      utils::MustEnvVarTime("TARN_SC_DEVICE_WEBRTC_PAUSE", t.pause));
  t.max_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      utils::MustEnvVarTime("TARN_SC_DEVICE_WEBRTC_MAX_WAIT", t.max_wait));
  t.workers = static_cast<std::size_t>(
      utils::MustEnvVarInt("TARN_SC_DEVICE_WEBRTC_WORKERS", static_cast<int>(t.workers), 1));
  return t;
}

errors::Result<std::string> PostToAuthenticatedDevice(std::stop_token stop,
                                                      std::chrono::milliseconds timeout,
                                                      const zemra::Device& device,
                                                      std::string_view path, std::string body) {
  // Only for messages: a query in path is still sent with the request but stays out of errors and
  // logs built from them.
  const std::string url = http::client::WithoutQuery(device.URL + std::string(path));
  // These failures carry status code 0, as there is no HTTP status to report; an unexpected reply
  // to the POST carries its real one.
  auto refuse = [&](const std::string& why) {
    return errors::Fail(zemra::NewError(
        device, 0, fmt::format("failed to contact {}, {}; nothing sent", device, why)));
  };
  if (device.Serial.empty()) return refuse("the device's serial number is not known");
  http::client::Request req;
  req.method = "POST";
  req.url = device.URL + std::string(path);
  req.stop = stop;
  req.body = std::move(body);
  httpnet::AddPalvaneLineHeader(req);
  // Basic is never allowed here: it would hand the device's own password to the answerer.
  auto probe = httpnet::AddAuth(req, timeout, device.Username, device.Password,
                                /*allow_basic=*/false, device.Serial);
  if (!probe) return refuse(probe.error().Message());
  if (probe->has_value())
    return refuse(fmt::format("{} answered without asking for credentials", url));
  auto resp = httpnet::Do(req, timeout);
  if (!resp) return refuse(resp.error().Message());
  // Only 200 is a success; a 204, for example, is returned as an error with code 204.
  if (resp->status_code == 200) return std::move(resp->body);
  return errors::Fail(
      zemra::NewError(device, resp->status_code,
                      fmt::format("failed to POST to '{}'. Got response {}:\n{}", url,
                                  text::Quote(resp->status), text::Quote(resp->body))));
}

std::shared_ptr<DeviceHandler> NewDeviceHandler(DeviceHandlerDeps deps) {
  // Both lambdas hold their own copies of the stop token, and this one also shares the client,
  // because deps is gone once this function returns while the handler goes on calling them.
  auto call = [cgi = deps.cgi, stop = deps.stop](const types::Device& device,
                                                 const std::string& body) {
    return cgi->PostTextRequest(stop, kCallTimeout, devices::ToZemraDevice(device),
                                kWebRTCConfigPath, body);
  };
  // The serial is the device ID: the device must name it before it gets a secret.
  auto secret_call = [stop = deps.stop](const types::Device& device, const std::string& body) {
    auto z = devices::ToZemraDevice(device);
    z.Serial = device.DeviceID;
    return PostToAuthenticatedDevice(stop, kCallTimeout, z, kWebRTCConfigPath, body);
  };
  return std::make_shared<DeviceHandler>(
      NewDeviceSetupStore(deps.store, deps.policy, deps.devices),
      std::make_shared<WebRTCPolicyExecutor>(deps.policy), std::move(call), std::move(secret_call),
      deps.site.OrganizationID.value_or(""), std::move(deps.signalingURL), std::move(deps.cloudEnv),
      std::move(deps.timing), deps.stop);
}

}  // namespace remoteaccess
