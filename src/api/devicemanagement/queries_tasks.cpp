// The task queries: deployments under way on the site's devices (from the device records),
// and the per-status summary of one group of stored local tasks.
#include <fmt/format.h>

#include <algorithm>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/resolver.h"
#include "api/devicemanagement/scalars/scalars.h"
#include "devices/handler.h"

namespace devicemanagement {
namespace {

using args::Member;
using graphql::Json;

// Common shape for firmware and application tasks, so both kinds can be sorted and paged as one
// list. The type and status strings are sent to the client unchanged, and sorting compares those
// same strings.
struct TaskRow {
  std::string deviceID, address, type, status;
  // Set for application tasks only; firmware tasks leave it unset and ToJson writes null.
  std::optional<std::string> name;
  std::string from, to;
  timeutil::Time changed;
};

Json ToJson(const TaskRow& t) {
  return {{"device", {{"deviceId", t.deviceID}, {"address", t.address}}},
          {"type", t.type},
          {"status", t.status},
          {"name", t.name ? Json(*t.name) : Json()},
          {"from", t.from},
          {"to", t.to},
          {"statusChangedTime", scalars::TimeText(t.changed)}};
}

// A status without its own case becomes UNSUPPORTED, so an unexpected stored value still gives an
// answer instead of failing the query.
const char* TaskGroupStatusName(types::TaskStatus s) {
  switch (s) {
    case types::TaskStatus::kDispatched:
      return "DISPATCHED";
    case types::TaskStatus::kDone:
      return "DONE";
    case types::TaskStatus::kFailed:
      return "FAILED";
    case types::TaskStatus::kCanceled:
      return "CANCELED";
    default:
      return "UNSUPPORTED";
  }
}

// Gives at most one row per device, in the order of the device list. Devices without a firmware
// deployment, or with one that has no state, are skipped.
std::vector<TaskRow> firmwareTasks(const std::optional<std::string>& status,
                                   const std::vector<types::DeviceWithModel>& devices) {
  std::vector<TaskRow> out;
  for (const auto& d : devices) {
    if (!d.FirmwareDeploy || !d.FirmwareDeploy->State) continue;
    const auto& fd = *d.FirmwareDeploy;
    std::string st;
    // Several stored states fold into two: kPending becomes PENDING, and another state that the
    // device counts as ongoing becomes ONGOING. For example WAIT_FOR_ONLINE is reported as
    // ONGOING, while COMPLETED gives no row.
    if (*fd.State == types::FirmwareDeployState::kPending)
      st = "PENDING";
    else if (d.HasOngoingFirmwareDeploy())
      st = "ONGOING";
    else
      continue;
    // The filter is compared with the folded status, not the stored state, so it has to come after
    // the mapping.
    if (status && *status != st) continue;
    // Whatever is neither a rollback nor a downgrade is reported as an upgrade.
    const char* type = fd.Type == types::FirmwareDeploymentType::kRollback    ? "FIRMWARE_ROLLBACK"
                       : fd.Type == types::FirmwareDeploymentType::kDowngrade ? "FIRMWARE_DOWNGRADE"
                                                                              : "FIRMWARE_UPGRADE";
    // Absent address and versions become empty strings, and an absent change time becomes a
    // default Time.
    out.push_back({d.DeviceID, d.IP.value_or(""), type, st, std::nullopt,
                   fd.FromVersion.value_or(""), fd.ToVersion.value_or(""),
                   fd.StateChanged.value_or(timeutil::Time())});
  }
  return out;
}

// Can give several rows per device, one for each deployment that is ongoing or pending. Here the
// stored state is used as the status without mapping.
std::vector<TaskRow> applicationTasks(const std::optional<std::string>& status,
                                      const std::vector<types::DeviceWithModel>& devices) {
  std::vector<TaskRow> out;
  for (const auto& d : devices) {
    if (!d.ApplicationDeploys) continue;
    for (const auto& a : *d.ApplicationDeploys) {
      if (a.State != types::ApplicationDeploymentState::kOngoing &&
          a.State != types::ApplicationDeploymentState::kPending)
        continue;
      if (status && *status != a.State) continue;
      // A missing or empty previous version means that the application was not there before, so
      // the task counts as an install.
      const bool upgrade = a.FromVersion && !a.FromVersion->empty();
      out.push_back({d.DeviceID, d.IP.value_or(""),
                     upgrade ? "APPLICATION_UPGRADE" : "APPLICATION_INSTALL", a.State, a.Name,
                     a.FromVersion.value_or(""), a.ToVersion, a.StateChanged});
    }
  }
  return out;
}

}  // namespace

// Validates the input, builds firmware rows followed by application rows, then sorts and cuts out
// the page. Both row builders work on the same device list, so they see the same state.
errors::Result<graphql::Value> queryResolver::resolveTasks(const graphql::ResolveParams& p) const {
  const Json& in = p.args["input"];
  std::optional<std::int64_t> skip, take;
  if (const Json* v = Member(in, "skip")) skip = v->get<std::int64_t>();
  if (const Json* v = Member(in, "take")) take = v->get<std::int64_t>();
  // Negative values must be refused before the casts to std::size_t below, which would turn -1
  // into a huge number. With both negative, the error is about skip.
  if (skip && *skip < 0) return tl::unexpected(errors::Error("skip cannot be a negative number"));
  if (take && *take < 0) return tl::unexpected(errors::Error("take cannot be a negative number"));
  std::optional<std::string> status;
  if (const Json* v = Member(in, "status")) status = v->get<std::string>();

  const auto devices = r_->devicesHandler->AllDevicesPartOfSite();
  std::vector<TaskRow> tasks = firmwareTasks(status, devices);
  for (auto& t : applicationTasks(status, devices)) tasks.push_back(std::move(t));

  // Without sortBy the rows keep their build order: firmware by device, then applications by
  // device.
  if (const Json* v = Member(in, "sortBy")) {
    const std::string sort = v->get<std::string>();
    // The value joins a column and a direction, as in TIME_DESC. Anything without the _DESC suffix
    // sorts ascending.
    const bool desc = sort.ends_with("_DESC");
    // Descending order swaps the operands instead of negating the result. A negated comparison
    // would return true for equal keys, which std::sort does not allow.
    auto by = [desc](auto key) {
      return [desc, key](const TaskRow& a, const TaskRow& b) {
        return desc ? key(b) < key(a) : key(a) < key(b);
      };
    };
    if (sort.starts_with("TIME"))
      std::sort(tasks.begin(), tasks.end(), by([](const TaskRow& t) { return t.changed; }));
    else if (sort.starts_with("ADDRESS"))
      std::sort(tasks.begin(), tasks.end(),
                by([](const TaskRow& t) -> const std::string& { return t.address; }));
    else if (sort.starts_with("STATUS"))
      std::sort(tasks.begin(), tasks.end(),
                by([](const TaskRow& t) -> const std::string& { return t.status; }));
    else if (sort.starts_with("TYPE"))
      std::sort(tasks.begin(), tasks.end(),
                by([](const TaskRow& t) -> const std::string& { return t.type; }));
  }

  // Taken after the status filter but before paging, so totalCount is independent of skip and
  // take.
  const std::size_t total = tasks.size();
  // A skip beyond the end is clamped to total and gives an empty page.
  std::size_t begin = skip ? std::min<std::size_t>(static_cast<std::size_t>(*skip), total) : 0;
  std::size_t end = total;
  // Comparing take with the rows that remain keeps the addition from passing the end. With 4 rows,
  // skip 2 and take 3, 3 is not below 2, so end stays 4 and two rows are returned; take 1 would
  // set end to 3.
  if (take && static_cast<std::size_t>(*take) < end - begin)
    end = begin + static_cast<std::size_t>(*take);
  Json list = Json::array();
  for (std::size_t i = begin; i < end; ++i) list.push_back(ToJson(tasks[i]));
  return graphql::Value(Json{{"tasks", std::move(list)}, {"totalCount", total}});
}

// Parses the ID, looks the group up through the getGroupSummary callback and reshapes the result,
// giving each failure its own message prefix.
errors::Result<graphql::Value> queryResolver::resolveTaskGroup(
    const graphql::ResolveParams& p) const {
  const std::string text = p.args["input"]["groupID"].get<std::string>();
  types::UUID id;
  // string_generator reports malformed text by throwing, so the exception is turned into an
  // ordinary error result here.
  try {
    id = boost::uuids::string_generator()(text);
  } catch (const std::exception& e) {
    return tl::unexpected(
        errors::Error(fmt::format("failed to transform groupID to an UUID, {}", e.what())));
  }
  // The callback may be unset, and calling an empty std::function would throw.
  if (!r_->getGroupSummary)
    return tl::unexpected(errors::Error("error getting group summary from db, no task service"));
  auto summary = r_->getGroupSummary(id);
  if (!summary)
    return tl::unexpected(errors::Error(
        fmt::format("error getting group summary from db, {}", summary.error().Message())));
  Json statuses = Json::array();
  for (const auto& s : (*summary)->GroupStatuses)
    statuses.push_back({{"status", TaskGroupStatusName(s->Status)},
                        {"size", s->NbrOfTasks},
                        {"entityIds", s->TargetIDs}});
  // The ID is formatted again from the summary, so it comes back in lower case even if the request
  // used upper case. The size is the summary's own count, not a sum over the statuses.
  return graphql::Value(Json{{"id", boost::uuids::to_string((*summary)->GroupID)},
                             {"status", std::move(statuses)},
                             {"size", (*summary)->NbrOfTasks}});
}

// The lambdas share ownership of q, which keeps the resolver alive while the schema can still call
// them.
void RegisterTaskQueries(graphql::Schema& schema, std::shared_ptr<const queryResolver> q) {
  schema.SetResolver("Query", "tasks", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveTasks(p);
                     }));
  schema.SetResolver("Query", "taskGroup", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveTaskGroup(p);
                     }));
}

}  // namespace devicemanagement
