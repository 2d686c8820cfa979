// Shared by the tests of the packages built on cgi: a simulated device, the handler under test
// over a cgi handler that answers digest challenges only, and the device as root sees it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "pkg/httpnet/observer.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/zemra.h"
#include "testing/simdevice/simdevice.h"

namespace cgi {

template <class H>
struct SimDeviceFixture {
  std::unique_ptr<simdevice::SimDevice> dev;
  H h;
  zemra::Device device;
};

// make_handler builds the handler under test from the cgi handler.
template <class MakeHandler>
auto StartSimDevice(MakeHandler make_handler, simdevice::Options o = {})
    -> SimDeviceFixture<std::invoke_result_t<MakeHandler, std::shared_ptr<Handler>>> {
  auto d = simdevice::SimDevice::Start(o);
  EXPECT_TRUE(d) << d.error().Message();
  auto cgi =
      std::make_shared<Handler>(std::make_shared<httpnet::StaticAuthenticationObserver>(false));
  auto device = zemra::NewDevice((*d)->URL(), "root", "pass");
  return {std::move(*d), make_handler(cgi), device};
}

}  // namespace cgi
