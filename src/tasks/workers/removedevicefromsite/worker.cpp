/*
 * Ends a removal task by checking the deployment mode, then the site's device list, and only then
 * asking for the removal. The worker speaks to the DeviceHandler interface; Inventory forwards
 * those calls to the real device handler, and NewWorker joins the two.
 */
#include "tasks/workers/removedevicefromsite/worker.h"

#include <algorithm>
#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/handler.h"

namespace removedevicefromsite {

namespace {

// Shares ownership of the handler, which therefore lives at least as long as the adapter.
class Inventory final : public DeviceHandler {
 public:
  explicit Inventory(std::shared_ptr<devices::Handler> h) : h_(std::move(h)) {}
  std::vector<std::string> GetAllSiteDeviceIDs() override { return h_->GetAllSiteDeviceIDs(); }
  errors::Status RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& ids) override {
    return h_->RemoveDevicesFromSiteByDeviceIDs(ids);
  }

 private:
  std::shared_ptr<devices::Handler> h_;
};

}  // namespace

std::shared_ptr<DeviceHandler> FromInventory(std::shared_ptr<devices::Handler> inventory) {
  return std::make_shared<Inventory>(std::move(inventory));
}

std::shared_ptr<Worker> NewWorker(std::shared_ptr<devices::Handler> inventory, types::Site site) {
  return std::make_shared<Worker>(FromInventory(std::move(inventory)), std::move(site));
}

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::RemoveDeviceFromSiteTaskPayload>& task) {
  // An unset mode reads as "" and so takes the normal path.
  if (site_.DeploymentMode.value_or("") == "devicehost") return types::TaskEndStatus::kUnsupported;
  const auto ids = deviceHandler_->GetAllSiteDeviceIDs();
  // Returning done here makes a repeated task harmless: once the device has left the list, no
  // second removal is requested.
  if (std::find(ids.begin(), ids.end(), task.TargetID) == ids.end()) {
    return types::TaskEndStatus::kDone;
  }
  // The braces build a list of one, so a removal never touches other devices.
  if (auto st = deviceHandler_->RemoveDevicesFromSiteByDeviceIDs({task.TargetID}); !st) {
    logging::Errorf("Task {} failed to remove device {} from site: {}",
                    text::Quote(boost::uuids::to_string(task.ID)), task.TargetID,
                    st.error().what());
    return types::TaskEndStatus::kFailed;
  }
  return types::TaskEndStatus::kDone;
}

}  // namespace removedevicefromsite
