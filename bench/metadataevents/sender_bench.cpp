// Events through one sender to a metadata-event service that answers each post after 1 s.
//   BM_SlowService/<events>  events per second (items_per_second) for a burst of <events>
//                            queued at once and posted by the sender's 8 workers; the service
//                            refuses an expired site JWT, and the site's tokens here live 5 s
//                            (reused for 1 s), so a backlog that outlasts a token shows as
//                            "expired_refused" (it must stay 0).
// The service is simcloud's over TLS on loopback; the site JWT is PS512 with a 2048-bit key.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "fmt/format.h"
#include "metadataevents/metadata/sender.h"
#include "metadataevents/topics/namespaces.h"
#include "testing/certs/certs.h"
#include "testing/jwt/jwt.h"
#include "testing/simcloud/metadataevents.h"

namespace {

using namespace metadataevents;
using namespace std::chrono_literals;

class NullLogger final : public metadata::CustomLogger {
 public:
  void Debug(const std::string&) override {}
  void Info(const std::string&) override {}
  void Warn(const std::string&) override {}
  void Error(const std::string&) override {}
};

// Site JWTs valid for `life`, one kept for `reuse`, as the site's signer keeps its tokens.
class ShortLivedSigner final : public metadata::Signer {
 public:
  ShortLivedSigner(std::string key, std::chrono::seconds life, std::chrono::seconds reuse)
      : key_(std::move(key)), life_(life), reuse_(reuse) {}
  errors::Result<std::string> GenerateSignedToken(const std::string& site,
                                                  const std::string& org) override {
    std::lock_guard l(mu_);
    const auto now = std::chrono::system_clock::now();
    if (token_.empty() || now - made_ >= reuse_) {
      const auto exp =
          std::chrono::duration_cast<std::chrono::seconds>((now + life_).time_since_epoch())
              .count();
      token_ =
          testjwt::Mint("PS512", key_, {{"exp", exp}}, {{"typ", "JWT"}, {"kid", org + "_" + site}});
      made_ = now;
    }
    return token_;
  }

 private:
  std::string key_;
  std::chrono::seconds life_, reuse_;
  std::mutex mu_;
  std::string token_;
  std::chrono::system_clock::time_point made_;
};

metadata::EventJSON Event() {
  metadata::EventJSON e;
  e.LocalAddress = "192.0.2.10";
  e.UtcTimeStamp = "2026-12-27T10:30:00Z";
  e.Topic = fmt::format("[{}]:Device/Trigger/Relay", topics::kOnvifTopicNamespace);
  e.Source = {{"RelayToken", "0"}};
  e.Data = {{"LogicalState", "active"}};
  return e;
}

void BM_SlowService(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  auto ca = certs::NewCA({.common_name = "site CA"});
  auto site = certs::NewLeaf(*ca, {.subject = {.common_name = "site"}}, certs::KeyType::kRSA2048);
  auto service = simcloud::MetadataEventService::Start(site->cert_pem);
  if (!service) return state.SkipWithError("no service");
  (*service)->SetDelay(1s);
  http::client::Options o;
  o.ca_pem = (*service)->CACertPEM();
  o.connect_timeout = 5s;
  o.keep_alive = true;
  o.max_connections = 32;
  auto doer = std::make_shared<metadata::ClientDoer>(std::make_shared<http::client::Client>(o));
  auto signer = std::make_shared<ShortLivedSigner>(site->key_pem, 5s, 1s);
  double seconds = 0;
  for (auto _ : state) {
    metadata::EventSender sender(std::make_shared<NullLogger>(),
                                 {(*service)->BaseURL(), "org-1", "site_1"}, doer, signer);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < events; ++i) {
      if (!sender.sendMetadataEvent({}, "ACCC8E012345", Event(), "relay"))
        return state.SkipWithError("refused to queue");
    }
    if (!sender.WaitIdle(10min)) return state.SkipWithError("not drained");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  int expired = 0;
  for (const auto& r : (*service)->Refusals()) expired += r == "expired site JWT";
  state.counters["expired_refused"] = expired;
  state.counters["accepted"] = static_cast<double>((*service)->Events().size());
  state.counters["events_per_s"] =
      seconds > 0 ? static_cast<double>((*service)->Events().size()) / seconds : 0;
  state.SetItemsProcessed(static_cast<int64_t>((*service)->Events().size()));
}
BENCHMARK(BM_SlowService)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
