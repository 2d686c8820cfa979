// The real neighbours behind the handler's interfaces.
#include "deviceaccount/deviceaccount.h"
#include "devices/handler.h"

namespace deviceaccount {

namespace {

// Forwards each call unchanged to the device inventory, so the handler depends on the small
// interface and a test can put something else in its place. It shares ownership, which keeps the
// inventory alive as long as the adapter.
class inventoryDevices : public devicesHandler {
 public:
  explicit inventoryDevices(std::shared_ptr<devices::Handler> d) : d_(std::move(d)) {}
  errors::Result<bool> CheckDeviceCredentials(std::stop_token ctx, const types::Device& device,
                                              const std::string& username,
                                              const std::string& password) override {
    return d_->CheckDeviceCredentials(ctx, device, username, password);
  }
  std::vector<std::string> GetAllSiteDeviceIDs() override { return d_->GetAllSiteDeviceIDs(); }
  std::optional<types::Device> GetDevice(const std::string& id) override {
    return d_->GetDevice(id);
  }

 private:
  std::shared_ptr<devices::Handler> d_;
};

// Does the same for the device user API. The pointer is to a const handler, so only const methods
// can be called through it, Update included.
class deviceUsers : public usersHandler {
 public:
  explicit deviceUsers(std::shared_ptr<const users::Handler> u) : u_(std::move(u)) {}
  errors::Result<bool> DoesDeviceHaveUser(std::stop_token ctx, const std::string& username,
                                          const zemra::Device& device) override {
    return u_->DoesDeviceHaveUser(ctx, username, device);
  }
  errors::Status Update(std::stop_token ctx, const zemra::Device& device,
                        const std::string& username, const std::string& password) override {
    return u_->Update(ctx, device, username, password);
  }

 private:
  std::shared_ptr<const users::Handler> u_;
};

}  // namespace

// Needs no adapter, because policyHandler is just another name for policy::Engine.
std::shared_ptr<policyHandler> NewPolicyHandler(policy::Handler& engine) {
  return policy::EngineOf(engine);
}
// The inventory must not be null: the adapter's methods call through it without a check.
std::shared_ptr<devicesHandler> NewDevicesHandler(std::shared_ptr<devices::Handler> inventory) {
  return std::make_shared<inventoryDevices>(std::move(inventory));
}
// The users pointer must not be null either, for the same reason.
std::shared_ptr<usersHandler> NewUsersHandler(std::shared_ptr<const users::Handler> users) {
  return std::make_shared<deviceUsers>(std::move(users));
}

}  // namespace deviceaccount
