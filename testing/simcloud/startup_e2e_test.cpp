// The start-up of a site with thousands of devices while the cloud never answers: the built
// executable serves its API (and the site's devices) with the cloud's connections still open
// and unanswered, instead of waiting for the cloud or for per-device work first.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/sql/db.h"
#include "eventsource/eventsource.h"
#include "httpclient/client.h"
#include "testing/eventually/eventually.h"
#include "testing/jwt/jwt.h"
#include "testing/netns/isolated.h"
#include "testing/simcloud/e2e.h"
#include "testing/simcloud/seed.h"
#include "types/device.h"
#include "types/register.h"

namespace simcloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

static auto* const kIsolatedStartup = netns::IsolateTestProcess();

constexpr const char* kOrg = "3c9e1a7b-5d2f-4e8a-b6c4-0f1e2d3c4b5a";
constexpr const char* kSite = "6a4b2c8d-1e3f-4a5b-9c7d-8e0f1a2b3c4d";

// A cloud that takes connections and never answers: every exchange with it waits for its
// client's time-out. Holds what it accepted until it goes.
class SilentCloud {
 public:
  SilentCloud() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 256);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        timeval tv{.tv_sec = 0, .tv_usec = 100000};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd_, &set);
        if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held_.push_back(c);
          accepted_.fetch_add(1);
        }
      }
    });
  }
  ~SilentCloud() {
    acceptor_ = std::jthread();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string URL() const { return fmt::format("https://127.0.0.1:{}", port_); }
  std::size_t Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;  // the acceptor's only
  std::atomic<std::size_t> accepted_{0};
  std::jthread acceptor_;
};

json Ask(const SimCloud& cloud, int port, const std::string& query) {
  http::client::Options o;
  o.verify_peer = false;
  o.timeout = 10s;
  http::client::Client client(o);
  http::client::Request r;
  r.method = "POST";
  r.url = fmt::format("https://127.0.0.1:{}/query", port);
  r.header.Set("X-Tarn-User-Permission", testjwt::Mint("RS256", cloud.OrgCA().key_pem,
                                                       {{"iss", "JWTSigner"},
                                                        {"organizationId", cloud.OrgID()},
                                                        {"operations", {"qiv_admin"}},
                                                        {"sub", "user-startup"}}));
  r.header.Set("Content-Type", "application/json");
  r.body = json{{"query", query}}.dump();
  auto res = client.Do(r);
  if (!res || res->status_code != 200) return nullptr;
  return json::parse(res->body, nullptr, false);
}

TEST(StartupEndToEnd, ManySiteDevicesAndASilentCloudDoNotHoldBackTheAPI) {
  if (!kIsolatedStartup->ok()) SC_SKIP_MISSING() << kIsolatedStartup->why();
  constexpr std::size_t kDevices = 2000;
  ProvisionedSite site;
  site.SetUp(kOrg, kSite);
  if (HasFatalFailure()) return;
  auto& dir = site.dir;
  {
    auto cfg = json::parse(testing_support::ReadWholeFile(dir / "rivizezozud.json"));
    cfg["MaxNbrOfSiteDevices"] = kDevices + 10;
    std::ofstream(dir / "rivizezozud.json") << cfg.dump();
  }
  // Site devices without a model: the catalogue asks the cloud about every one of them.
  WriteStore(dir.path(), [&](auto& tx) {
    for (std::size_t i = 0; i < kDevices; ++i) {
      types::Device d;
      d.DeviceID = fmt::format("B8A44F{:06X}", i);
      d.IP = "127.0.0.1";
      d.HTTPPort = 1;  // nothing listens: every inspection fails at once
      d.PresentationURL = "http://127.0.0.1:1/";
      d.IsPartOfSite = true;
      d.NetworkStatus = types::NetworkStatus::kReachable;
      d.HardwareID = "7A1";
      d.FirmwareVersion = "11.1.0";
      tx.MustPut(d);
    }
  });
  if (HasFatalFailure()) return;
  SilentCloud cloud;
  const int port = APIPort(dir.path());
  auto p = StartExecutable(dir, site.out, cloud.URL(), {{"TARN_SC_STOP_TIMEOUT", "3s"}});
  // The API serves the site and all its devices. The cloud has answered nothing by then: each
  // of its exchanges waits far longer than this test does.
  json answer;
  ASSERT_TRUE(testing_support::Eventually(
      [&] {
        answer = Ask(
            *site.cloud, port,
            "{ site { id } devices(input: {take: 1, selectionPartOfSite: {}}) { totalCount } }");
        return answer.is_object() && answer.contains("data") && answer["data"].is_object();
      },
      60s))
      << LogNote(dir / "sitectrl.log");
  EXPECT_EQ(answer["data"]["site"]["id"], kSite);
  EXPECT_EQ(answer["data"]["devices"]["totalCount"], kDevices);
  // The start-up's cloud work is under way and unanswered, and the API still serves.
  EXPECT_TRUE(testing_support::Eventually([&] { return cloud.Accepted() > 0; }));
  json again = Ask(*site.cloud, port, "{ site { id } }");
  ASSERT_TRUE(again.is_object() && again.contains("data")) << again.dump();
  EXPECT_EQ(again["data"]["site"]["id"], kSite);
  // A stop while that work waits ends within the stop's deadline and a second, cleanly.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Stop(4s), "") << LogNote(dir / "sitectrl.log");
  std::printf("stopped in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
}

}  // namespace
}  // namespace simcloud
