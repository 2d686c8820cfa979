/*
 * Checks a hard reset against simulated devices: first its effect on accounts, then the errors for
 * refused credentials, an unexpected status and a lost connection. The second device is needed
 * because the first no longer accepts the credentials after its reset.
 */
#include "pkg/zemra/factorydefault/factorydefault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/simdevice/simdevice.h"

namespace factorydefault {
namespace {

TEST(FactoryDefaultTest, ResetsTheDeviceAndReportsFailures) {
  auto dev = std::move(*simdevice::SimDevice::Start());
  Handler h(std::make_shared<cgi::Handler>(
      std::make_shared<httpnet::StaticAuthenticationObserver>(false)));
  auto device = zemra::NewDevice(dev->URL(), "root", "pass");
  // A second account shows that the reset removes more than the root password.
  dev->SetUser("svc", "x", {"admin"});
  ASSERT_TRUE(h.HardFactoryDefault(device));
  EXPECT_EQ(dev->FactoryDefaultCount(), 1);
  EXPECT_FALSE(dev->HasRootPassword());
  EXPECT_FALSE(dev->Password("svc"));
  EXPECT_EQ(dev->RequestsTo("/tarn-cgi/hardfactorydefault.cgi").at(0).headers.at("tarn-orig-sw"),
            "true");

  // The device is now in its factory state and refuses the credentials.
  auto unauth = h.HardFactoryDefault(device);
  ASSERT_FALSE(unauth);
  EXPECT_EQ(unauth.error().Message(), "incorrect status code 401");

  auto dev2 = std::move(*simdevice::SimDevice::Start());
  auto device2 = zemra::NewDevice(dev2->URL(), "root", "pass");
  // HTTP counts 204 as success, but the handler accepts 200 alone.
  dev2->Refuse("/tarn-cgi/hardfactorydefault.cgi", 204, "");
  auto no_content = h.HardFactoryDefault(device2);
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error().Message(), "incorrect status code 204");

  // The canned 204 is still set; the dropped connection has to win over it.
  dev2->Drop("/tarn-cgi/hardfactorydefault.cgi", 1);
  auto gone = h.HardFactoryDefault(device2);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Message(),
              ::testing::StartsWith("failed to send request: status 0, Get \""));
  ASSERT_NE(gone.error().Cause(), nullptr);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(*gone.error().Cause()));
  // Neither the refused nor the dropped request may have reset the device.
  EXPECT_EQ(dev2->FactoryDefaultCount(), 0);
}

}  // namespace
}  // namespace factorydefault
