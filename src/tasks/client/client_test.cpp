/*
 * Drives the real client against an in-memory request builder that records what it is asked for
 * and plays one prepared answer. The tests cover the messages sent, the exact error texts, the
 * empty answer, values refused before sending, and waiting tasks that do not map. Each test makes
 * its own FakeCloud and shares it with the client, so it can set the answer beforehand and read
 * the recorded requests afterwards. Correlation IDs are random, so expected texts are completed
 * from the recording.
 */
#include "tasks/client/client.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <regex>

#include "task/create_external_task.pb.h"
#include "task/get_waiting_tasks.pb.h"
#include "task/update_task_status.pb.h"
#include "testing/logcapture/logcapture.h"

namespace {

// One recorded call of NewProtoRequest, with the body still encoded so that a test can parse it
// back.
struct Sent {
  std::string cid, method, path, body;
};

// The request builder: records what the client asked for and plays one answer.
class FakeCloud final : public client::CloudClient {
 public:
  // Checks its failures in a fixed order: the transport error wins over the size cap, and the cap
  // over the answer. It reads sent.back(), so NewProtoRequest must have been called before it.
  errors::Result<http::client::Response> Do(const http::client::Request& req,
                                            std::size_t maxBodyBytes) override {
    maxBody = maxBodyBytes;
    EXPECT_EQ(req.url, "https://tms.test" + sent.back().path);
    if (transportError) return errors::Fail(*transportError);
    // Honours the cap as the CloudClient contract demands, so the client's own size check after Do
    // is not the one that fires with this fake. Wrapping keeps the sentinel recognisable to Is and
    // puts the URL text in front of it.
    if (answer.body.size() > maxBodyBytes) {
      return tl::unexpected(
          errors::Error::Wrap(http::client::ErrResponseTooLarge, "Get \"https://tms.test\""));
    }
    return answer;
  }
  errors::Result<http::client::Request> NewProtoRequest(const std::string& cid,
                                                        const std::string& method,
                                                        const std::string& path,
                                                        std::string body) override {
    // Recorded before the refusal below, so even a refused request leaves its correlation ID in
    // the list.
    sent.push_back({cid, method, path, body});
    if (refuseRequest) return errors::Fail("no mtlsHTTPClient in publisher");
    http::client::Request r;
    r.method = method;
    r.url = "https://tms.test" + path;
    r.body = std::move(body);
    return r;
  }

  std::vector<Sent> sent;
  // By default the answer is a 200 with an empty body, which the client takes as success for all
  // three calls.
  http::client::Response answer{.status_code = 200};
  std::optional<std::string> transportError;
  bool refuseRequest = false;
  std::size_t maxBody = 0;
};

// Dereferences the result without a check, so it is meant only for literals that parse.
types::UUID U(const char* s) { return *types::ParseUUID(s); }

const types::UUID kOrg = U("7d0f5e52-3b61-4c55-9a51-6d2b1e0a0f01");
const types::UUID kSite = U("2b4c6a8e-1f3d-4e5b-8c7a-9d0e1f2a3b4c");

// Takes a plain number rather than the enum, so that tests can also build statuses outside the
// accepted range, such as 0 and 6.
types::UpdateTask Update(std::int64_t status) {
  return {.OrganizationID = kOrg,
          .SiteID = kSite,
          .TaskID = U("00000000-0000-4000-8000-000000000001"),
          .TaskStatus = static_cast<types::UpdateTaskStatus>(status)};
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Makes the three calls on one client and then decodes the recorded bodies, so sent[0], sent[1]
// and sent[2] follow the order of the calls.
TEST(TaskClient, RequestsCarryTheirMessageMethodPathAndAFreshCorrelationID) {
  auto cloud = std::make_shared<FakeCloud>();
  client::Client c(cloud, 1000);
  ASSERT_TRUE(c.GetWaitingTasks(kOrg, kSite));
  ASSERT_TRUE(c.UpdateTaskStatus(Update(3)));
  types::ExternalTask ext{.OrganizationID = kOrg,
                          .SiteID = kSite,
                          .GroupID = U("00000000-0000-4000-8000-0000000000aa"),
                          .TaskID = U("00000000-0000-4000-8000-0000000000bb"),
                          .TargetID = "ACCC8E112233",
                          .TaskType = types::ExternalTaskType::kDiscoverAndAddDevice,
                          .TaskStatus = types::ExternalTaskStatus::kFailed,
                          .CreatedAt = timeutil::Time::FromUnix(1700000000, 250)};
  ASSERT_TRUE(c.PostExternalTask(ext));
  ASSERT_EQ(cloud->sent.size(), 3u);
  // The fake keeps only the latest cap, so this shows the constructor's 1000 arriving with the
  // last of the three calls.
  EXPECT_EQ(cloud->maxBody, 1000u);

  task::GetWaitingTasksRequest g;
  ASSERT_TRUE(g.ParseFromString(cloud->sent[0].body));
  EXPECT_EQ(cloud->sent[0].method, "GET");
  EXPECT_EQ(cloud->sent[0].path, "/waiting-tasks");
  EXPECT_EQ(g.organization_id(), "7d0f5e52-3b61-4c55-9a51-6d2b1e0a0f01");
  EXPECT_EQ(g.site_id(), "2b4c6a8e-1f3d-4e5b-8c7a-9d0e1f2a3b4c");

  task::UpdateTaskStatusRequest u;
  ASSERT_TRUE(u.ParseFromString(cloud->sent[1].body));
  EXPECT_EQ(cloud->sent[1].method, "PUT");
  EXPECT_EQ(cloud->sent[1].path, "/task-status");
  EXPECT_EQ(u.task_id(), "00000000-0000-4000-8000-000000000001");
  // The status was given as the number 3, so this pins the mapping between the two enums.
  EXPECT_EQ(u.task_status(), task::TASK_STATUS_DONE);

  task::CreateExternalTaskRequest e;
  ASSERT_TRUE(e.ParseFromString(cloud->sent[2].body));
  EXPECT_EQ(cloud->sent[2].method, "POST");
  EXPECT_EQ(cloud->sent[2].path, "/external-tasks");
  EXPECT_EQ(e.group_id(), "00000000-0000-4000-8000-0000000000aa");
  EXPECT_EQ(e.target_id(), "ACCC8E112233");
  EXPECT_EQ(e.task_type(), task::CreateExternalTaskRequest::TASK_TYPE_DISCOVER_ADD_DEVICE);
  EXPECT_EQ(e.task_status(), task::TASK_STATUS_FAILED);
  // Seconds and nanoseconds must arrive separately, just as they were given to FromUnix.
  EXPECT_EQ(e.created_at().seconds(), 1700000000);
  EXPECT_EQ(e.created_at().nanos(), 250);

  // The pattern for a random UUID in lower case: the third group starts with the version digit 4,
  // the fourth with 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& s : cloud->sent) EXPECT_TRUE(std::regex_match(s.cid, v4)) << s.cid;
  // Two calls on the same client must not reuse an ID.
  EXPECT_NE(cloud->sent[0].cid, cloud->sent[1].cid);
}

TEST(TaskClient, BadAnswersGiveTheirTextWithTheCorrelationID) {
  // The same bytes are played to both calls below, so the error reason must decode alike from the
  // waiting-tasks answer and from the status answer.
  task::UpdateTaskStatusResponse busy;
  busy.mutable_error()->set_reason("busy");
  // Each row describes one failing exchange and the text each of two calls must give for it. The
  // bad-status rows differ between the calls: one puts the number last, the other puts it in
  // brackets before the correlation ID.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> transport;
    bool refuse;
    std::string get;     // GetWaitingTasks text, {} = the correlation ID
    std::string update;  // UpdateTaskStatus text
  } cases[] = {
      {"201",
       201,
       "garbage",
       {},
       false,
       "[GetWaitingTasks] received bad status code for request with correlationID {}, 201",
       "[UpdateTaskStatus] received bad status code (201) for request with correlationID {}"},
      {"204",
       204,
       "",
       {},
       false,
       "[GetWaitingTasks] received bad status code for request with correlationID {}, 204",
       "[UpdateTaskStatus] received bad status code (204) for request with correlationID {}"},
      {"500",
       500,
       "",
       {},
       false,
       "[GetWaitingTasks] received bad status code for request with correlationID {}, 500",
       "[UpdateTaskStatus] received bad status code (500) for request with correlationID {}"},
      {"time-out", 0, "", "Get \"https://tms.test/tms\": timeout", false,
       "[GetWaitingTasks] failed to do request with correlationID {}, Get "
       "\"https://tms.test/tms\": timeout",
       "[UpdateTaskStatus] failed to do request with correlationID {}, Get "
       "\"https://tms.test/tms\": timeout"},
      {"over the cap",
       200,
       std::string(65, 'x'),
       {},
       false,
       "[GetWaitingTasks] failed to read response from request with correlationID {}, Get "
       "\"https://tms.test\": response body too large",
       "[UpdateTaskStatus] failed to read response from request with correlationID {}, Get "
       "\"https://tms.test\": response body too large"},
      {"malformed",
       200,
       "\x0a\x05\x0a",
       {},
       false,
       "[GetWaitingTasks] failed unmarshal response from request with correlationID {}, proto: "
       "cannot parse invalid wire-format data",
       "[UpdateTaskStatus] failed unmarshal response from request with correlationID {}, proto: "
       "cannot parse invalid wire-format data"},
      {"error reason",
       200,
       busy.SerializeAsString(),
       {},
       false,
       "[GetWaitingTasks] server failed to fulfill request with correlationID {} - stated reason "
       "\"busy\"",
       "[UpdateTaskStatus] server failed to fulfill request with correlationID {} - stated reason "
       "\"busy\""},
      {"no request builder",
       0,
       "",
       {},
       true,
       "[GetWaitingTasks] failed to create request, no mtlsHTTPClient in publisher",
       "[UpdateTaskStatus] failed to create request, no mtlsHTTPClient in publisher"},
  };
  for (const auto& c : cases) {
    auto cloud = std::make_shared<FakeCloud>();
    cloud->answer = {.status_code = c.status, .body = c.body};
    // When this is set, the fake returns it before looking at the answer, so the status 0 of the
    // time-out row plays no part.
    cloud->transportError = c.transport;
    cloud->refuseRequest = c.refuse;
    // The cap of 64 is one byte below the 65-byte body of the over-the-cap row, which tests the
    // limit from just above.
    client::Client cl(cloud, 64);
    auto g = cl.GetWaitingTasks(kOrg, kSite);
    ASSERT_FALSE(g) << c.name;
    auto want = c.get;
    // Fills in the ID of the request just made. The row whose request is refused has no
    // placeholder and is compared as it stands. The lookup must come before the next call, which
    // records a new ID.
    if (auto at = want.find("{}"); at != std::string::npos)
      want.replace(at, 2, Quoted(cloud->sent.back().cid));
    EXPECT_EQ(g.error().what(), want) << c.name;
    // Status 4 is within the accepted range, so the call gets past the local check and reaches the
    // exchange.
    auto u = cl.UpdateTaskStatus(Update(4));
    ASSERT_FALSE(u) << c.name;
    want = c.update;
    if (auto at = want.find("{}"); at != std::string::npos)
      want.replace(at, 2, Quoted(cloud->sent.back().cid));
    EXPECT_EQ(u.error().what(), want) << c.name;
  }
}

// Uses the fake's default 200 with no body: no result is set, so the list is empty and the update
// succeeds.
TEST(TaskClient, AnEmptyAnswerIsNoResultAndSucceeds) {
  auto cloud = std::make_shared<FakeCloud>();
  client::Client c(cloud, 64);
  auto g = c.GetWaitingTasks(kOrg, kSite);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->empty());
  EXPECT_TRUE(c.UpdateTaskStatus(Update(2)));
}

TEST(TaskClient, RefusedStatusesAndTypesSendNothing) {
  auto cloud = std::make_shared<FakeCloud>();
  client::Client c(cloud, 64);
  // These are the nearest numbers on either side of the accepted range 1 to 5.
  for (int s : {0, 6}) {
    auto r = c.UpdateTaskStatus(Update(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(),
              "[UpdateTaskStatus] failed to map update task, [mapUpdateTask] invalid TaskStatus");
  }
  // Both values are out of range, and the first expectation shows that the type is reported first.
  // Correcting only the type afterwards lets the second call reach the status check.
  types::ExternalTask bad{.TaskType = static_cast<types::ExternalTaskType>(4),
                          .TaskStatus = static_cast<types::ExternalTaskStatus>(0)};
  auto r = c.PostExternalTask(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "[PostExternalTask] failed to map external task, [mapExternalTask] invalid TaskType");
  bad.TaskType = types::ExternalTaskType::kAddDeviceV2;
  r = c.PostExternalTask(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "[PostExternalTask] failed to map external task, [mapExternalTask] invalid TaskStatus");
  // Checked once at the end, it covers all four refused calls: none of them even asked for a
  // request to be built.
  EXPECT_TRUE(cloud->sent.empty());
}

TEST(TaskClient, AWaitingTaskThatDoesNotMapIsLoggedAndLeftOut) {
  task::GetWaitingTasksResponse a;
  // Touching the mutable payload accessor is enough to select that alternative, even though the
  // message stays empty. Without it the task has no payload set.
  auto add = [&](const char* id, const char* group, bool payload) {
    auto* t = a.mutable_ok()->add_tasks();
    t->set_id(id);
    t->set_group_id(group);
    t->set_target_id("ACCC8E000001");
    if (payload) t->mutable_remove_device_from_site_payload();
  };
  const char* g = "00000000-0000-4000-8000-0000000000aa";
  // Tasks 1, 3 and 6 map, which shows that braces and the form without hyphens are accepted. The
  // others fail in turn on the ID, the empty group and the absent payload; the fifth gets as far
  // as its payload, so its urn:uuid: prefix parses.
  add("00000000-0000-4000-8000-000000000001", g, true);
  add("not-a-uuid", g, true);
  add("{00000000-0000-4000-8000-000000000003}", g, true);
  add("00000000-0000-4000-8000-000000000004", "", true);
  add("urn:uuid:00000000-0000-4000-8000-000000000005", g, false);
  add("00000000000040008000000000000006", g, true);
  auto cloud = std::make_shared<FakeCloud>();
  // Protobuf merges concatenated encodings of a message, so the bytes appended below add a seventh
  // task to the same list.
  cloud->answer.body = a.SerializeAsString();
  // A payload alternative of a newer service (field 13) decodes as none set.
  cloud->answer.body += std::string("\x0a\x50\x0a\x4e\x0a\x24") +
                        "00000000-0000-4000-8000-000000000007" + "\x12\x24" + g +
                        std::string("\x6a\x00", 2);
  // Must exist before the call, because the errors are logged while the answer is being mapped.
  testing_support::LogCapture log;
  client::Client c(cloud, 1 << 20);
  auto got = c.GetWaitingTasks(kOrg, kSite);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  // The tasks left out leave no gaps: positions 0, 1 and 2 hold tasks 1, 3 and 6, in the answer's
  // order.
  EXPECT_EQ(boost::uuids::to_string((*got)[0].TaskID), "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(boost::uuids::to_string((*got)[1].TaskID), "00000000-0000-4000-8000-000000000003");
  EXPECT_EQ(boost::uuids::to_string((*got)[2].TaskID), "00000000-0000-4000-8000-000000000006");
  EXPECT_EQ((*got)[0].Payload.TaskType(), types::TaskType::kRemoveDeviceFromSite);
  // One error is expected for each of the four tasks left out, in the answer's order, quoting the
  // ID exactly as it was received.
  EXPECT_EQ(log.Messages(logger::LogLevel::kError),
            (std::vector<std::string>{
                "[mapToCloudTaskCreate] failed to parse cloud task ID \"not-a-uuid\", invalid UUID "
                "length: 10",
                "[mapToCloudTaskCreate] failed to parse cloud task group \"\" for task "
                "\"00000000-0000-4000-8000-000000000004\", invalid UUID length: 0",
                "[mapToCloudTaskCreate] failed to parse cloud task payload for task "
                "\"urn:uuid:00000000-0000-4000-8000-000000000005\", unknown payload type",
                "[mapToCloudTaskCreate] failed to parse cloud task payload for task "
                "\"00000000-0000-4000-8000-000000000007\", unknown payload type"}));
}

}  // namespace
