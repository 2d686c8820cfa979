// The mutation entries: each runs its resolve function and, once that succeeded, records the
// operation's user events (one call of the user-event handler per batch).
#include "api/devicemanagement/mutations.h"

#include <fmt/format.h>

#include <boost/uuid/string_generator.hpp>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/endpoint.h"
#include "api/devicemanagement/mutation_model.h"
#include "api/devicemanagement/mutation_resolver.h"
#include "api/userauthorization/userauthorization.h"
#include "base/log/log.h"
#include "devices/handler.h"
#include "graphql/record.h"

namespace devicemanagement {

// Defined in mutation_fields.cpp. A change to the signature there has to be repeated here, or the
// program does not link.
void RegisterMutationFields(graphql::Schema& s);

// DeleteSiteIPRange builds its not-found error on this sentinel and adds a text with the ID.
const errors::Sentinel ErrIPRangeNotFound{"ip range not found"};

namespace {

using args::Member;
using args::Texts;
using graphql::Json;
using userevent::Event;

}  // namespace

// The key is present either way: no value gives {"empty": null} and true gives {"empty": true}.
graphql::Value EmptyPayload(std::optional<bool> value) {
  return graphql::Value(Json{{"empty", value ? Json(*value) : Json(nullptr)}});
}

// Returns a reference into p.args, or to one static null value, so the result must not outlive p.
// An input sent as null comes back as null too, and callers need no separate test.
const Json& InputOf(const graphql::ResolveParams& p) {
  static const Json kNull;
  auto it = p.args.find("input");
  return it == p.args.end() ? kNull : *it;
}

// A member that is present but not text makes get throw, so this expects input already coerced to
// the schema.
std::string TextOf(const Json& in, const char* name) {
  const Json* v = Member(in, name);
  return v ? v->get<std::string>() : "";
}

// Measures bytes, not characters, so text with multi-byte characters reaches the limit sooner. A
// text of exactly kMaxMutationInputBytes still passes.
bool TooLong(std::string_view s) { return s.size() > kMaxMutationInputBytes; }
// Checks each text on its own; neither the number of entries nor their total size is limited here,
// and an empty list passes.
bool AnyTooLong(const std::vector<std::string>& list) {
  for (const auto& s : list)
    if (TooLong(s)) return true;
  return false;
}

// Accepts 32 characters without dashes, 36 with dashes, or 38 with braces around the dashed form,
// each with an optional urn:uuid: prefix. With the prefix, a text of 45 characters is cut by 9 to
// 36 and goes on to the parser. A braced form without dashes has 34 characters and is refused.
bool IsUUIDText(std::string_view s) {
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  const bool braces = s.size() == 38 && s.front() == '{' && s.back() == '}';
  if (!(s.size() == 32 || s.size() == 36 || braces)) return false;
  try {
    // Called only for its exception on malformed text; the parsed value is dropped.
    boost::uuids::string_generator()(std::string(s));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The pointer form of any_cast gives null instead of throwing when the context holds another type
// or nothing, as with the empty std::any a test may pass.
std::string UserIDOf(const std::any& context) {
  if (const auto* ctx = std::any_cast<userauthorization::Context>(&context))
    return userauthorization::UserIDFromContext(*ctx).value_or("");
  return "";
}

// Gives the same result as UserIDOf and only adds the warning; a missing user does not stop the
// mutation.
std::string getUserIDFromContext(const std::any& context) {
  std::string id = UserIDOf(context);
  if (id.empty()) logging::Warnf("getUserIDFromContext: no user id in context");
  return id;
}

// Reads the site and writes back its shortened range list within one transaction. Once Begin has
// succeeded, each return path either commits or rolls back; a new early return has to do the same.
errors::Status DeleteSiteIPRange(eventsource::Handler& store, const std::string& site_id,
                                 const std::string& id) {
  auto tx = store.Begin(true);
  if (!tx)
    return errors::Fail(errors::Error::Wrap(tx.error(), "could not remove ip range from site"));
  types::Site site;
  if (auto got = tx->Get(site_id, &site); !got) {
    tx->MustRollback();
    return errors::Fail(errors::Error::Wrap(got.error(), "could not remove ip range from site"));
  }
  // Works on a copy of the list. A site without one counts as having no ranges and so ends in the
  // not-found branch.
  auto ranges = site.IPRanges.value_or(std::vector<types::IPRanges>{});
  auto it = std::find_if(ranges.begin(), ranges.end(), [&](const auto& r) { return r.ID == id; });
  // Unlike the store failures, this error is not wrapped, so it keeps its own message and
  // sentinel.
  if (it == ranges.end()) {
    tx->MustRollback();
    return errors::Fail(
        errors::Error::Of(ErrIPRangeNotFound, fmt::format("ip range \"{}\" not found", id)));
  }
  ranges.erase(it);
  // Put receives a site with only the ID and the new list set. Removing the last range leaves a
  // present but empty list, which differs from an unset IPRanges.
  types::Site partial;
  partial.ID = site_id;
  partial.IPRanges = std::move(ranges);
  errors::Status st = tx->Put(partial);
  // Commit runs only after a successful Put; a failure of either ends in the same rollback and
  // message.
  if (st) st = tx->Commit();
  if (!st) {
    tx->MustRollback();
    return errors::Fail(errors::Error::Wrap(st.error(), "could not remove ip range from site"));
  }
  return errors::Ok();
}

// r is copied into r_ rather than moved, because NewRecordSources still needs it afterwards.
mutationResolver::mutationResolver(std::shared_ptr<const ResolverRoot> r,
                                   std::shared_ptr<const MutationRoot> m)
    : r_(r), m_(std::move(m)), sources_(NewRecordSources(r)) {}

// Returns nothing, so the entries cannot see a store error: the mutation has already succeeded and
// its answer stays as it is.
void mutationResolver::Record(const std::vector<Event>& events) const {
  if (events.empty() || !m_->userEvents) return;
  m_->userEvents->RegisterUserEventsLogError(events);
}

namespace {

using Params = graphql::ResolveParams;
using M = std::shared_ptr<const mutationResolver>;

// An event with that data part.
Event Ev(const std::string& user, std::string_view op, userevent::Data data = {}) {
  return userevent::NewUserEvent(user, op, std::move(data));
}
userevent::Data DeviceData(const std::string& id) {
  userevent::Data d;
  d.Device = userevent::Device{id};
  return d;
}
userevent::Data PolicyData(const std::string& id, const std::string& name = "") {
  userevent::Data d;
  d.Policy = userevent::Policy{id, name};
  return d;
}
const Json& Input(const Params& p) { return InputOf(p); }
std::string Text(const Json& in, const char* name) { return TextOf(in, name); }

// An entry that records one event of the operation on success (data from the input).
void Simple(graphql::Schema& s, const char* field, std::string_view op,
            std::function<errors::Result<graphql::Value>(const Params&)> fn,
            std::function<userevent::Data(const Params&)> data, const M& r) {
  // The lambda outlives this call, so op is copied into a string instead of kept as a view, and
  // the shared pointer r keeps the resolver object alive as long as the schema holds the entry.
  s.SetResolver("Mutation", field,
                Recovering([r, op = std::string(op), fn = std::move(fn), data = std::move(data)](
                               const Params& p) -> errors::Result<graphql::Value> {
                  auto out = fn(p);
                  // A failed operation returns before the recording step and leaves no event.
                  if (!out) return out;
                  // An empty op turns recording off, and an empty data function gives an event
                  // without details. The data is built from the arguments after fn has run, not
                  // from its answer.
                  if (!op.empty())
                    r->Record({Ev(UserIDOf(p.context), op, data ? data(p) : userevent::Data{})});
                  return out;
                }));
}

// An entry that records one event per ID the resolve function hands back.
void PerID(graphql::Schema& s, const char* field, userevent::Constructor make,
           std::function<errors::Result<Answer>(const Params&, const std::string& user)> fn,
           const M& r, bool warnWithoutUser = false) {
  s.SetResolver("Mutation", field,
                Recovering([r, make = std::move(make), fn = std::move(fn),
                            warnWithoutUser](const Params& p) -> errors::Result<graphql::Value> {
                  // Both calls give the same ID; the flag only decides whether a missing one is
                  // logged.
                  const std::string user =
                      warnWithoutUser ? getUserIDFromContext(p.context) : UserIDOf(p.context);
                  auto out = fn(p, user);
                  // The error is wrapped anew because out holds an Answer, while the entry returns
                  // a plain Value.
                  if (!out) return tl::unexpected(out.error());
                  // The events follow the IDs in the answer, not the request, so an answer without
                  // IDs records nothing. The value is moved out only after this.
                  r->Record(userevent::MakeUserEvents(user, out->ids, make));
                  return std::move(out->value);
                }));
}

// Throws without looking at the arguments, so a field bound to it always ends in an error.
graphql::Value Forbidden(const Params&) { throw graphql::FieldError("Forbidden"); }

}  // namespace

// Binds the payload field tables and then the entries. They all share one mutationResolver, which
// is const and holds const roots, so no entry can keep state of its own in it.
void RegisterMutationResolvers(graphql::Schema& s, std::shared_ptr<const ResolverRoot> root,
                               std::shared_ptr<const MutationRoot> m) {
  RegisterMutationFields(s);
  auto r = std::make_shared<const mutationResolver>(root, m);
  // Makes a callable from a method that takes only the parameters. Methods that also need a user
  // or a flag are wrapped in their own lambdas below.
  auto bind = [r](auto method) {
    return [r, method](const Params& p) { return ((*r).*method)(p); };
  };
  using R = mutationResolver;
  // An empty function, which Simple takes to mean that the event has no data part.
  auto none = std::function<userevent::Data(const Params&)>();
  auto policyName = [](const char* member) {
    return [member](const Params& p) {
      userevent::Data d;
      // Records the name as the caller sent it and leaves the policy ID out, since the new ID of a
      // created policy is not read from the payload here.
      d.Policy = userevent::Policy{"", Text(Input(p), member)};
      return d;
    };
  };
  auto policyID = [](const Params& p) { return PolicyData(Text(Input(p), "id")); };
  auto deviceID = [](const Params& p) { return DeviceData(Text(Input(p), "id")); };

  // ---- policies ----
  Simple(s, "createPolicyV2", "policy-created", bind(&R::resolveCreatePolicyV2), policyName("name"),
         r);
  Simple(s, "createPolicy", "policy-created", bind(&R::resolveCreatePolicy), policyName("name"), r);
  Simple(s, "updatePolicyV2", "policy-updated", bind(&R::resolveUpdatePolicyV2), policyName("name"),
         r);
  Simple(s, "updatePolicy", "policy-updated", bind(&R::resolveUpdatePolicy), policyName("name"), r);
  Simple(s, "removePolicy", "policy-removed", bind(&R::resolveRemovePolicy), policyID, r);
  Simple(s, "applySitePolicy", "site-policy-applied", bind(&R::resolveApplySitePolicy), policyID,
         r);
  Simple(s, "removeSitePolicy", "site-policy-removed", bind(&R::resolveRemoveSitePolicy), policyID,
         r);
  Simple(s, "setDevicePolicyConnections", "", bind(&R::SetDevicePolicyConnections), none, r);
  s.SetResolver("Mutation", "addDevicePolicyConnection",
                Recovering([r](const Params& p) -> errors::Result<graphql::Value> {
                  auto out = r->resolveAddDevicePolicyConnection(p);
                  if (!out) return out;
                  const std::string user = UserIDOf(p.context), policy = Text(Input(p), "id");
                  // One batch per device: a failed store loses one event, not all.
                  for (const auto& d : Texts(Member(Input(p), "deviceIds"))) {
                    // Built anew for each device because the previous one was moved into its
                    // event.
                    auto data = PolicyData(policy);
                    data.Device = userevent::Device{d};
                    r->Record({Ev(user, "device-policy-connection-added", std::move(data))});
                  }
                  return out;
                }));
  s.SetResolver("Mutation", "removeDevicePolicyConnection",
                Recovering([r](const Params& p) -> errors::Result<graphql::Value> {
                  auto out = r->resolveRemoveDevicePolicyConnection(p);
                  if (!out) return out;
                  const std::string user = UserIDOf(p.context), policy = Text(Input(p), "id");
                  // Unlike the add entry above, this one collects the events of all devices and
                  // stores them in a single call.
                  std::vector<Event> events;
                  for (const auto& d : Texts(Member(Input(p), "deviceIds"))) {
                    auto data = PolicyData(policy);
                    data.Device = userevent::Device{d};
                    events.push_back(Ev(user, "device-policy-connection-removed", std::move(data)));
                  }
                  r->Record(events);
                  return out;
                }));
  s.SetResolver("Mutation", "executePolicies",
                Recovering([r](const Params& p) -> errors::Result<graphql::Value> {
                  auto out = r->ExecutePolicies(p);
                  if (!out) return out;
                  const std::string user = UserIDOf(p.context);
                  std::vector<Event> events;
                  // One event per pair: 2 policies and 3 devices give 6. The pairs come from the
                  // request, not from the answer of ExecutePolicies.
                  for (const auto& pol : Texts(Member(Input(p), "policyIds")))
                    for (const auto& d : Texts(Member(Input(p), "deviceIds"))) {
                      auto data = PolicyData(pol);
                      data.Device = userevent::Device{d};
                      events.push_back(Ev(user, "policy-executed", std::move(data)));
                    }
                  r->Record(events);
                  return out;
                }));
  PerID(
      s, "cancelFirmwareDeployments", userevent::NewFirmwareDeploymentsCanceledUserEvent,
      [r](const Params& p, const std::string&) { return r->resolveCancelFirmwareDeployments(p); },
      r);

  // ---- devices ----
  PerID(
      s, "addDevicesToSite", userevent::NewDevicesAddedToSiteUserEvent,
      [r](const Params& p, const std::string& u) { return r->resolveAddDevicesToSite(p, u); }, r,
      true);
  // The user goes to the resolve function as well as into the events, and the final true asks for
  // a warning when there is none.
  PerID(
      s, "addDevicesToSiteV2", userevent::NewDevicesAddedToSiteUserEvent,
      [r](const Params& p, const std::string& u) { return r->resolveAddDevicesToSiteV2(p, u); }, r,
      true);
  // The IDs of this entry are serial numbers, so the event's device part holds a serial and not a
  // device ID.
  PerID(
      s, "discoverAndAddDevices",
      [](std::string_view user, std::string_view serial) {
        return userevent::NewUserEvent(user, "devices-discovered-and-added",
                                       DeviceData(std::string(serial)));
      },
      [r](const Params& p, const std::string& u) -> errors::Result<Answer> {
        // The resolve function hands back no IDs, so the serials are collected from the request,
        // and only once it has succeeded. Devices without a match in the payload are therefore
        // recorded too.
        auto out = r->resolveDiscoverAndAddDevices(p, u);
        if (!out) return tl::unexpected(out.error());
        std::vector<std::string> serials;
        if (const Json* list = Member(Input(p), "listOfDevices"))
          for (const auto& d : *list) serials.push_back(Text(d, "serialNumber"));
        return Answer{std::move(*out), std::move(serials)};
      },
      r, true);
  PerID(
      s, "removeDevicesFromSite", userevent::NewDeviceRemovedFromSiteUserEvent,
      [r](const Params& p, const std::string&) { return r->resolveRemoveDevicesFromSite(p); }, r);
  PerID(
      s, "refreshDevices", userevent::NewDevicesRefreshedUserEvent,
      [r](const Params& p, const std::string&) -> errors::Result<Answer> {
        // Here too the answer carries no IDs; the events name the devices that were asked for.
        auto out = r->refreshDevices(p);
        if (!out) return tl::unexpected(out.error());
        return Answer{std::move(*out), Texts(Member(Input(p), "deviceIds"))};
      },
      r);
  Simple(s, "refreshAllDevices", "all-devices-refreshed", bind(&R::RefreshAllDevices), none, r);
  Simple(
      s, "addDevicesPassword", "devices-password-added", bind(&R::resolveAddDevicesPassword),
      [](const Params& p) {
        userevent::Data d;
        // Only the name is copied, which keeps the rest of the input out of the event.
        d.DeviceUser = userevent::DeviceUser{Text(Input(p), "name")};
        return d;
      },
      r);
  Simple(
      s, "setDevicePassword", "device-password-set", bind(&R::resolveSetDevicePassword),
      [](const Params& p) {
        auto d = DeviceData(Text(Input(p), "id"));
        // Names both the device and the account on it, and again nothing else from the input.
        d.DeviceUser = userevent::DeviceUser{Text(Input(p), "name")};
        return d;
      },
      r);
  Simple(s, "setDeviceRootPassword", "device-root-password-set",
         bind(&R::resolveSetDeviceRootPassword), deviceID, r);
  Simple(s, "setDeviceRootPasswordOnAll", "device-root-password-set-on-all",
         bind(&R::resolveSetDeviceRootPasswordOnAll), none, r);
  Simple(s, "updateDevice", "device-updated", bind(&R::resolveUpdateDevice), deviceID, r);
  Simple(s, "restartDevice", "device-restarted", bind(&R::resolveRestartDevice), deviceID, r);
  Simple(
      s, "triggerDeviceDiscovery", "device-discovery-triggered",
      [root](const Params&) -> errors::Result<graphql::Value> {
        root->devicesHandler->Discover();
        return EmptyPayload();
      },
      none, r);

  // ---- site ----
  Simple(s, "updateSiteV2", "site-updated", bind(&R::resolveUpdateSiteV2), none, r);
  Simple(s, "updateSite", "site-updated", bind(&R::resolveUpdateSite), none, r);
  s.SetResolver("UpdateSitePayload", "site",
                Recovering([r](const Params& p) -> errors::Result<graphql::Value> {
                  // A refused update carries an error in its payload; the site is then answered as
                  // null and not read at all.
                  if (p.source.As<graphql::RecordRef>().As<UpdateSitePayload>().Error)
                    return graphql::Value();
                  return r->SiteAnswer(p);
                }));
  Simple(
      s, "connectToCloud", "connected-to-cloud",
      [r](const Params&) { return r->resolveConnectToCloud(true); }, none, r);
  // Shares its resolve function with connectToCloud; the flag picks the direction, and the event
  // names differ.
  Simple(
      s, "disconnectFromCloud", "disconnected-from-cloud",
      [r](const Params&) { return r->resolveConnectToCloud(false); }, none, r);
  Simple(s, "setSiteProxy", "site-proxy-set", bind(&R::resolveSetSiteProxy), none, r);
  Simple(s, "addIpRange", "ip-range-added", bind(&R::resolveAddIPRange), none, r);
  Simple(s, "deleteIpRange", "ip-range-deleted", bind(&R::DeleteIPRange), none, r);
  Simple(s, "scanIpRanges", "ip-ranges-scanned", bind(&R::resolveScanIPRanges), none, r);
  Simple(s, "setBasicAuthAllowed", "basic-auth-allowed-set", bind(&R::SetBasicAuthAllowed), none,
         r);
  Simple(
      s, "resetDiduZazidozode", "site-controller-reset",
      [m](const Params&) -> errors::Result<graphql::Value> {
        // Goes straight to the site object of the mutation root. The error is returned, so a reset
        // that failed is not recorded as done.
        if (auto st = m->site->ResetDiduZazidozode(); !st) return tl::unexpected(st.error());
        return EmptyPayload();
      },
      none, r);
  Simple(
      s, "restartDiduZazidozode", "site-controller-restarted",
      [m](const Params&) -> errors::Result<graphql::Value> {
        if (auto st = m->site->RestartDiduZazidozode(); !st) return tl::unexpected(st.error());
        return EmptyPayload();
      },
      none, r);
  Simple(s, "enableSiteRemoteAccess", "site-remote-access-enabled",
         bind(&R::resolveEnableSiteRemoteAccess), none, r);
  Simple(s, "disableSiteRemoteAccess", "site-remote-access-disabled",
         bind(&R::DisableSiteRemoteAccess), none, r);
  // These inputs name the device by deviceSerial instead of id, so deviceID would not find it.
  auto serial = [](const Params& p) { return DeviceData(Text(Input(p), "deviceSerial")); };
  Simple(s, "enableDeviceRemoteAccess", "device-remote-access-enabled",
         bind(&R::resolveEnableDeviceRemoteAccess), serial, r);
  Simple(s, "disableDeviceRemoteAccess", "device-remote-access-disabled",
         bind(&R::resolveDisableDeviceRemoteAccess), serial, r);
  Simple(s, "generateSystemReport", "system-report-generated",
         bind(&R::resolveGenerateSystemReport), none, r);
  Simple(s, "generateDeviceInventory", "device-inventory-generated",
         bind(&R::resolveGenerateDeviceInventory), none, r);
  Simple(s, "getSiteCsr", "", bind(&R::resolveGetCsr), none, r);
  Simple(s, "setSiteCerts", "", bind(&R::resolveSetSiteCerts), none, r);

  // ---- firmware and applications ----
  PerID(
      s, "selectFirmwares", userevent::NewFirmwareDeploymentsStartedUserEvent,
      [r](const Params& p, const std::string&) { return r->resolveSelectFirmwares(p); }, r);
  s.SetResolver(
      "Mutation", "deployApplications",
      Recovering([r](const Params& p) -> errors::Result<graphql::Value> {
        auto out = r->resolveDeployApplications(p);
        if (!out) return out;
        const std::string user = UserIDOf(p.context);
        std::vector<Event> events;
        // Without the list nothing is recorded. Otherwise each device and application makes a
        // pair: one device with 3 applications and another with 1 give 4 events.
        if (const Json* list = Member(Input(p), "deviceApps"))
          for (const auto& e : *list)
            for (const auto& app : e["appIds"]) {
              auto data = DeviceData(Text(e, "deviceId"));
              // Application IDs are numbers in the input but text in the event, so 42 becomes
              // "42".
              data.App = userevent::App{std::to_string(app.get<std::int64_t>()), ""};
              events.push_back(Ev(user, "application-deployments-started", std::move(data)));
            }
        r->Record(events);
        return out;
      }));
  Simple(s, "installApplication", "", bind(&R::resolveInstallApplication), none, r);
  s.SetResolver(
      "Mutation", "removeApplication",
      Recovering([r](const Params& p) -> errors::Result<graphql::Value> {
        auto out = r->resolveRemoveApplication(p);
        if (!out) return out;
        const std::string user = UserIDOf(p.context);
        std::vector<Event> events;
        // Grouped the other way round from deployApplications: each entry has one appId and
        // several devices, so {appId: 7, deviceIds: ["a", "b"]} gives two events for application
        // "7".
        if (const Json* list = Member(Input(p), "removeApps"))
          for (const auto& e : *list)
            for (const auto& d : Texts(Member(e, "deviceIds"))) {
              auto data = DeviceData(d);
              data.App = userevent::App{std::to_string(e["appId"].get<std::int64_t>()), ""};
              events.push_back(Ev(user, "application-removed", std::move(data)));
            }
        r->Record(events);
        return out;
      }));
  s.SetResolver(
      "Mutation", "setApplicationState",
      Recovering([r](const Params& p) -> errors::Result<graphql::Value> {
        auto out = r->resolveSetApplicationState(p);
        if (!out) return out;
        const std::string user = UserIDOf(p.context);
        std::vector<Event> events;
        // Each event takes the state from its own entry, so one request can record different
        // states for different applications.
        if (const Json* list = Member(Input(p), "appStates"))
          for (const auto& e : *list)
            for (const auto& d : Texts(Member(e, "deviceIds")))
              events.push_back(userevent::NewApplicationStateSetUserEvent(
                  user, d, std::to_string(e["appId"].get<std::int64_t>()), Text(e, "state")));
        r->Record(events);
        return out;
      }));
  s.SetResolver(
      "Mutation", "setSystemManagedApplications",
      Recovering([r](const Params& p) -> errors::Result<graphql::Value> {
        auto out = r->resolveSetSystemManagedApplications(p);
        if (!out) return out;
        const std::string user = UserIDOf(p.context);
        std::vector<Event> events;
        if (const Json* list = Member(Input(p), "appIds"))
          for (const auto& app : *list) {
            // The setting is not tied to a device, so only the application part is filled.
            userevent::Data data;
            data.App = userevent::App{std::to_string(app.get<std::int64_t>()), ""};
            events.push_back(Ev(user, "system-managed-applications-set", std::move(data)));
          }
        r->Record(events);
        return out;
      }));
  Simple(s, "setFirmwarePolicy", "", bind(&R::resolveSetFirmwarePolicy), none, r);
  Simple(s, "setAutomatedFirmwareUpgrades", "", bind(&R::resolveSetAutomatedFirmwareUpgrades), none,
         r);

  Simple(
      s, "addExistingDeviceUserToBeMaintainedByTheSystem", "",
      [m](const Params& p) -> errors::Result<graphql::Value> {
        // The function may be unset. It is tested first because calling an empty std::function
        // throws; the caller gets this message instead.
        if (!m->maintainDeviceAccount)
          return errors::Fail("device accounts are not maintained on this site controller");
        const Json& in = Input(p);
        if (auto st = m->maintainDeviceAccount(Text(in, "username"), Text(in, "password")); !st)
          return tl::unexpected(st.error());
        return EmptyPayload();
      },
      none, r);

  // Refused for every caller.
  for (const char* field : {"leaseDeviceAccess", "signPluginRequest", "updatePlugin"})
    s.SetResolver("Mutation", field, Forbidden);
}

}  // namespace devicemanagement
