/*
 * Reads the stored on-site devices in one transaction, rolled back after the scan because nothing
 * is written, and opens a separate realtime stream for later changes. An error ends the listing
 * without a partial result.
 */
#include "devicemodel/sitedevices.h"

namespace devicemodel {

errors::Result<std::vector<types::Device>> StoreSiteDevices::List() {
  auto tx = store_.Begin(false);
  if (!tx) return errors::Fail(tx.error());
  auto it = tx->IterateWhere<types::Device>(-1, -1, "", "", "IsPartOfSite");
  if (!it) return errors::Fail(it.error());
  std::vector<types::Device> out;
  while (true) {
    auto step = it->NextValue();
    if (!step.more) break;
    if (step.err) return errors::Fail(*step.err);
    out.push_back(std::move(*step.value));
  }
  (void)it->Close();
  (void)tx->Rollback();
  return out;
}

eventsource::Stream<eventsource::Event> StoreSiteDevices::Observe() {
  return store_.ObserveRealtime<types::Device>();
}

}  // namespace devicemodel
