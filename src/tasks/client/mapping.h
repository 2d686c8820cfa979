// Turns a waiting task of the cloud task service into the payload record of its kind. The
// payload alternative that is set names the kind. It copies and translates only: each record's
// own validation runs later, when the worker of its kind takes the task. Pure functions.
#pragma once

#include "base/errors/errors.h"
#include "task/get_waiting_tasks.pb.h"
#include "types/payloads.h"
#include "types/task.h"

namespace client {

// The payload record, or "unknown payload type" when no alternative is set.
errors::Result<types::Payloader> MapToCloudTaskCreatePayload(
    const task::GetWaitingTasksResponse::Ok::Task& t);

types::ConfigureDeviceTaskPayload MapConfigureDevicePayload(const task::ConfigureDevicePayload& p);
types::SetUpdateWindowTaskPayload MapSetUpdateWindowPayload(const task::SetUpdateWindowPayload& p);
types::SetMaintenanceWindowTaskPayload MapSetMaintenanceWindowPayload(
    const task::SetMaintenanceWindowPayload& p);
types::UpgradeFirmwareTaskPayload MapUpgradeFirmwarePayload(const task::UpgradeFirmwarePayload& p);

}  // namespace client
