#include "types/register.h"

#include "types/devicemodel.h"
#include "types/logentry.h"
#include "types/policy.h"
#include "types/policysplit.h"
#include "types/site.h"

namespace types {

void RegisterEntityTypes(eventsource::Handler& store) {
  store.MustAddEntityType<Device>();
  store.MustAddEntityType<Site>();
  store.MustAddEntityType<Policy>();
  store.MustAddEntityType<LogEntry>();
  store.MustAddEntityType<DeviceModel>();
  store.MustAddEntityType<DevicePolicyConnectionSending>();
  store.MustAddEntityType<DeviceModelBySalesUnit>();
  store.SetWriteSplit<Policy>(&SplitPolicy);
}

}  // namespace types
