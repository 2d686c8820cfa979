#include "testing/runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/needs/needs.h"
#include "testing/tempdir/tempdir.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A shell that says "ready" once it ignores SIGINT, or once it has its default SIGINT.
std::unique_ptr<Process> Shell(const TempDir& dir, bool ignores_sigint) {
  const std::string script = std::string(ignores_sigint ? "trap '' INT; " : "") +
                             "echo ready; while :; do sleep 0.05; done";
  auto p = std::make_unique<Process>(
      "/bin/sh", Process::Options{.args = {"-c", script}, .output_dir = dir.path()});
  EXPECT_TRUE(WaitForText(p->StdoutPath(), "ready", 30s));
  return p;
}

TEST(ProcessStop, AStopThatGoesWrongComesWithTheThreadStacks) {
  {
    TempDir dir;
    auto p = Shell(dir, /*ignores_sigint=*/false);
    // Killed by the signal: a wrong outcome, but it ended before any stack was taken.
    const std::string out = p->Stop(30s);
    EXPECT_EQ(out, "exit code 130 after the stop request");
  }
  if (std::system("command -v eu-stack >/dev/null 2>&1") != 0) SC_SKIP_MISSING() << "no eu-stack";
  TempDir dir;
  auto p = Shell(dir, /*ignores_sigint=*/true);
  const std::string out = p->Stop(1s);
  EXPECT_THAT(out, HasSubstr("still running 1000 ms after the stop request"));
  EXPECT_THAT(out, HasSubstr("thread stacks 800 ms after the request:\nPID "));
}

}  // namespace
}  // namespace testing_support
