/*
 * Runs the profiling endpoint inside the test process and checks when it is switched on, what it
 * serves and how it gives up on a port it cannot bind. Serve blocks its caller, so the serving
 * test gives it a thread and a stop token, while the taken-port test calls it directly and relies
 * on it returning. The restart callback is replaced in both, so no test restarts the process.
 */
#include "program/profilingendpoint/profilingendpoint.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "httpclient/client.h"
#include "testing/logcapture/logcapture.h"

namespace profilingendpoint {
namespace {

using ::testing::HasSubstr;

// The variable is changed between calls in one process, so Enabled() has to read the environment
// anew on each call.
TEST(ProfilingEndpoint, OnlyTheTextTrueInAnyCaseSwitchesItOn) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"true", true}, {"TRUE", true}, {"True", true},
               {"1", false},   {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    ::setenv("SC_PROFILING", c.value, 1);
    EXPECT_EQ(Enabled(), c.on) << c.value;
  }
  ::unsetenv("SC_PROFILING");
  EXPECT_FALSE(Enabled());
}

TEST(ProfilingEndpoint, ServesThePagesUntilStopped) {
  testing_support::LogCapture log;
  // Carries the port from the serving thread to the test: with port 0 the kernel picks a free one,
  // known only once listening is called.
  std::promise<std::uint16_t> bound;
  std::jthread serving([&](std::stop_token st) {
    Serve(st, {.host = "127.0.0.1",
               .port = 0,
               .restart = [](auto, auto) { ADD_FAILURE() << "restarted"; },
               .listening = [&](std::uint16_t p) { bound.set_value(p); }});
  });
  const auto port = bound.get_future().get();
  http::client::Client client(http::client::Options{.timeout = std::chrono::seconds(20)});
  http::client::Request r;
  r.url = fmt::format("http://127.0.0.1:{}/debug/pprof/cmdline", port);
  auto got = client.Do(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status_code, 200);
  EXPECT_THAT(got->body, HasSubstr("profilingendpoint_test"));
  // The message names the configured port, here 0, and not the one that was bound.
  EXPECT_TRUE(log.Contains(logger::LogLevel::kInfo,
                           "SC_PROFILING=true, exposing pprof interface on port 0"));
  serving.request_stop();
  serving.join();
}

TEST(ProfilingEndpoint, ATakenPortRestartsTheProcessAfter300s) {
  // Occupies a port of the kernel's choosing, as sin_port is 0 in the bind; getsockname then tells
  // which one Serve must fail on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  testing_support::LogCapture log;
  std::optional<std::chrono::nanoseconds> waited;
  Serve({}, {.host = "127.0.0.1",
             .port = port,
             .restart = [&](std::chrono::nanoseconds d, std::stop_token) { waited = d; }});
  ::close(fd);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, std::chrono::seconds(300));
  auto errors = log.Messages(logger::LogLevel::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::StartsWith(fmt::format(
                             "Could not bind pprof port {}, sleep and restart, err: ", port)));
  EXPECT_TRUE(
      log.Contains(logger::LogLevel::kInfo,
                   fmt::format("SC_PROFILING=true, exposing pprof interface on port {}", port)));
}

}  // namespace
}  // namespace profilingendpoint
