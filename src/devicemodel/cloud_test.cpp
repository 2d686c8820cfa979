/*
 * Checks the cloud client against a simulated cloud that records requests and can be told to fail
 * or pad its answers. Where an exact answer or a transport failure is needed, a small fake HTTP
 * function takes the place of the real client. The tests pin the request bodies and headers, the
 * retry counts, the size caps, the decoding rules and the error texts. The fixture builds the
 * cloud's data before each test, and its Client helper shortens the retry pause.
 */
#include "devicemodel/cloud.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "httpclient/client.h"
#include "testing/logcapture/logcapture.h"
#include "testing/simcloud/dsd.h"

namespace devicemodel {
namespace {

using simcloud::DSDFunctions;

// These must match the paths that CloudClient appends to its base URL, because the simulated cloud
// fails, pads and counts by path.
const char* const kSN = "/get-sn-info-v1";
const char* const kInfo = "/get-device-model-info-v2";
const char* const kSW = "/get-device-sw-info-v1";

// The lambda shares ownership of the client, so the client lives as long as any copy of the
// returned function.
HTTPClient RealClient() {
  auto c = std::make_shared<http::client::Client>(
      http::client::Options{.timeout = std::chrono::seconds(20)});
  return [c](const http::client::Request& r, const http::client::Sink& s) { return c->Do(r, s); };
}

// A client that answers every exchange with the same status and body.
HTTPClient Canned(int status, std::string body, int* calls = nullptr) {
  // The body is copied into the lambda but calls is copied as a pointer, so the counter must
  // outlive the returned function.
  return [=](const http::client::Request&,
             const http::client::Sink& s) -> errors::Result<http::client::Response> {
    // Counts attempts, not calls of CloudClient, which shows whether an answer was retried.
    if (calls) ++*calls;
    http::client::Response r{.status_code = status, .status = std::to_string(status) + " X"};
    // The sink gets the headers first and then the body in one piece, so a small cap has to cut
    // inside a single chunk.
    if (auto h = s.headers(r); !h) return errors::Fail(h.error());
    if (auto d = s.data(body); !d) return errors::Fail(d.error());
    return r;
  };
}

// Holds the simulated cloud, the site and the stop source that the clients use. GoogleTest makes a
// new fixture for each test, so recorded requests and a requested stop don't carry over.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = DSDFunctions::Start();
    // A fatal failure in SetUp keeps the test body from running, so cloud_ is not used when the
    // start failed.
    ASSERT_TRUE(f) << f.error().Message();
    cloud_ = std::move(*f);
    site_.ID = "site-1";
    site_.OrganizationID = "org-1";
    site_.SiteVersion = "1.2.3";
    cloud_->SetSalesUnit("ACCC8E000001", 101);
    // Sales units 101 and 102 link the serial numbers to the model information below: 101 has one
    // replacement, 102 an empty list.
    cloud_->SetSalesUnit("ACCC8E000002", 102);
    cloud_->SetModelInfo(101, {{"productVariantName", "TARN P1234"},
                               {"salesUnitName", "not used"},
                               {"productVariantId", 55},
                               {"endOfLife", "2030-01-01"},
                               {"endOfSupport", "2032-01-01"},
                               {"replacements", {{{"id", 9}, {"name", "TARN P1235"}}}}});
    cloud_->SetModelInfo(
        102, {{"productVariantName", "TARN Q1"}, {"replacements", nlohmann::json::array()}});
    // Firmware 2 has both a track and an LTS name, to show which one wins. The model is registered
    // under its major ID, without the part after the dot.
    cloud_->SetModel(
        "P1234",
        {.final = {{.id = 1,
                    .version = "10.12.1",
                    .track = "active",
                    .url = "https://dl.tarn.com/a.bin"},
                   {.id = 2,
                    .version = "11.0.0",
                    .track = "active",
                    .external_lts_name = "LTS 2024",
                    .url = "https://dl.tarn.com/b.bin",
                    .is_latest = true}},
         .daily = {{"beta", {.id = 3, .version = "12.0.0", .url = "https://dl.tarn.com/c.bin"}}}});
  }

  // The settings are taken by value, so the shortened pause doesn't reach the caller's copy. No
  // host verifier is given, so these clients use the default one. An empty http function selects
  // the real client.
  std::unique_ptr<CloudClient> Client(CloudSettings s = {}, HTTPClient http = nullptr) {
    s.retry_pause = std::chrono::milliseconds(1);
    return std::make_unique<CloudClient>(
        CloudClient::Options{.base_url = cloud_->BaseURL(),
                             .http_client = http ? http : RealClient(),
                             .site = &site_,
                             .track = "stable",
                             .use_tracked_os = [] { return true; },
                             .settings = s,
                             .stop = stop_.get_token()});
  }

  std::unique_ptr<DSDFunctions> cloud_;
  // The clients get a pointer to this, which is why it is a fixture member and not a local of
  // SetUp.
  types::Site site_;
  std::stop_source stop_;
};

// Follows all three calls from input to decoded result, then compares what was sent. The three
// calls share one client.
TEST_F(CloudTest, ThreeCallsSendTheirFormatAndReadTheAnswers) {
  auto c = Client();
  auto su = c->GetSalesUnitIDs({"ACCC8E000001", "ACCC8E000002", "ACCC8E0000FF"});
  ASSERT_TRUE(su) << su.error().Message();
  // The third serial number is not registered and is simply absent from the result; it causes no
  // error.
  EXPECT_EQ(su->SalesUnitIDs,
            (std::map<std::string, std::int64_t>{{"ACCC8E000001", 101}, {"ACCC8E000002", 102}}));

  auto info = c->GetModelInfoV2({"101", "102"});
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_EQ(info->size(), 2u);
  const auto& a = info->at("101");
  EXPECT_EQ(a.SalesUnitID, "101");
  EXPECT_EQ(a.ModelName.value_or(""), "TARN P1234");
  EXPECT_EQ(a.ProductVariantID.value_or(0), 55);
  EXPECT_EQ(a.EndOfLife.value_or(""), "2030-01-01");
  EXPECT_EQ(a.EndOfSupport.value_or(""), "2032-01-01");
  ASSERT_TRUE(a.ModelReplacement);
  EXPECT_EQ(a.ModelReplacement->Status, "OK");
  ASSERT_EQ(a.ModelReplacement->Replacements.size(), 1u);
  EXPECT_EQ(a.ModelReplacement->Replacements[0].ModelName, "TARN P1235");
  EXPECT_EQ(a.ModelReplacement->Replacements[0].ProductID, 9);
  // An empty replacement list reads as "N/A", not as "OK" with no entries.
  EXPECT_EQ(info->at("102").ModelReplacement->Status, "N/A");
  EXPECT_TRUE(info->at("102").ModelReplacement->Replacements.empty());

  // Two hardware IDs of one model: one entry with the later version, both in the result.
  auto fw = c->GetFirmware({{"P1234.1", "10.12.1"}, {"P1234.2", "11.0.0"}, {"Z9", ""}});
  ASSERT_TRUE(fw) << fw.error().Message();
  // Three IDs were asked for and two come back, because the cloud has no model Z9.
  ASSERT_EQ(fw->size(), 2u);
  for (const char* hwid : {"P1234.1", "P1234.2"}) {
    const auto& m = fw->at(hwid);
    ASSERT_EQ(m.Final.size(), 2u) << hwid;
    EXPECT_EQ(m.Final[0].Version, "10.12.1");
    EXPECT_EQ(m.Final[0].Track, "active");
    EXPECT_EQ(m.Final[0].BuildStage, "final");
    EXPECT_EQ(m.Final[1].Track, "LTS 2024");  // externalLtsName wins
    EXPECT_TRUE(m.Final[1].IsLatest);
    EXPECT_EQ(m.Final[1].URLToBin, "https://dl.tarn.com/b.bin");
    EXPECT_EQ(m.Final[1].FirmwareID, 2);
    ASSERT_EQ(m.Daily.count("beta"), 1u);
    EXPECT_EQ(m.Daily.at("beta").BuildStage, "daily");
    EXPECT_EQ(m.Daily.at("beta").Version, "12.0.0");
  }

  auto reqs = cloud_->Requests();
  // Three requests for three calls: each answer was accepted at the first attempt.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers.at("x-tarn-qlx-site-id"), "site-1");
    EXPECT_EQ(r.headers.at("x-tarn-qlx-org-id"), "org-1");
    EXPECT_EQ(r.headers.at("x-tarn-qlx-site-version"), "1.2.3");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(reqs[0].body["key"], "Qh7RzKe2LmVd9XpWs4NfTb6YcJu8GaOi");
  // The model information request carries no key, unlike the other two.
  EXPECT_EQ(reqs[1].body, nlohmann::json::parse(R"({"salesUnitIds":["101","102"]})"));
  // P1234 appears once with 11.0.0, the version of the later input, and Z9 sends its empty version
  // as the member name "".
  EXPECT_EQ(reqs[2].body,
            nlohmann::json::parse(R"({"key":"plum_k8rz2vq","scTrack":"stable","trackedTarnOS":true,
      "models":{"P1234":{"11.0.0":[]},"Z9":{"":[]}}})"));
}

// With five attempts, up to four retryable failures are survived: 503 failing four times succeeds
// on the fifth request. 502 failing five times uses up the attempts and reports the last answer.
// 403 and 400 end after one request.
TEST_F(CloudTest, RetriesServerErrorsNotFoundAndTimeoutsButNotOtherAnswers) {
  struct Case {
    int status;
    int failures;
    int want_requests;
    bool want_ok;
  };
  for (const Case& tc :
       {Case{500, 2, 3, true}, Case{503, 4, 5, true}, Case{404, 1, 2, true}, Case{408, 4, 5, true},
        Case{502, 5, 5, false}, Case{403, 1, 1, false}, Case{400, 1, 1, false}}) {
    SCOPED_TRACE(tc.status);
    // The counts below are per case, so the requests of the case before must be dropped.
    cloud_->ClearRequests();
    cloud_->FailNext(kSN, tc.status, tc.failures);
    auto got = Client()->GetSalesUnitIDs({"ACCC8E000001"});
    EXPECT_EQ(cloud_->Count(kSN), tc.want_requests);
    EXPECT_EQ(got.has_value(), tc.want_ok);
    if (!tc.want_ok) {
      // Only the failing cases reach this. The conditional names just their three statuses, and a
      // new failing case would get "Bad Request" unless it is added.
      EXPECT_EQ(got.error().Message(),
                fmt::format("getSnapiInfo status {} {}: simulated failure {}", tc.status,
                            tc.status == 502   ? "Bad Gateway"
                            : tc.status == 403 ? "Forbidden"
                                               : "Bad Request",
                            tc.status));
    }
  }
  // The same loop serves the other two calls.
  cloud_->ClearRequests();
  // Five failures match the five attempts, so the call fails and none are left over.
  cloud_->FailNext(kInfo, 404, 5);
  auto info = Client()->GetModelInfoV2({"101"});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(),
            "getModelInfoFromCloud status 404 Not Found: simulated failure 404");
  cloud_->FailNext(kSW, 403, 1);
  auto fw = Client()->GetFirmware({{"P1234.1", ""}});
  ASSERT_FALSE(fw);
  EXPECT_EQ(fw.error().Message(), "GetDeviceSwInfo status 403 Forbidden: simulated failure 403");
  EXPECT_EQ(cloud_->Count(kInfo), 5);
  // One request for 403, against five for 404 above: the firmware call follows the same rule on
  // what is final.
  EXPECT_EQ(cloud_->Count(kSW), 1);
}

// An error from the HTTP function, with no answer at all, is retried like a server error and its
// text ends up in the message.
TEST_F(CloudTest, TransportFailuresAreRetriedAndReported) {
  int calls = 0;
  HTTPClient down = [&calls](const http::client::Request&,
                             const http::client::Sink&) -> errors::Result<http::client::Response> {
    ++calls;
    return errors::Fail("Post \"x\": connection refused");
  };
  auto got = Client({}, down)->GetSalesUnitIDs({"A"});
  ASSERT_FALSE(got);
  EXPECT_EQ(calls, 5);
  // The two messages differ by the space after the colon, and both forms are pinned.
  EXPECT_EQ(got.error().Message(), "httpClient.Do error:Post \"x\": connection refused");
  auto info = Client({}, down)->GetModelInfoV2({"1"});
  EXPECT_EQ(info.error().Message(), "httpClient.Do error: Post \"x\": connection refused");
}

// The stop is requested from inside the first attempt, so it is already set when the client would
// pause and try again.
TEST_F(CloudTest, StopEndsTheRetriesAtOnce) {
  int calls = 0;
  HTTPClient down = [&](const http::client::Request&,
                        const http::client::Sink&) -> errors::Result<http::client::Response> {
    ++calls;
    stop_.request_stop();
    return errors::Fail("refused");
  };
  CloudSettings s;
  // Built directly because the Client helper would cut the pause to 1 ms, and a pause that ignored
  // the stop would then go unnoticed. No site is given either, which the constructor accepts.
  auto c = std::make_unique<CloudClient>(CloudClient::Options{
      .base_url = "http://x", .http_client = down, .settings = s, .stop = stop_.get_token()});
  EXPECT_FALSE(c->GetModelInfoV2({"1"}));  // with the 5-s pause this would wait 25 s
  EXPECT_EQ(calls, 1);
}

TEST_F(CloudTest, AnswersAreReadThroughTheirCaps) {
  // A value that ends within the cap decodes although the answer goes on far beyond it.
  cloud_->PadAnswers(kInfo, 8 << 20);
  CloudSettings s;
  // The answer is padded to megabytes, but the JSON value for one sales unit ends well within 4096
  // bytes.
  s.model_info_max_answer_bytes = 4096;
  auto info = Client(s)->GetModelInfoV2({"101"});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->count("101"), 1u);
  // A value cut by its cap fails to decode, for each of the three answers.
  s.model_info_max_answer_bytes = 40;
  // 20 bytes end inside the first serial number: {"salesUnitIds": alone takes 16 when written
  // without spaces.
  s.sn_info_max_answer_bytes = 20;
  s.sw_info_max_answer_bytes = 60;
  info = Client(s)->GetModelInfoV2({"101"});
  ASSERT_FALSE(info);
  // rfind with position 0 can match only at the start, so this tests for the prefix and leaves the
  // JSON library's own wording open.
  EXPECT_EQ(info.error().Message().rfind("json decode error: ", 0), 0u) << info.error().Message();
  auto su = Client(s)->GetSalesUnitIDs({"ACCC8E000001", "ACCC8E000002"});
  ASSERT_FALSE(su);
  auto fw = Client(s)->GetFirmware({{"P1234.1", ""}});
  ASSERT_FALSE(fw);
  EXPECT_EQ(fw.error().Message().rfind("decode DeviceSwInfo: ", 0), 0u) << fw.error().Message();
  // A failure answer's text is capped too.
  int calls = 0;
  // With a cap of 5 the body "0123456789" is reported as "01234"; the status is still read in
  // full.
  s.sn_info_max_answer_bytes = 5;
  su = Client(s, Canned(400, "0123456789", &calls))->GetSalesUnitIDs({"A"});
  EXPECT_EQ(su.error().Message(), "getSnapiInfo status 400 X: 01234");
  EXPECT_EQ(calls, 1);
}

// Uses canned answers to reach shapes that the registered data doesn't produce.
TEST_F(CloudTest, DecodingOfTheAnswers) {
  auto su =
      Client({}, Canned(200, R"({"salesUnitIds":{"A":1},"extra":2})"))->GetSalesUnitIDs({"A"});
  ASSERT_FALSE(su);
  EXPECT_EQ(su.error().Message(), "sales unit answer: unknown member \"extra\"");
  // The member name is right but the value is text, and the conversion to integers fails the call.
  su = Client({}, Canned(200, R"({"salesUnitIds":{"A":"x"}})"))->GetSalesUnitIDs({"A"});
  EXPECT_FALSE(su);

  auto info =
      Client({}, Canned(200, R"({"a":{"id":7,"productVariantName":"M"}})"))->GetModelInfoV2({"7"});
  ASSERT_TRUE(info) << info.error().Message();
  // The entry is found under "7", its id, although the answer names it "a".
  EXPECT_EQ(info->at("7").ModelReplacement->Status, "N/A");  // missing list
  EXPECT_FALSE(Client({}, Canned(200, "[1]"))->GetModelInfoV2({"7"}));

  // Must exist before the firmware call, whose warning it captures.
  testing_support::LogCapture log;
  const std::string fw_answer =
      R"({"models":{"P1":{"firmwares":{"final":["k1","gone","k2"],"daily":{}}}},
      "firmwareMap":{"k1":{"firmwareId":1,"firmwareVersion":"1.0","urlToBin":"https://dl.tarn.com/1"},
                     "k2":{"firmwareId":2,"firmwareVersion":"2.0","urlToBin":"https://dl.tarn.com/2"}}})";
  auto fw = Client({}, Canned(200, fw_answer))->GetFirmware({{"P1.0", "1.0"}});
  ASSERT_TRUE(fw) << fw.error().Message();
  // "gone" has no entry in firmwareMap and is skipped, while k1 and k2 keep their order.
  ASSERT_EQ(fw->at("P1.0").Final.size(), 2u);
  EXPECT_EQ(fw->at("P1.0").Final[1].Version, "2.0");
  EXPECT_TRUE(log.Contains(logger::LogLevel::kWarn,
                           "malformed response key: gone does not exist in Firmware map"));

  std::string foreign = fw_answer;
  // 21 is the length of the replaced URL. Only k2 changes, so the failure below shows that one
  // foreign URL fails the call even though k1 passes.
  foreign.replace(foreign.find("https://dl.tarn.com/2"), 21, "https://evil.example/2");
  fw = Client({}, Canned(200, foreign))->GetFirmware({{"P1.0", "1.0"}});
  ASSERT_FALSE(fw);
  EXPECT_NE(fw.error().Message().find("evil.example"), std::string::npos) << fw.error().Message();

  EXPECT_EQ(Client()->GetFirmware({}).error().Message(), "no hwids given");
  cloud_->ClearRequests();
  // 0xff can't occur in UTF-8, so the request can't be written as JSON. The empty request list
  // below confirms that the call ended before sending.
  auto bad = Client()->GetSalesUnitIDs({"\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("json.Marshal error:[json", 0), 0u)
      << bad.error().Message();
  EXPECT_TRUE(cloud_->Requests().empty());
}

// First shows that the key in the settings is the one sent, then that the environment replaces
// only the values it names.
TEST_F(CloudTest, KeysComeFromTheSettings) {
  CloudSettings s;
  s.sn_info_api_key = "other";
  auto su = Client(s)->GetSalesUnitIDs({"ACCC8E000001"});
  ASSERT_FALSE(su);  // the simulated cloud refuses a wrong key with 403
  EXPECT_EQ(cloud_->Requests().back().body["key"], "other");
  // The refusal is a 403, which is final, so a wrong key costs one request and not five.
  EXPECT_EQ(cloud_->Count(kSN), 1);

  setenv("TARN_SC_SN_INFO_API_KEY", "from-env", 1);
  setenv("TARN_SC_MODEL_INFO_MAX_ANSWER_BYTES", "1234", 1);
  auto env = CloudSettings::FromEnvironment();
  // The environment belongs to the whole process, so the variables are removed right after
  // reading, before a failing check could leave them for later tests.
  unsetenv("TARN_SC_SN_INFO_API_KEY");
  unsetenv("TARN_SC_MODEL_INFO_MAX_ANSWER_BYTES");
  EXPECT_EQ(env.sn_info_api_key, "from-env");
  // Variables that are not set leave the struct's defaults in place, so this and the last check
  // need an environment without them.
  EXPECT_EQ(env.sw_info_api_key, "plum_k8rz2vq");
  EXPECT_EQ(env.model_info_max_answer_bytes, 1234u);
  EXPECT_EQ(env.sw_info_max_answer_bytes, 104'857'600u);
}

}  // namespace
}  // namespace devicemodel
