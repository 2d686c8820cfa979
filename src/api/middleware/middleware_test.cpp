#include "api/middleware/middleware.h"

#include <gtest/gtest.h>

#include "pkg/base64/base64.h"

namespace middleware {
namespace {

TEST(PinCode, CredentialsAndDoublingLockout) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  PinCodeOptions o;
  o.first_pause = std::chrono::seconds(10);
  o.clock = [&now] { return now; };
  int passed = 0;
  http::Handler h = NewPinCodeHandler("1234", o)([&passed](http::Request&) {
    ++passed;
    return http::Response{};
  });
  auto call = [&](std::string auth, std::string addr = "10.0.0.1") {
    http::Request r;
    r.remote_address = addr;
    if (!auth.empty()) r.headers.Set("Authorization", "Basic " + base64::Encode(auth));
    return h(r);
  };
  struct Case {
    std::string creds;
    int status;
  } cases[] = {{"root:1234", 200}, {"Root:1234", 401}, {"admin:1234", 401}, {"root:12345", 401}, {"", 401}};
  for (const auto& c : cases) {
    auto res = call(c.creds, "10.0.0.9");
    EXPECT_EQ(res.status, c.status) << c.creds;
    if (c.status == 401) {
      EXPECT_EQ(res.body, "Unauthorized\n");
      EXPECT_FALSE(res.headers.Has("WWW-Authenticate"));
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("root:0000").status, 401);
  EXPECT_EQ(call("root:1234").status, 429);                 // even the right code
  EXPECT_EQ(call("root:1234", "10.0.0.2").status, 200);     // other addresses are not affected
  now += std::chrono::seconds(11);
  EXPECT_EQ(call("root:0000").status, 401);                 // sixth failure: 20 s
  now += std::chrono::seconds(19);
  EXPECT_EQ(call("root:1234").status, 429);
  now += std::chrono::seconds(2);
  EXPECT_EQ(call("root:1234").status, 200);                 // success resets
  EXPECT_EQ(call("root:0000").status, 401);
  EXPECT_EQ(call("root:1234").status, 200);
}

TEST(MaxPostBodySizeAllowed, LimitIsOneMiB) {
  http::Handler h = MaxPostBodySizeAllowed([](http::Request& r) {
    return http::Response::Text(r.ReadBody() ? 200 : 413, "");
  });
  http::Request exact;
  exact.body.assign(1048576, 'x');
  EXPECT_EQ(h(exact).status, 200);
  http::Request over;
  over.body.assign(1048577, 'x');
  EXPECT_EQ(h(over).status, 413);
}

}  // namespace
}  // namespace middleware
