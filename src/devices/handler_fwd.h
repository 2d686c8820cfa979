// The device inventory by name only, for headers that hold or pass a devices::Handler: the
// 300-line handler.h and what it pulls in then reach only the .cpp files that call it.
#pragma once

namespace devices {
class Handler;
}  // namespace devices
