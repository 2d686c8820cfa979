// For tests that start the whole program: moves the test process's main thread into a private
// network namespace (loopback only) before the first test, so that the program and every
// thread or child started afterwards never reach the host's interfaces (the program announces
// itself by multicast on every interface it finds). Register it once per test binary:
//
//   static auto* const kIsolated = netns::IsolateTestProcess();
//   TEST(X, Y) { if (!kIsolated->ok()) SC_SKIP_MISSING() << kIsolated->why(); ... }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/netns/netns.h"

namespace netns {

class IsolatedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override { ns_.reset(); }
  bool ok() const { return ns_ != nullptr; }
  const std::string& why() const { return why_; }

 private:
  std::unique_ptr<ScopedNetns> ns_;
  std::string why_ = "not set up";
};

// Registers the environment with GoogleTest and returns it (owned by GoogleTest).
IsolatedEnvironment* IsolateTestProcess();

}  // namespace netns
