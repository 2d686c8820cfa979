// The deployer's two setting kinds as the policy engine sees them. The checks bring the
// device's desired firmware (once, then at most hourly) and desired applications (when the
// policy asks for applications not asked for before) up to date. The firmware check answers
// whether a deployment is due; its adjust runs the whole deployment in the engine's job.
#pragma once

#include <memory>

#include "eventsource/eventsource.h"
#include "policy/settings_handler.h"

namespace devicesoftwaredeployer {

class Handler;

std::shared_ptr<policy::SettingsHandler> NewFirmwareSettingsHandler(eventsource::Handler& events,
                                                                    std::weak_ptr<Handler> dsd);
std::shared_ptr<policy::SettingsHandler> NewApplicationSettingsHandler(eventsource::Handler& events,
                                                                       std::weak_ptr<Handler> dsd);

}  // namespace devicesoftwaredeployer
