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
  // Outbound copies of policy connections: stored for the cloud feed, never published.
  store.MustAddEntityType<DevicePolicyConnectionSending>({.unpublished = true});
  store.MustAddEntityType<DeviceModelBySalesUnit>();
  store.SetWriteSplit<Policy>(&SplitPolicy);
}

}  // namespace types
