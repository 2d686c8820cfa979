/*
 * Forwards every call of the Engine interface to one Handler, so that users of the interface need
 * not know the concrete type. The adapter adds no checks, locks or state, so results, errors and
 * blocking are those of the Handler.
 */
#include "policy/engine.h"

#include "policy/handler.h"

namespace policy {
namespace {

class HandlerEngine final : public Engine {
 public:
  explicit HandlerEngine(Handler& e) : e_(e) {}
  errors::Result<std::vector<types::DevicePolicyConnection>> AddDeviceConnections(
      eventsource::Transaction& tx, const std::string& policy_id,
      const std::vector<std::string>& device_ids, bool ignore_is_supported) override {
    return e_.AddDeviceConnections(tx, policy_id, device_ids, ignore_is_supported);
  }
  void CheckPolicies(const std::vector<std::string>& policy_ids,
                     const std::vector<std::string>& device_ids) override {
    e_.CheckPolicies(policy_ids, device_ids);
  }
  void RegisterHandler(std::shared_ptr<SettingsHandler> handler,
                       const types::TarnSettings& tmpl) override {
    // Moved on, so the adapter keeps no share in the settings handler.
    e_.RegisterHandler(std::move(handler), tmpl);
  }
  errors::Status RemoveDeviceConnection(const std::string& policy_id,
                                        const std::vector<std::string>& device_ids) override {
    return e_.RemoveDeviceConnection(policy_id, device_ids);
  }
  void Start() override { e_.Start(); }
  void Stop() override { e_.Stop(); }
  errors::Status Update(const types::Policy& p) override { return e_.Update(p); }

 private:
  // Not owned: destroying the adapter neither stops nor frees the engine.
  Handler& e_;
};

}  // namespace

// Each call makes a new adapter, and several may refer to the same engine.
std::shared_ptr<Engine> EngineOf(Handler& engine) {
  return std::make_shared<HandlerEngine>(engine);
}

}  // namespace policy
