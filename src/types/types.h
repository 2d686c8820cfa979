// The shared domain records and rules: include this one.
//
// device.h       Device with its nested records and predicates
// firmware.h     firmware records and the names of rules and policy types
// devicemodel.h  the model catalogue, DeviceWithModel and the recommendation rules
// policy.h       Policy, settings, schedules and connections; policysplit.h the split
// site.h         Site and its address ranges; logentry.h the system-log entry
// task.h         task kinds, records and interfaces; payloads.h the payload records
// values.h       helpers for optional fields
// register.h     registration with the entity store
#pragma once

#include "types/device.h"
#include "types/devicemodel.h"
#include "types/firmware.h"
#include "types/logentry.h"
#include "types/payloads.h"
#include "types/policy.h"
#include "types/policysplit.h"
#include "types/register.h"
#include "types/site.h"
#include "types/task.h"
#include "types/texttype.h"
#include "types/values.h"
