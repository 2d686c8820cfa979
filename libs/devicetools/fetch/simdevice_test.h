// Shared by the tests of the packages built on fetch: a simulated device that lists parameters
// under the names asked for, and a client that signs in to it as root.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "devicetools/fetch/auth.h"
#include "devicetools/fetch/client.h"
#include "testing/simdevice/simdevice.h"

namespace devicetools::fetch {

class SimDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = simdevice::SimDevice::Start();
    ASSERT_TRUE(d) << d.error().Message();
    dev = std::move(*d);
    dev->SetParamNamesAsRequested(true);
    client.BaseURL = dev->URL();
    client.Username = "root";
    client.Password = "pass";
    client.Transport = std::make_shared<AuthTransport>();
  }

  std::unique_ptr<simdevice::SimDevice> dev;
  Client client;
};

}  // namespace devicetools::fetch
