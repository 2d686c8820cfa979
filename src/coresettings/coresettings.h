// The core device settings: the settings handlers that keep a device's basic services and
// access settings as a policy asks (eight yes/no parameters, audio, the video hosting mode,
// the HTTP authentication policy and the root password), registered with the policy engine
// one per setting kind.
//
//   auto core = std::make_shared<coresettings::Handler>(coresettings::Dependencies{
//       .events = store, .cgiParamHandler = cgi, .policies = engine, .users = users,
//       .devices = inventory});
//   core->RegisterHandlers(*engine);   // before the engine's Start
//
// Device parameters are read and written through cgiHandler, which reads the device record
// afresh for every request and asks only site devices that are reachable and have working
// credentials. Parameter reads and writes of the yes/no, audio and video hosting handlers are
// retried (retryer: up to 11 attempts, a pause after each failed one).
//
// Thread safety: no mutable state; every call may run on any thread, many at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "devices/handler_fwd.h"
#include "eventsource/eventsource.h"
#include "pkg/zemra/param/param.h"
#include "pkg/zemra/users/users.h"
#include "policy/handler.h"
#include "policy/settings_handler.h"

namespace coresettings {

// The wait between retried attempts; false when the stop came first. utils::Sleep by default.
using Sleeper = std::function<bool(std::stop_token, std::chrono::nanoseconds)>;

// Reads and writes one device parameter on a site device.
class cgiHandler {
 public:
  // ctx carries every parameter request (the start-up gives one that is never cancelled).
  cgiHandler(std::shared_ptr<const param::Handler> params,
             std::shared_ptr<devices::Handler> devices, std::stop_token ctx = {});

  struct Parameter {
    std::string value;
    bool present = false;  // false: the device lacks the parameter
  };
  // "unknown device %s", "device access is not OK, ..." or the device's error unchanged.
  errors::Result<Parameter> GetParameter(const std::string& device_id,
                                         const std::string& name) const;
  errors::Status SetParameter(const std::string& device_id, const std::string& name,
                              const std::string& value) const;

  std::stop_token Context() const { return ctx_; }

 private:
  errors::Result<zemra::Device> getZemraDevice(const std::string& device_id) const;

  std::shared_ptr<const param::Handler> paramsHandler_;
  // Not owned: the inventory owns the engine that holds these handlers.
  std::weak_ptr<devices::Handler> devices_;
  std::stop_token ctx_;
};

struct Dependencies {
  eventsource::Handler* events = nullptr;
  std::shared_ptr<const cgiHandler> cgiParamHandler;
  policy::Handler* policies = nullptr;
  std::shared_ptr<const users::Handler> users;
  std::weak_ptr<devices::Handler> devices;  // not owned, as in cgiHandler
};

struct Settings {
  // The devices' factory-default root password (the inventory tries it on new devices): a
  // root password equal to it leaves the device marked as having its default password.
  std::string factoryDefaultPassword = "vrmq";
  // Models without a video hosting service: their video hosting check always matches.
  std::vector<std::string> videoHostingExemptModels = {"TARN D2110-VE Security Radar",
                                                       "TARN C1410 Network Mini Speaker"};
  std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
  Sleeper sleep;  // empty: utils::Sleep
};

// Owned by a shared_ptr: the handlers it registers keep it alive.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(Dependencies deps, Settings settings = {});

  // Registers the twelve core setting kinds with the engine, in table order.
  void RegisterHandlers(policy::Handler& engine);
  // The twelve handlers with their templates, as RegisterHandlers registers them.
  std::vector<std::pair<std::shared_ptr<policy::SettingsHandler>, types::TarnSettings>>
  MakeHandlers();

  // Runs call until it succeeds, at most count + 1 times, pausing after every failed
  // attempt; the last error.
  errors::Status retryer(const std::function<errors::Status()>& call, int count,
                         std::chrono::nanoseconds pause, const std::string& device_id) const;
  errors::Result<cgiHandler::Parameter> GetParameterRetried(const std::string& device_id,
                                                            const std::string& name) const;
  errors::Status SetParameterRetried(const std::string& device_id, const std::string& name,
                                     const std::string& value) const;

  const Dependencies& Deps() const { return deps_; }
  const Settings& Config() const { return settings_; }

 private:
  Dependencies deps_;
  Settings settings_;
};

// The failure statuses of the core handlers: an unreachable device (a device error with
// status 0) is "not available" with no text, anything else a failure with the error's text.
policy::CheckResult CheckFailure(const errors::Error& err);
policy::AdjustResult AdjustFailure(const errors::Error& err);

}  // namespace coresettings
