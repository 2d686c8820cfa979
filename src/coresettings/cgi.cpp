// Parameter access on one site device.
#include "base/log/log.h"
#include "coresettings/coresettings.h"
#include "devices/handler.h"

namespace coresettings {

// The inventory arrives as a shared_ptr but is kept in a weak_ptr, so this object does not prolong
// its life. Each request has to lock it again.
cgiHandler::cgiHandler(std::shared_ptr<const param::Handler> params,
                       std::shared_ptr<devices::Handler> devices, std::stop_token ctx)
    : paramsHandler_(std::move(params)), devices_(std::move(devices)), ctx_(std::move(ctx)) {}

// Every refusal here comes before any network traffic. The record is read on each call, so a
// retried request notices when the device has become reachable, or stopped being so, between two
// attempts.
errors::Result<zemra::Device> cgiHandler::getZemraDevice(const std::string& device_id) const {
  auto inventory = devices_.lock();
  if (!inventory) return errors::Failf("the device inventory is stopped");
  auto d = inventory->GetDevice(device_id);
  if (!d) return errors::Failf("unknown device {}", device_id);
  // Only devices the system may and can talk to are asked at all.
  bool ok = d->IsPartOfSite.value_or(false) && d->NetworkStatus &&
            *d->NetworkStatus == types::NetworkStatus::kReachable &&
            d->CredentialsStatus.value_or(false);
  // An unset field counts as a no: a device whose network status was never recorded is refused
  // just like an unreachable one. All three causes share one message.
  if (!ok) {
    return errors::Failf(
        "device access is not OK, e.g. credential, connection or not part of site, {}", device_id);
  }
  return devices::ToZemraDevice(*d);
}

errors::Result<cgiHandler::Parameter> cgiHandler::GetParameter(const std::string& device_id,
                                                               const std::string& name) const {
  logging::Debugf("Getting cgiParam {} from {} ...", name, device_id);
  // The lambda gathers the early returns so that the outcome is logged in one place below. A
  // failed request thus gives two warnings, one with the URL and one with the device id; a refused
  // device gives only the second.
  auto result = [&]() -> errors::Result<Parameter> {
    auto target = getZemraDevice(device_id);
    if (!target) return tl::unexpected(target.error());
    logging::Debugf("Getting {} from {} ...", name, target->URL);
    auto v = paramsHandler_->TryGetParameter(ctx_, *target, name);
    if (!v) {
      logging::Warnf("Failed to get {} from {}, {}", name, target->URL, v.error());
      return tl::unexpected(v.error());
    }
    logging::Infof("Got {}={} on {}", name, v->value, target->URL);
    // A parameter the device lacks is a success with present false, so callers must look at
    // present before they use value.
    return Parameter{v->value, v->found};
  }();
  if (!result) {
    logging::Warnf("Failed to get cgiParam {} from {}, {}", name, device_id, result.error());
    return result;
  }
  logging::Infof("Got cgiParam {}={} from {}", name, result->value, device_id);
  return result;
}

errors::Status cgiHandler::SetParameter(const std::string& device_id, const std::string& name,
                                        const std::string& value) const {
  logging::Debugf("Setting cgiParam {}={} on {} ...", name, value, device_id);
  // Same shape as in GetParameter: the inner log lines name the URL, the outer ones the device id.
  // The error is passed on unchanged, which lets AdjustFailure recognise a connection error.
  auto result = [&]() -> errors::Status {
    auto target = getZemraDevice(device_id);
    if (!target) return tl::unexpected(target.error());
    logging::Debugf("Setting {}={} on {} ...", name, value, target->URL);
    auto s = paramsHandler_->SetParameter(ctx_, *target, name, value);
    if (!s) {
      logging::Warnf("Failed to set {}={} on {}, {}", name, value, target->URL, s.error());
      return s;
    }
    logging::Infof("Set {}={} on {}", name, value, target->URL);
    return errors::Ok();
  }();
  if (!result) {
    logging::Warnf("Failed to set cgiParam {}={} on {}, {}", name, value, device_id,
                   result.error());
    return result;
  }
  logging::Infof("Set cgiParam {}={} on {}", name, value, device_id);
  return result;
}

}  // namespace coresettings
