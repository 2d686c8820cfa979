// The mutations' reports over the report generator: the support archive made in the process's
// working directory (the data directory) and the inventory over the live device and policy
// handlers.
#pragma once

#include <memory>

#include "api/devicemanagement/mutations.h"
#include "systemreport/systemreport.h"

namespace devices {
class Handler;
}
namespace policy {
class Handler;
}

namespace devicemanagement {

std::shared_ptr<Reports> NewSystemReports(std::shared_ptr<devices::Handler> devices,
                                          std::shared_ptr<policy::Handler> policies,
                                          systemreport::Options options = {});

}  // namespace devicemanagement
