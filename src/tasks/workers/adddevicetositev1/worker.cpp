/*
 * Perform looks up the task's target with DeviceToAdd and passes the stored DeviceID on to the
 * inventory, which does the add. The lookup has three results: an error ends the task as failed,
 * an empty optional ends it as done, and a device goes on to the add. Both failing steps return
 * through Failed, which logs the error under the task's ID.
 */
#include "tasks/workers/adddevicetositev1/worker.h"

#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/handler.h"

namespace adddevicetositev1 {

errors::Result<std::optional<types::Device>> DeviceToAdd(devices::Handler& inventory,
                                                         const std::string& id) {
  auto device = inventory.GetDevice(id);
  if (!device) {
    return errors::Failf("[addDeviceToSite] unable to locate device with ID {}", text::Quote(id));
  }
  if (device->PartOfSite()) {
    logging::Infof("[addDeviceToSite] device with id {} is already part of site",
                   text::Quote(device->DeviceID));
    return std::optional<types::Device>{};
  }
  return device;
}

types::TaskEndStatus Failed(const types::UUID& taskID, const errors::Error& err) {
  logging::Errorf("[Perform] task {} failed with err: {}",
                  text::Quote(boost::uuids::to_string(taskID)), err.what());
  return types::TaskEndStatus::kFailed;
}

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::AddDeviceV1TaskPayload>& task) {
  auto device = DeviceToAdd(*inventory_, task.TargetID);
  if (!device) return Failed(task.ID, device.error());
  // The Result holds a value here, so this tests the optional inside it. Empty means already in
  // the site, so a repeated task ends done without a second add.
  if (!*device) return types::TaskEndStatus::kDone;
  if (auto st = inventory_->AddDevicesToSiteByDeviceIDs({(*device)->DeviceID}, task.Payload.UserID);
      !st) {
    return Failed(
        task.ID, errors::Error::Wrap(st.error(),
                                     "[addDeviceToSite] unable to add devices using V1 deviceAdd"));
  }
  return types::TaskEndStatus::kDone;
}

}  // namespace adddevicetositev1
