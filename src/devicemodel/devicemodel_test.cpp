#include "devicemodel/devicemodel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "database/sql/bucket.h"
#include "httpclient/client.h"
#include "pkg/batching/timers.h"
#include "testing/eventually/eventually.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simcloud/dsd.h"
#include "types/store_test.h"

namespace devicemodel {
namespace {

using namespace std::chrono_literals;
using simcloud::DSDFunctions;

const char* const kSN = "/get-sn-info-v1";
const char* const kInfo = "/get-device-model-info-v2";
const char* const kSW = "/get-device-sw-info-v1";

// A cloud that holds every request until Release, and counts them.
struct HeldCloud {
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  int asked = 0;

  HTTPClient Client() {
    return [this](const http::client::Request&,
                  const http::client::Sink&) -> errors::Result<http::client::Response> {
      std::unique_lock lk(mu);
      ++asked;
      cv.notify_all();
      cv.wait(lk, [&] { return answer; });
      return errors::Fail("cloud unreachable");
    };
  }
  bool WaitAsked() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return asked > 0; });
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      answer = true;
    }
    cv.notify_all();
  }
};

class CatalogueTest : public types::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto f = DSDFunctions::Start();
    ASSERT_TRUE(f) << f.error().Message();
    cloud_ = std::move(*f);
    cloud_->SetSalesUnit("ACCC8E000001", 101);
    cloud_->SetSalesUnit("ACCC8E000002", 102);
    cloud_->SetSalesUnit("ACCC8E000003", 101);
    cloud_->SetModelInfo(101, {{"productVariantName", "TARN P1234"}, {"productVariantId", 55}});
    cloud_->SetModelInfo(102, {{"productVariantName", "TARN P1234-E"}, {"productVariantId", 56}});
    cloud_->SetModel(
        "P1234", {.final = {{.id = 1, .version = "11.0.0", .url = "https://dl.tarn.com/a.bin"}}});
    devices_ = std::make_unique<StoreSiteDevices>(*store_);
  }
  void TearDown() override {
    handler_.reset();
    cloud_.reset();
  }

  // A handler whose cloud holds every request. batchMax 0: the default.
  Handler& MakeWithHeldCloud(HeldCloud& cloud, int batchMax = 0) {
    Handler::Options o{.db = db_,
                       .dsd_cloud_base_url = "https://127.0.0.1:1",
                       .http_client = cloud.Client(),
                       .track = "stable",
                       .store = store_.get(),
                       .devices = devices_.get(),
                       .site = types::Site{.ID = "site-1"},
                       .settings = CloudSettings{.retry_pause = 1ms},
                       .timers = timers_};
    if (batchMax > 0) o.batch_max_size = batchMax;
    handler_ = std::make_unique<Handler>(std::move(o));
    return *handler_;
  }

  Handler& Make(std::chrono::nanoseconds refresh = 2h) {
    auto http = std::make_shared<http::client::Client>(http::client::Options{.timeout = 20s});
    CloudSettings s;
    s.retry_pause = 1ms;
    handler_ = std::make_unique<Handler>(Handler::Options{
        .db = db_,
        .dsd_cloud_base_url = cloud_->BaseURL(),
        .http_client = [http](const http::client::Request& r,
                              const http::client::Sink& k) { return http->Do(r, k); },
        .track = "stable",
        .store = store_.get(),
        .devices = devices_.get(),
        .site = types::Site{.ID = "site-1"},
        .settings = s,
        .refresh_frequency = refresh,
        .timers = timers_,
        // The refresh runs once at Start; the next one is two hours away.
        .scheduler = &scheduler_});
    return *handler_;
  }

  void PutDevice(const std::string& id, std::optional<std::string> hwid,
                 std::optional<std::string> model, bool on_site,
                 std::optional<std::string> fw = std::nullopt) {
    types::Device d;
    d.DeviceID = id;
    d.IP = "192.0.2.1";
    d.PresentationURL = "http://192.0.2.1/";
    d.HardwareID = std::move(hwid);
    d.ModelName = std::move(model);
    d.IsPartOfSite = on_site;
    d.FirmwareVersion = std::move(fw);
    auto tx = store_->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();
  }
  std::optional<types::Device> GetDevice(const std::string& id) {
    auto tx = store_->MustBegin(false);
    types::Device d;
    if (!tx.TryGet(id, &d)) return std::nullopt;
    return d;
  }
  template <class T>
  std::map<std::string, T> All() {
    auto tx = store_->MustBegin(false);
    return tx.MustValueMap<T>();
  }
  // Puts a marker device off the site (never queued) and waits (bounded) until the observer has
  // handled it, and so every change before it; then lets the batch's 5 s pass.
  bool FlushWhenQueued() {
    static int markers = 0;
    const std::string marker = "ACCC8E00FF" + std::to_string(10 + markers++);
    PutDevice(marker, "P1234.1", "P1234", false);
    if (!testing_support::Eventually([&] { return handler_->LastObserved() == marker; }))
      return false;
    if (timers_->Pending() == 0) return false;
    timers_->Advance(5s);
    return handler_->WaitFlushes(10s);
  }

  std::shared_ptr<batching::ManualTimers> timers_ = std::make_shared<batching::ManualTimers>();
  utils::Scheduler scheduler_{{.threads = 1, .name = "test-refresh"}};
  std::unique_ptr<DSDFunctions> cloud_;
  std::unique_ptr<StoreSiteDevices> devices_;
  std::unique_ptr<Handler> handler_;
};

TEST_F(CatalogueTest, DevicesJoiningTheSiteGetSalesUnitsAndModels) {
  auto& h = Make();
  h.Start();
  // Nothing but this test and the flushes writes devices from here on.
  ASSERT_TRUE(testing_support::Eventually([&] { return h.Refreshes() == 1; }));
  // Two hardware IDs of one model in one flush are both handled; a device off the site or
  // without a model name is not queued.
  PutDevice("ACCC8E000001", "P1234.1", "P1234", true, "10.12.1");
  PutDevice("ACCC8E000002", "P1234.2", "P1234-E", true);
  PutDevice("ACCC8E000003", "P1234.1", "P1234", false);
  PutDevice("ACCC8E000004", "P1234.1", std::nullopt, true);
  ASSERT_TRUE(FlushWhenQueued());

  EXPECT_EQ(GetDevice("ACCC8E000001")->SalesUnitID, 101);
  EXPECT_EQ(GetDevice("ACCC8E000002")->SalesUnitID, 102);
  EXPECT_FALSE(GetDevice("ACCC8E000003")->SalesUnitID);
  auto by_su = All<types::DeviceModelBySalesUnit>();
  ASSERT_EQ(by_su.size(), 2u);
  EXPECT_EQ(by_su.at("101").ModelName.value_or(""), "TARN P1234");
  EXPECT_EQ(by_su.at("102").ProductVariantID.value_or(0), 56);
  auto models = All<types::DeviceModel>();
  ASSERT_EQ(models.size(), 2u);
  for (const char* hwid : {"P1234.1", "P1234.2"}) {
    ASSERT_TRUE(models.at(hwid).Firmware) << hwid;
    ASSERT_EQ(models.at(hwid).Firmware->Final.size(), 1u);
    EXPECT_EQ(models.at(hwid).Firmware->Final[0].Version, "11.0.0");
  }
  auto sn = cloud_->Requests();
  std::vector<std::string> asked;
  for (const auto& r : sn) {
    if (r.path == kSN) asked = r.body["serialNumbers"].get<std::vector<std::string>>();
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"ACCC8E000001", "ACCC8E000002"}));

  // A site device that only changes firmware is not queued again; a new model name is.
  cloud_->ClearRequests();
  PutDevice("ACCC8E000001", "P1234.1", "P1234", true, "11.0.0");
  PutDevice("ACCC8E000004", "P1234.1", "P1234", true);
  ASSERT_TRUE(FlushWhenQueued());
  for (const auto& r : cloud_->Requests()) {
    if (r.path == kSN) {
      EXPECT_EQ(r.body["serialNumbers"], nlohmann::json::array({"ACCC8E000004"}));
    }
  }
  // Sales unit 101 has its record already: no model information is asked in a flush.
  EXPECT_EQ(cloud_->Count(kInfo), 0);
}

TEST_F(CatalogueTest, StrayPairsWriteNothing) {
  // The answer names a serial number nobody asked for and one of a stored device that was not
  // in the flush: neither is written (the first would be a record without its mandatory fields).
  cloud_->AddStrayPair("ACCC8E0000FF", 777);
  cloud_->AddStrayPair("ACCC8E000002", 778);
  PutDevice("ACCC8E000001", "P1234.1", "P1234", true);
  PutDevice("ACCC8E000002", "P1234.2", "P1234", true);
  auto& h = Make();
  testing_support::LogCapture log;
  h.UpdateDeviceModels(
      {{.DeviceID = "ACCC8E000001", .ModelName = "P1234", .Input = {.hardwareID = "P1234.1"}}});
  EXPECT_EQ(GetDevice("ACCC8E000001")->SalesUnitID, 101);
  EXPECT_FALSE(GetDevice("ACCC8E0000FF"));
  EXPECT_FALSE(GetDevice("ACCC8E000002")->SalesUnitID);
  EXPECT_EQ(All<types::DeviceModelBySalesUnit>().count("777"), 0u);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kWarn, "ACCC8E0000FF"));
  // The same answer at a refresh (which asks for every device lacking a sales unit).
  h.Refresh();
  EXPECT_FALSE(GetDevice("ACCC8E0000FF"));
}

TEST_F(CatalogueTest, ObservedChangesAreNotKeptAlive) {
  // A change the observer has passed is freed: nothing of the handler stays at an older
  // position of the change stream (each change holds two device records).
  auto& h = Make();
  h.Start();
  std::weak_ptr<const void> first;
  {
    auto mine = store_->ObserveRealtime<types::Device>();
    PutDevice("ACCC8E000001", "P1234.1", "P1234", false);
    const eventsource::Event* e = mine.WaitNext({});
    ASSERT_NE(e, nullptr);
    first = e->after;
  }
  ASSERT_FALSE(first.expired());  // the handler may not have read it yet
  PutDevice("ACCC8E000002", "P1234.1", "P1234", false);
  ASSERT_TRUE(testing_support::Eventually([&] { return h.LastObserved() == "ACCC8E000002"; }));
  EXPECT_TRUE(first.expired());
}

TEST_F(CatalogueTest, StartQueuesSiteDevicesLackingModelData) {
  PutDevice("ACCC8E000001", "P1234.1", "P1234", true);
  PutDevice("ACCC8E000002", "P1234.2", "P1234-E", true);
  {
    // 1: its model exists but it has no sales unit; 2: nothing.
    auto tx = store_->MustBegin(true);
    types::DeviceModel m;
    m.HardwareID = types::HardwareID("P1234.1");
    tx.MustPut(m);
    tx.MustCommit();
  }
  testing_support::LogCapture log;
  auto& h = Make();
  h.CheckIfDeviceModelsAreMissing();
  EXPECT_TRUE(log.Contains(logger::LogLevel::kInfo,
                           "Detected a Device: \"ACCC8E000001\" which lacks a DeviceModel: "
                           "\"P1234.1\". Creating it now"));
  EXPECT_EQ(timers_->Pending(), 1u);
  timers_->Advance(5s);
  ASSERT_TRUE(h.WaitFlushes(10s));
  EXPECT_EQ(GetDevice("ACCC8E000001")->SalesUnitID, 101);
  EXPECT_EQ(GetDevice("ACCC8E000002")->SalesUnitID, 102);
  EXPECT_EQ(All<types::DeviceModelBySalesUnit>().size(), 2u);

  // Complete now: a second check queues nothing.
  h.CheckIfDeviceModelsAreMissing();
  EXPECT_EQ(timers_->Pending(), 0u);
}

TEST_F(CatalogueTest, RefreshAsksForEverythingAgain) {
  PutDevice("ACCC8E000001", "P1234.1", "P1234", true);
  PutDevice("ACCC8E000002", "P1234.2", "P1234", true);
  auto& h = Make();
  h.UpdateDeviceModels(
      {{.DeviceID = "ACCC8E000001", .ModelName = "P1234", .Input = {.hardwareID = "P1234.1"}}});
  const auto version = All<types::DeviceModel>().at("P1234.1").Version;
  cloud_->ClearRequests();
  cloud_->SetModelInfo(101, {{"productVariantName", "renamed"}});
  h.Refresh();

  auto reqs = cloud_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body["serialNumbers"], nlohmann::json::array({"ACCC8E000002"}));  // lacks one
  EXPECT_EQ(reqs[1].body["salesUnitIds"], nlohmann::json::array({"101", "102"}));
  EXPECT_EQ(reqs[2].body["models"],
            nlohmann::json::parse(fmt::format(R"({{"P1234":{{"{}":[]}}}})", version)));
  EXPECT_EQ(All<types::DeviceModelBySalesUnit>().at("101").ModelName.value_or(""), "renamed");
  EXPECT_EQ(GetDevice("ACCC8E000002")->SalesUnitID, 102);
}

TEST_F(CatalogueTest, AnUnreachableCloudLeavesModelsWithoutFirmware) {
  PutDevice("ACCC8E000001", "P1234.1", "P1234", true);
  cloud_->FailNext(kSN, 503, 5);
  cloud_->FailNext(kSW, 500, 5);
  auto& h = Make();
  testing_support::LogCapture log;
  h.UpdateDeviceModels(
      {{.DeviceID = "ACCC8E000001", .ModelName = "P1234", .Input = {.hardwareID = "P1234.1"}}});
  EXPECT_EQ(cloud_->Count(kSN), 5);
  EXPECT_EQ(cloud_->Count(kInfo), 0);
  EXPECT_EQ(cloud_->Count(kSW), 5);
  auto models = All<types::DeviceModel>();
  ASSERT_EQ(models.count("P1234.1"), 1u);
  EXPECT_FALSE(models.at("P1234.1").Firmware);
  EXPECT_FALSE(GetDevice("ACCC8E000001")->SalesUnitID);
  EXPECT_TRUE(log.Contains(logger::LogLevel::kWarn,
                           "No firmware was found for devicemodel with hwid: \"P1234.1\""));
}

// With more devices lacking a model than one batch holds, the gap check reaches the cloud:
// Start returns all the same while the cloud never answers, and the check still queues them.
TEST_F(CatalogueTest, StartDoesNotWaitForTheGapCheckOnACloudThatNeverAnswers) {
  {
    auto tx = store_->MustBegin(true);
    for (int i = 0; i < 150; ++i) {
      types::Device d;
      d.DeviceID = fmt::format("ACCC8E{:06X}", 0x100 + i);
      d.IP = "192.0.2.1";
      d.PresentationURL = "http://192.0.2.1/";
      d.HardwareID = "P1234.1";
      d.ModelName = "P1234";
      d.IsPartOfSite = true;
      tx.MustPut(d);
    }
    tx.MustCommit();
  }
  HeldCloud cloud;
  MakeWithHeldCloud(cloud);
  auto started = std::async(std::launch::async, [&] { handler_->Start(); });
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "Start waited for the cloud";
  // The first full batch went out from the gap check and is stuck in the cloud.
  ASSERT_TRUE(cloud.WaitAsked());
  cloud.Release();
  handler_->Stop();
}

// A full batch waits on the cloud on the flush worker: the observer goes on with the changes
// meanwhile instead of holding its place in the stream (and every change after it).
TEST_F(CatalogueTest, TheObserverGoesOnWhileAFlushWaitsOnTheCloud) {
  HeldCloud cloud;
  MakeWithHeldCloud(cloud, 1);
  handler_->Start();
  PutDevice("ACCC8E000001", "P1234.1", "P1234", true);  // a batch of one: flushed at once
  ASSERT_TRUE(cloud.WaitAsked());
  PutDevice("ACCC8E000002", "P1234.1", "P1234", false);
  EXPECT_TRUE(
      testing_support::Eventually([&] { return handler_->LastObserved() == "ACCC8E000002"; }));
  cloud.Release();
  handler_->Stop();
}

// The refresh runs at once and then every period as a timer of the scheduler: between runs it
// holds no thread, only its next time; a stop in the wait ends it at once.
TEST_F(CatalogueTest, TheRefreshRepeatsAsATimerUntilStop) {
  {
    auto& h = Make();
    h.Start();
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return h.Refreshes() == 1 && scheduler_.Waiting() == 1; }));
    h.Stop();
    EXPECT_EQ(h.Refreshes(), 1);
  }
  testing_support::LogCapture log;
  auto& h = Make(1ms);
  h.Start();
  ASSERT_TRUE(testing_support::Eventually([&] { return h.Refreshes() >= 3; }));
  h.Stop();
  const auto lines = log.Messages(logger::LogLevel::kInfo);
  const auto count = [&](const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  };
  EXPECT_EQ(count("Refresh of DeviceModels is now done in background routine"), h.Refreshes());
  // A run that the stop met before its refresh logged only its first line.
  const int started =
      count("Starting background routine to refresh DeviceModels firmware/modelinfo in 0.00 hours");
  EXPECT_TRUE(started == h.Refreshes() || started == h.Refreshes() + 1) << started;
}

TEST_F(CatalogueTest, StopEndsTheThreadsAndMakesFlushesNoOps) {
  auto& h = Make();
  h.Start();
  h.Stop();
  PutDevice("ACCC8E000001", "P1234.1", "P1234", true);
  h.UpdateDeviceModels(
      {{.DeviceID = "ACCC8E000001", .ModelName = "P1234", .Input = {.hardwareID = "P1234.1"}}});
  EXPECT_TRUE(All<types::DeviceModel>().empty());
  EXPECT_EQ(timers_->Pending(), 0u);
}

}  // namespace
}  // namespace devicemodel

namespace devicemodel {
namespace {

TEST_F(CatalogueTest, TheFirmwareRequestCarriesTheDeployersTrackedOsSetting) {
  PutDevice("ACCC8E000001", "P1234.1", "P1234", true, "10.12.1");
  auto& h = Make();
  const PendingDeviceModel item{.DeviceID = "ACCC8E000001",
                                .ModelName = "P1234",
                                .Input = {.hardwareID = "P1234.1", .firmwareVersion = "10.12.1"}};
  h.UpdateDeviceModels({item});
  {
    auto tx = db_->MustBegin(true);
    ASSERT_TRUE(tx.SetJSONValue("DSD.UseTrackedTarnOs", true));
    ASSERT_TRUE(tx.Commit());
  }
  h.UpdateDeviceModels({item});
  std::vector<nlohmann::json> sent;
  for (const auto& r : cloud_->Requests()) {
    if (r.path == kSW) sent.push_back(r.body);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["trackedTarnOS"], false);
  EXPECT_EQ(sent[1]["trackedTarnOS"], true);
  EXPECT_EQ(sent[1]["scTrack"], "stable");
  EXPECT_EQ(sent[1]["models"], nlohmann::json::parse(R"({"P1234":{"10.12.1":[]}})"));
}

}  // namespace
}  // namespace devicemodel
