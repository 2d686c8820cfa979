/*
 * Restarts a simulated device through the handler and checks success, a wrong password and a
 * dropped connection.
 */
#include "pkg/zemra/restart/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/simdevice/simdevice.h"

namespace zemra::restart {
namespace {

TEST(RestartTest, RestartAndFailures) {
  auto dev = std::move(*simdevice::SimDevice::Start());
  Handler h(std::make_shared<cgi::Handler>(
      std::make_shared<httpnet::StaticAuthenticationObserver>(false)));
  auto device = zemra::NewDevice(dev->URL(), "root", "pass");
  ASSERT_TRUE(h.RestartDevice({}, device));
  EXPECT_EQ(dev->RestartCount(), 1);
  // The reply text is not examined, so arbitrary content with status 200 still succeeds.
  dev->Refuse("/tarn-cgi/restart.cgi", 200, "anything at all");
  EXPECT_TRUE(h.RestartDevice({}, device));

  auto unauth = h.RestartDevice({}, zemra::NewDevice(dev->URL(), "root", "x"));
  ASSERT_FALSE(unauth);
  EXPECT_THAT(
      unauth.error().Message(),
      ::testing::StartsWith("could not restart device: status 401 unauthorized, failed to GET: "));
  // A connection lost before any reply is reported as a failure with status 0, even though a
  // restarting device might itself cause one.
  dev->Drop("/tarn-cgi/restart.cgi", 1);
  auto gone = h.RestartDevice({}, device);
  ASSERT_FALSE(gone);
  EXPECT_THAT(
      gone.error().Message(),
      ::testing::StartsWith("could not restart device: status 0, failed to contact " + dev->URL()));
}

}  // namespace
}  // namespace zemra::restart
