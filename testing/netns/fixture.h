// A test fixture whose tests each run on a private network namespace (see netns.h): loopback
// with multicast and 10.99.0.1 is the only interface. A test is skipped where no namespace can
// be made (no CAP_NET_ADMIN / CAP_SYS_ADMIN).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "testing/netns/netns.h"

namespace netns {

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = ScopedNetns::Enter();
    if (!ns) SC_SKIP_MISSING() << "no private network namespace: " << ns.error().Message();
    ns_ = std::move(*ns);
  }
  void TearDown() override { ns_.reset(); }

 private:
  std::unique_ptr<ScopedNetns> ns_;
};

}  // namespace netns
