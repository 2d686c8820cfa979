// The policy engine as the deployer uses it.
#pragma once

#include <memory>

#include "devicesoftwaredeployer/context/context.h"

namespace policy {
class Handler;
}

namespace devicesoftwaredeployer {

// The engine behind the interface; the engine must outlive the result.
std::shared_ptr<PolicyHandler> NewPolicyHandler(policy::Handler& engine);

}  // namespace devicesoftwaredeployer
