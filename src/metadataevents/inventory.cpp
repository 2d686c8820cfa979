/*
 * Lets the event handler read the device inventory through the deviceGetter interface, copying the
 * site devices into a vector and passing the change stream through.
 */
#include "base/log/log.h"
#include "devices/handler.h"
#include "metadataevents/metadataevents.h"

namespace metadataevents {

namespace {

class inventoryDevices final : public deviceGetter {
 public:
  explicit inventoryDevices(std::shared_ptr<devices::Handler> h) : h_(std::move(h)) {}
  std::vector<errors::Result<types::Device>> SiteDevices() override {
    std::vector<errors::Result<types::Device>> rows;
    auto it = h_->GetAllSiteDeviceIterator();
    while (it.Next()) rows.push_back(it.Value());
    // Failed rows travel inside the vector, but a failed close belongs to no row and the return
    // type has no place for it.
    if (auto st = it.Close(); !st) logging::Panicf("{}", st.error());
    return rows;
  }
  eventsource::Stream<eventsource::Event> MonitorDeviceChanges() override {
    return h_->MonitorDeviceChanges();
  }

 private:
  std::shared_ptr<devices::Handler> h_;
};

}  // namespace

std::shared_ptr<deviceGetter> DevicesOf(std::shared_ptr<devices::Handler> inventory) {
  return std::make_shared<inventoryDevices>(std::move(inventory));
}

}  // namespace metadataevents
