/*
 * Runs the snapshot handler against a simulated device and checks both the returned bytes and the
 * requests the device saw. The steps share one device, so its images, faults and request log carry
 * over from step to step and their order matters.
 */
#include "pkg/zemra/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include "testing/simdevice/simdevice.h"

namespace snapshot {
namespace {

TEST(SnapshotTest, SizedPlainAndRefusals) {
  auto dev = std::move(*simdevice::SimDevice::Start());
  Handler h(std::make_shared<cgi::Handler>(
      std::make_shared<httpnet::StaticAuthenticationObserver>(false)));
  auto device = zemra::NewDevice(dev->URL(), "root", "pass");
  // 200000 filler bytes between the JPEG start and end markers, so a shortened body would not
  // compare equal.
  const std::string big = std::string("\xFF\xD8", 2) + std::string(200000, '\x01') + "\xFF\xD9";
  dev->SetImage("4CIF", big);
  auto img = h.GetBigSnapshot({}, device);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(*img, big);

  // 400 for the size: the plain request's image.
  dev->RemoveImage("4CIF");
  dev->SetImage("", "plain");
  img = h.GetBigSnapshot({}, device);
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(*img, "plain");
  auto seen = dev->RequestsTo("/tarn-cgi/jpg/image.cgi");
  // One request from the first call, then the sized and the plain one from the second.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/tarn-cgi/jpg/image.cgi?resolution=4CIF");
  EXPECT_EQ(seen[2].target, "/tarn-cgi/jpg/image.cgi");

  // 404, 401 and no answer fail at once.
  dev->ClearRequests();
  dev->Refuse("/tarn-cgi/jpg/image.cgi", 404, "");
  auto missing = h.GetBigSnapshot({}, device);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(zemra::IsNoFoundError(missing.error()));
  // A single request shows that 404 led to no plain retry.
  EXPECT_EQ(dev->RequestsTo("/tarn-cgi/jpg/image.cgi").size(), 1u);
  auto unauth = h.GetBigSnapshot({}, zemra::NewDevice(dev->URL(), "root", "x"));
  ASSERT_FALSE(unauth);
  EXPECT_EQ(zemra::StatusCodeOf(unauth.error()), 401);
  dev->ClearFaults();
  dev->Drop("/tarn-cgi/jpg/image.cgi", 1);
  auto gone = h.GetBigSnapshot({}, device);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(zemra::IsHTTPConnectionError(gone.error()));
}

}  // namespace
}  // namespace snapshot
