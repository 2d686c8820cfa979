/*
 * The three public calls fill one protobuf message each and pass it to the Exchange template,
 * which encodes, sends and checks the answer in a fixed order. Enum values are range-checked
 * before Exchange, so a refused value costs no request. GetWaitingTasks then maps the decoded
 * tasks one by one, while the other two calls only need to know that the exchange succeeded.
 * Failures travel back as error values whose texts begin with a bracketed name, and the tests
 * compare many of these texts in full.
 */
#include "tasks/client/client.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/log/log.h"
#include "base/text/text.h"
#include "base/utils/utils.h"
#include "task/create_external_task.pb.h"
#include "task/get_waiting_tasks.pb.h"
#include "task/update_task_status.pb.h"
#include "tasks/client/mapping.h"

namespace client {
namespace {

std::string Text(const types::UUID& id) { return boost::uuids::to_string(id); }

// The generator is kept per thread, so concurrent calls share no generator state and need no lock.
// Boost throws when the system gives no randomness. There is no return after the catch, so this
// relies on Panicf not coming back.
std::string NewCorrelationID() {
  try {
    thread_local boost::uuids::random_generator gen;
    return Text(gen());
  } catch (const std::exception& e) {
    logging::Panicf("could not draw a correlation ID: {}", e.what());
  }
}

// Puts the context before the cause's own text: "[GetWaitingTasks] failed to create request" and
// "no mtlsHTTPClient in publisher" are joined by a comma and a space.
errors::Error WithCause(const errors::Error& cause, std::string context) {
  return errors::Error::WithText(cause, context + ", " + cause.what());
}

// The exchange the three calls share. `statusFirst`: the bad-status text names the status
// before the correlation ID.
template <class Answer, class Query>
errors::Result<Answer> Exchange(CloudClient& c, std::size_t maxAnswerBytes, std::string_view call,
                                const char* method, const char* path, const Query& q,
                                bool statusFirst) {
  // Encoding comes first, before an ID is drawn, so this failure text quotes none.
  std::string body;
  if (!q.SerializeToString(&body)) {
    return errors::Failf("[{}] failed to marshal message, message could not be encoded", call);
  }
  // Drawn once and kept in a local, because the request carries it and the later error texts must
  // quote the same value.
  const std::string cid = NewCorrelationID();
  auto req = c.NewProtoRequest(cid, method, path, std::move(body));
  if (!req)
    return tl::unexpected(
        WithCause(req.error(), fmt::format("[{}] failed to create request", call)));
  auto resp = c.Do(*req, maxAnswerBytes);
  if (!resp) {
    // An over-long reply is told apart from other failures of Do because the request did get an
    // answer; the text therefore speaks of reading rather than of doing the request.
    if (resp.error().Is(http::client::ErrResponseTooLarge)) {
      return tl::unexpected(
          WithCause(resp.error(),
                    fmt::format("[{}] failed to read response from request with correlationID {}",
                                call, text::Quote(cid))));
    }
    return tl::unexpected(WithCause(
        resp.error(),
        fmt::format("[{}] failed to do request with correlationID {}", call, text::Quote(cid))));
  }
  // Only 200 goes on to decoding. Other success codes such as 201 and 204 are errors too, and
  // their body is not looked at.
  if (resp->status_code != 200) {
    if (statusFirst) {
      return errors::Failf("[{}] received bad status code ({}) for request with correlationID {}",
                           call, resp->status_code, text::Quote(cid));
    }
    return errors::Failf("[{}] received bad status code for request with correlationID {}, {}",
                         call, text::Quote(cid), resp->status_code);
  }
  // A body of exactly maxAnswerBytes passes. Do reported no error here, so the text ends with the
  // sentinel's own wording instead of a wrapped cause.
  if (resp->body.size() > maxAnswerBytes) {  // a client that did not honour the cap
    return errors::Failf("[{}] failed to read response from request with correlationID {}, {}",
                         call, text::Quote(cid), http::client::ErrResponseTooLarge.text);
  }
  Answer a;
  if (!a.ParseFromString(resp->body)) {
    return errors::Failf(
        "[{}] failed unmarshal response from request with correlationID {}, proto: cannot parse "
        "invalid wire-format data",
        call, text::Quote(cid));
  }
  // The service can refuse a request inside a 200 answer. An empty body parses as a message with
  // no result set, which is not kError, so it counts as success.
  if (a.result_case() == Answer::kError) {
    return errors::Failf(
        "[{}] server failed to fulfill request with correlationID {} - stated reason {}", call,
        text::Quote(cid), text::Quote(a.error().reason()));
  }
  return a;
}

// Shared by both reporting calls. It works on the widened number, before the cast to the protobuf
// enum: 1 and 5 pass, 0 and 6 are refused.
bool IsWireStatus(std::int64_t s) { return s >= 1 && s <= 5; }

// Checks ID, group and payload in that order and stops at the first failure. The texts quote the
// ID as received, since a parsed one may not exist.
errors::Result<types::CloudTask> MapWaitingTask(const task::GetWaitingTasksResponse::Ok::Task& t) {
  auto id = types::ParseUUID(t.id());
  if (!id) {
    return tl::unexpected(
        WithCause(id.error(), fmt::format("[mapToCloudTaskCreate] failed to parse cloud task ID {}",
                                          text::Quote(t.id()))));
  }
  auto group = types::ParseUUID(t.group_id());
  if (!group) {
    return tl::unexpected(WithCause(
        group.error(),
        fmt::format("[mapToCloudTaskCreate] failed to parse cloud task group {} for task {}",
                    text::Quote(t.group_id()), text::Quote(t.id()))));
  }
  auto payload = MapToCloudTaskCreatePayload(t);
  if (!payload) {
    return tl::unexpected(WithCause(
        payload.error(),
        fmt::format("[mapToCloudTaskCreate] failed to parse cloud task payload for task {}",
                    text::Quote(t.id()))));
  }
  return types::CloudTask{
      .TaskID = *id, .GroupID = *group, .TargetID = t.target_id(), .Payload = *payload};
}

}  // namespace

// The 16 << 20 is 16,777,216 bytes, or 16 MiB. As the constructor's default argument, this runs
// each time a Client is built without an explicit cap.
std::size_t MaxAnswerBytes() {
  return static_cast<std::size_t>(
      utils::MustEnvVarInt("TARN_SC_TASK_SERVICE_MAX_ANSWER_BYTES", 16 << 20, 1));
}

errors::Result<std::vector<types::CloudTask>> Client::GetWaitingTasks(
    const types::UUID& organizationID, const types::UUID& siteID) {
  task::GetWaitingTasksRequest q;
  q.set_organization_id(Text(organizationID));
  q.set_site_id(Text(siteID));
  auto a = Exchange<task::GetWaitingTasksResponse>(*client_, maxAnswerBytes_, "GetWaitingTasks",
                                                   "GET", "/waiting-tasks", q, false);
  if (!a) return tl::unexpected(a.error());
  std::vector<types::CloudTask> out;
  // If the answer set no result, ok() yields the default message, so the loop runs zero times and
  // the caller gets an empty list.
  for (const auto& t : a->ok().tasks()) {
    auto mapped = MapWaitingTask(t);
    // One task that fails to map must not hold back the others, so the error is logged and the
    // loop goes on.
    if (!mapped) {
      logging::Error(mapped.error().what());
      continue;
    }
    out.push_back(std::move(*mapped));
  }
  return out;
}

errors::Status Client::UpdateTaskStatus(const types::UpdateTask& task) {
  const auto status = static_cast<std::int64_t>(task.TaskStatus);
  if (!IsWireStatus(status)) {
    return errors::Fail(
        "[UpdateTaskStatus] failed to map update task, [mapUpdateTask] invalid TaskStatus");
  }
  task::UpdateTaskStatusRequest q;
  q.set_organization_id(Text(task.OrganizationID));
  q.set_site_id(Text(task.SiteID));
  q.set_task_id(Text(task.TaskID));
  // The number is passed through unchanged, so both enums must agree on it: 3 goes out as
  // TASK_STATUS_DONE.
  q.set_task_status(static_cast<task::TaskStatus>(status));
  auto a = Exchange<task::UpdateTaskStatusResponse>(*client_, maxAnswerBytes_, "UpdateTaskStatus",
                                                    "PUT", "/task-status", q, true);
  if (!a) return tl::unexpected(a.error());
  return {};
}

errors::Status Client::PostExternalTask(const types::ExternalTask& task) {
  const auto type = static_cast<std::int64_t>(task.TaskType);
  // The type is tested before the status, so type 4 with status 0 is reported as an invalid
  // TaskType.
  if (type < 1 || type > 3) {
    return errors::Fail(
        "[PostExternalTask] failed to map external task, [mapExternalTask] invalid TaskType");
  }
  const auto status = static_cast<std::int64_t>(task.TaskStatus);
  if (!IsWireStatus(status)) {
    return errors::Fail(
        "[PostExternalTask] failed to map external task, [mapExternalTask] invalid TaskStatus");
  }
  task::CreateExternalTaskRequest q;
  q.set_organization_id(Text(task.OrganizationID));
  q.set_site_id(Text(task.SiteID));
  q.set_group_id(Text(task.GroupID));
  q.set_task_id(Text(task.TaskID));
  q.set_target_id(task.TargetID);
  q.set_task_type(static_cast<task::CreateExternalTaskRequest::TaskType>(type));
  q.set_task_status(static_cast<task::TaskStatus>(status));
  // The timestamp is split into whole seconds and the nanoseconds within that second, for example
  // 1700000000 and 250.
  q.mutable_created_at()->set_seconds(task.CreatedAt.Unix());
  q.mutable_created_at()->set_nanos(task.CreatedAt.Nanosecond());
  auto a = Exchange<task::CreateExternalTaskResponse>(*client_, maxAnswerBytes_, "PostExternalTask",
                                                      "POST", "/external-tasks", q, true);
  if (!a) return tl::unexpected(a.error());
  return {};
}

}  // namespace client
