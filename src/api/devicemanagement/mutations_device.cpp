// The device mutations: adding devices to the site (directly or as local tasks), removing
// and refreshing them, their credentials, name and restart.
#include <fmt/format.h>

#include <boost/uuid/uuid_io.hpp>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/mutation_resolver.h"
#include "base/log/log.h"
#include "devices/handler.h"
#include "graphql/record.h"
#include "pkg/validators/validators.h"
#include "types/payloads.h"

namespace devicemanagement {
namespace {

using args::Member;
using args::Texts;
using graphql::Json;

// The selection of the add, remove and inventory mutations: restrict as given (only the
// length is checked; an unknown ID matches no device), else the filter.
struct Selection {
  // Set whenever restrict was given, even when its list is empty, so callers must test the
  // optional and not the list's size. A successful SelectDevices fills exactly one of the two
  // fields, which is why callers dereference filter without a check once ids is unset.
  std::optional<std::vector<std::string>> ids;
  std::optional<devices::Filter> filter;
};

// Restrict wins over filter: for a selection with restrict ["A"] and a filter, the result is ids =
// ["A"] and the filter isn't even parsed. The caller supplies tooLong so that the error names its
// own operation.
errors::Result<Selection> SelectDevices(const Json* selection, std::string_view tooLong) {
  Selection out;
  if (selection) {
    if (const Json* restrict = Member(*selection, "restrict")) {
      auto ids = Texts(restrict);
      if (AnyTooLong(ids)) return errors::Fail(std::string(tooLong));
      // Moved into the optional, so an empty restrict list stays a valid choice of no devices and
      // doesn't fall through to the filter.
      out.ids = std::move(ids);
      return out;
    }
    if (const Json* filter = Member(*selection, "filter")) {
      auto f = buildFilter(*filter);
      // The filter builder's own error goes back unchanged; tooLong applies to the restrict list
      // alone.
      if (!f) return tl::unexpected(f.error());
      out.filter = std::move(*f);
      return out;
    }
  }
  // Reached when there is no selection at all, or when it has neither member. Failing here keeps a
  // missing selection from being taken as "all devices".
  return errors::Fail("no device ids or filter supplied");
}

// The devices to add: as given, or the reachable devices outside the site that match.
errors::Result<std::vector<std::string>> ToAdd(devices::Handler& inventory, Selection sel) {
  // Explicit IDs are returned without consulting the inventory, so unknown ones are left to
  // whatever receives the list. Moving out is fine because sel is this function's own copy.
  if (sel.ids) return std::move(*sel.ids);
  return inventory.GetDeviceIDByFilter(*sel.filter, false);
}

// Stores the whole list in one call and answers with the group ID of the first stored task. The
// caller gets that single ID for the whole batch, so this relies on the tasks of one AddLocalTasks
// call sharing a group.
errors::Result<std::string> StoreTasks(sql::TaskService& tasks,
                                       const std::vector<types::LocalTask>& list) {
  auto stored = tasks.AddLocalTasks(list);
  if (!stored)
    return errors::Fail(errors::Error::WithText(
        stored.error(), fmt::format("failed to create local tasks, {}", stored.error().Message())));
  // Must come before front(), which is undefined on an empty vector. It also turns a call that
  // stored nothing into an error instead of an answer without a usable group ID.
  if (stored->empty()) return errors::Fail("failed to create at least one local tasks");
  return boost::uuids::to_string(stored->front()->GroupID);
}

}  // namespace

// Adds the devices before answering, unlike the V2 mutation, which queues tasks. The payload is
// empty, so the device IDs travel beside it in the Answer.
errors::Result<Answer> mutationResolver::resolveAddDevicesToSite(const graphql::ResolveParams& p,
                                                                 const std::string& user) const {
  auto sel = SelectDevices(Member(InputOf(p), "selection"), "non valid device IDs to add to site");
  if (!sel) return tl::unexpected(sel.error());
  auto ids = ToAdd(*r_->devicesHandler, std::move(*sel));
  if (!ids) return tl::unexpected(ids.error());
  if (auto st = r_->devicesHandler->AddDevicesToSiteByDeviceIDs(*ids, user); !st)
    return errors::Fail(errors::Error::WithText(
        st.error(), fmt::format("failed to add devices to site, {}", st.error().Message())));
  // The list is moved only here, after AddDevicesToSiteByDeviceIDs has read it.
  return Answer{EmptyPayload(), std::move(*ids)};
}

// Turns the selection into one stored task per device and answers with their group ID; the adding
// itself isn't done in this call. An Answer here means that the tasks were stored, not that the
// devices have joined the site.
errors::Result<Answer> mutationResolver::resolveAddDevicesToSiteV2(const graphql::ResolveParams& p,
                                                                   const std::string& user) const {
  const Json& in = InputOf(p);
  types::AddDeviceV2TaskPayload payload{
      .UserID = user,
      .Username = TextOf(in, "username"),
      .Password = TextOf(in, "password"),
      .FactoryDefaultPassword = TextOf(in, "factoryDefaultPassword")};
  // Credentials are validated before the selection is resolved, so a bad payload fails without an
  // inventory lookup or a stored task.
  if (auto st = payload.Validate(); !st) return tl::unexpected(st.error());
  auto sel = SelectDevices(Member(in, "selection"), "non valid device IDs to add to site");
  if (!sel) return tl::unexpected(sel.error());
  auto ids = ToAdd(*r_->devicesHandler, std::move(*sel));
  if (!ids) return tl::unexpected(ids.error());
  std::vector<types::LocalTask> tasks;
  // The payload is copied into each task, so three selected devices give three tasks with the same
  // user and credentials, differing in the device ID.
  for (const auto& id : *ids) tasks.push_back({id, payload});
  auto group = StoreTasks(*m_->tasks, tasks);
  if (!group) return tl::unexpected(group.error());
  return Answer{graphql::Value(Json{{"groupId", *group}}), std::move(*ids)};
}

// Takes devices by serial number and address instead of by selection, with credentials and ports
// set per device. The tasks are stored after the loop, so the request is all or nothing: if the
// second of three entries has an invalid IP, the first isn't stored either.
errors::Result<graphql::Value> mutationResolver::resolveDiscoverAndAddDevices(
    const graphql::ResolveParams& p, const std::string& user) const {
  std::vector<types::LocalTask> tasks;
  if (const Json* list = Member(InputOf(p), "listOfDevices")) {
    for (const auto& d : *list) {
      types::DiscoverAddDeviceTaskPayload payload;
      payload.SerialNumber = TextOf(d, "serialNumber");
      payload.IP = TextOf(d, "ip");
      payload.UserID = user;
      payload.Username = TextOf(d, "username");
      payload.Password = TextOf(d, "password");
      // The ports and the name stay unset when left out, which keeps "not given" apart from a real
      // value; the port checks below therefore run only on ports that were sent.
      if (const Json* v = Member(d, "httpPort")) payload.HTTPPort = v->get<std::int64_t>();
      if (const Json* v = Member(d, "httpsPort")) payload.HTTPSPort = v->get<std::int64_t>();
      if (const Json* v = Member(d, "niceName")) payload.NiceName = v->get<std::string>();
      // Checks run in the order serial number, IP, HTTP port, HTTPS port, and the first failure
      // ends the request, so an entry with several bad values reports just one.
      if (!validators::IsValidSerial(payload.SerialNumber))
        return errors::Failf("the serial number '{}' is invalid", payload.SerialNumber);
      if (!validators::IsValidIP(payload.IP))
        return errors::Failf("the IP number '{}' is invalid", payload.IP);
      if (payload.HTTPPort && !validators::IsValidPort(*payload.HTTPPort))
        return errors::Failf("the HTTP port number '{}' is invalid", *payload.HTTPPort);
      if (payload.HTTPSPort && !validators::IsValidPort(*payload.HTTPSPort))
        return errors::Failf("the HTTPS port number '{}' is invalid", *payload.HTTPSPort);
      // A braced list is evaluated left to right, so the serial number has to stay ahead of the
      // moved payload it is read from.
      tasks.push_back({payload.SerialNumber, std::move(payload)});
    }
  }
  // A missing list also arrives here, as an empty vector; if the store then returns no tasks,
  // StoreTasks answers with its error.
  auto group = StoreTasks(*m_->tasks, tasks);
  if (!group) return tl::unexpected(group.error());
  return graphql::Value(Json{{"groupId", *group}});
}

// The two branches report differently: explicit IDs are echoed as requested, while a filter yields
// the list the handler returned for the devices it removed.
errors::Result<Answer> mutationResolver::resolveRemoveDevicesFromSite(
    const graphql::ResolveParams& p) const {
  auto sel = SelectDevices(Member(InputOf(p), "selection"), "non valid remove device IDs");
  if (!sel) return tl::unexpected(sel.error());
  if (sel->ids) {
    if (auto st = r_->devicesHandler->RemoveDevicesFromSiteByDeviceIDs(*sel->ids); !st)
      return tl::unexpected(st.error());
    return Answer{EmptyPayload(), *sel->ids};
  }
  auto removed = r_->devicesHandler->RemoveDevicesFromSiteByFilter(*sel->filter);
  if (!removed) return tl::unexpected(removed.error());
  return Answer{EmptyPayload(), std::move(*removed)};
}

// Refreshing yields no status here, so the length check is the one error this resolver raises
// itself.
errors::Result<graphql::Value> mutationResolver::refreshDevices(
    const graphql::ResolveParams& p) const {
  auto ids = Texts(Member(InputOf(p), "deviceIds"));
  if (AnyTooLong(ids)) return errors::Fail("non valid refresh device IDs");
  r_->devicesHandler->RefreshDevices(ids);
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::RefreshAllDevices(
    const graphql::ResolveParams&) const {
  r_->devicesHandler->RefreshAllDevices();  // asks for a discovery first
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::resolveAddDevicesPassword(
    const graphql::ResolveParams& p) const {
  const std::string name = TextOf(InputOf(p), "name"), password = TextOf(InputOf(p), "password");
  // The limit, kMaxMutationInputBytes, is 4096 bytes and not characters: 2000 characters of three
  // bytes each make 6000 bytes and are too long.
  if (TooLong(name) || TooLong(password)) return errors::Fail("non valid device password input");
  if (auto st = r_->devicesHandler->TrySetCredentialsOnAllDevices(name, password); !st)
    return tl::unexpected(st.error());
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::resolveSetDevicePassword(
    const graphql::ResolveParams& p) const {
  const std::string id = TextOf(InputOf(p), "id"), name = TextOf(InputOf(p), "name"),
                    password = TextOf(InputOf(p), "password");
  if (TooLong(id) || TooLong(name) || TooLong(password))
    return errors::Fail("non set device password inputs");
  if (auto st = r_->devicesHandler->TrySetCredentialsOnDevice({}, id, name, password); !st)
    return tl::unexpected(st.error());
  // Constant, because a failure has already returned as an error; clients never see changed as
  // false.
  return graphql::Value(Json{{"changed", true}});
}

errors::Result<graphql::Value> mutationResolver::resolveSetDeviceRootPassword(
    const graphql::ResolveParams& p) const {
  const std::string id = TextOf(InputOf(p), "id"), password = TextOf(InputOf(p), "password");
  if (TooLong(id) || TooLong(password)) return errors::Fail("non valid device root password input");
  // The device's refusal is the caller's answer: the password is not in force.
  if (auto st = r_->devicesHandler->SetDeviceRootPassword({}, id, password); !st)
    return tl::unexpected(st.error());
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::resolveSetDeviceRootPasswordOnAll(
    const graphql::ResolveParams& p) const {
  const std::string password = TextOf(InputOf(p), "password");
  if (TooLong(password)) return errors::Fail("non valid root password for all devices");
  if (auto st = r_->devicesHandler->SetDeviceRootPasswordOnAll({}, password); !st)
    return tl::unexpected(st.error());
  return EmptyPayload();
}

// Builds a partial device holding just the ID and the fields that were sent. An omitted name or
// comment stays unset, so it differs from one sent as empty text.
errors::Result<graphql::Value> mutationResolver::resolveUpdateDevice(
    const graphql::ResolveParams& p) const {
  const Json& in = InputOf(p);
  types::Device partial;
  partial.DeviceID = TextOf(in, "id");
  if (const Json* v = Member(in, "name")) partial.Name = v->get<std::string>();
  if (const Json* v = Member(in, "comment")) partial.Comment = v->get<std::string>();
  if (TooLong(partial.DeviceID) || (partial.Name && TooLong(*partial.Name)) ||
      (partial.Comment && TooLong(*partial.Comment)))
    return errors::Fail("non valid device update input");
  // Refused before UpdateDevice runs, so a query asking for connection fields changes nothing.
  if (hasDeviceConnectionFields(p.info)) return tl::unexpected(ErrDeviceConnectionsInQuery);
  auto updated = r_->devicesHandler->UpdateDevice(partial);
  if (!updated) return tl::unexpected(updated.error());
  // Policies are worked out for the device UpdateDevice returned, not for partial, which lacks
  // whatever the caller didn't send.
  auto applied = policiesForDevice(*r_->policyHandler->SharedAllPolicies(), {*updated});
  auto device =
      Resolver(*sources_).newGQLDeviceInterface(true, applied[updated->DeviceID], *updated);
  return graphql::RecordValue(device);
}

errors::Result<graphql::Value> mutationResolver::resolveRestartDevice(
    const graphql::ResolveParams& p) const {
  const std::string id = TextOf(InputOf(p), "id");
  if (TooLong(id)) return errors::Fail("non valid ID for restart device");
  if (auto st = r_->devicesHandler->RestartDevice(id); !st) return tl::unexpected(st.error());
  return EmptyPayload();
}

}  // namespace devicemanagement

namespace devicemanagement {

// Two identifiers are in play: deviceSerial finds the device in the inventory, while deviceID is
// stored as the remote access ID.
errors::Result<graphql::Value> mutationResolver::resolveEnableDeviceRemoteAccess(
    const graphql::ResolveParams& p) const {
  if (!m_->remoteAccessDeviceHandler) return errors::Fail("remote access is not available");
  const Json& in = InputOf(p);
  const std::string serial = TextOf(in, "deviceSerial");
  auto device = r_->devicesHandler->GetDevice(serial);
  if (!device) return errors::Failf("device serial {} not found", serial);
  types::DeviceRemoteAccessPermissions perms;
  // Permissions add up and unknown names are ignored: ["AUDIO", "VIDEO"] sets those two and leaves
  // HTTPTunneling at its default.
  for (const auto& v : Texts(Member(in, "accessPermissions"))) {
    if (v == "AUDIO") perms.Audio = true;
    if (v == "VIDEO") perms.Video = true;
    if (v == "HTTP_TUNNELING") perms.HTTPTunneling = true;
  }
  types::DeviceRemoteAccessStatusAndConfig config;
  config.RemoteAccessID = TextOf(in, "deviceID");
  config.Status = types::RemoteAccessStatus::kEnabledOffline;
  config.AccessPermissions = perms;
  const Json* autoupdate = Member(in, "autoupdateDulo");
  // Leaving the member out means true; automatic updates are off only when the caller sends false.
  config.AutoupdateDulo = autoupdate ? autoupdate->get<bool>() : true;
  // The installation waits for the device; the caller is answered at once.
  m_->remoteAccessDeviceHandler->StartInstallAndProvision(config, *device);
  return EmptyPayload();
}

// RemoveDevicePolicy takes the device record, not the serial number, so a device that the
// inventory can't find is refused.
errors::Result<graphql::Value> mutationResolver::resolveDisableDeviceRemoteAccess(
    const graphql::ResolveParams& p) const {
  if (!m_->remoteAccessDeviceHandler) return errors::Fail("remote access is not available");
  const std::string serial = TextOf(InputOf(p), "deviceSerial");
  auto device = r_->devicesHandler->GetDevice(serial);
  if (!device) return errors::Failf("device serial {} not found", serial);
  m_->remoteAccessDeviceHandler->RemoveDevicePolicy(*device);
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::resolveGenerateSystemReport(
    const graphql::ResolveParams& p) const {
  if (!m_->reports) return errors::Fail("reports are not available");
  const Json* max = Member(InputOf(p), "maxFileSize");
  // The explicit optional type is needed because a plain integer and nullopt have no common type
  // for the conditional. Without maxFileSize the generator receives nullopt, not zero.
  auto report = m_->reports->GenerateFromAPI(
      TextOf(InputOf(p), "text"),
      max ? std::optional<std::int64_t>(max->get<std::int64_t>()) : std::nullopt);
  if (!report) return tl::unexpected(report.error());
  return graphql::Value(Json{{"base64", *report}});
}

// The selection is checked before the reports handle, so a bad selection is reported even where
// reports are unavailable.
errors::Result<graphql::Value> mutationResolver::resolveGenerateDeviceInventory(
    const graphql::ResolveParams& p) const {
  auto sel = SelectDevices(Member(InputOf(p), "selection"), "non valid device inventory IDs");
  if (!sel) return tl::unexpected(sel.error());
  if (!m_->reports) return errors::Fail("reports are not available");
  // Dereferencing filter relies on SelectDevices having set it whenever ids is unset.
  auto csv = sel->ids ? m_->reports->GenerateDeviceInventoryCSVByDeviceIDs(*sel->ids)
                      : m_->reports->GenerateDeviceInventoryCSVByFilter(*sel->filter);
  if (!csv) return tl::unexpected(csv.error());
  return graphql::Value(Json{{"base64CSV", *csv}});
}

}  // namespace devicemanagement
