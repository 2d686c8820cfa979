// The policy mutations: create, update and remove policies, apply them to the site or to
// devices, and cancel firmware deployments.
#include <fmt/format.h>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/inputs.h"
#include "api/devicemanagement/mutation_model.h"
#include "api/devicemanagement/mutation_resolver.h"
#include "base/log/log.h"
#include "devices/handler.h"
#include "graphql/record.h"

namespace devicemanagement {
namespace {

using args::Member;
using args::Texts;
using graphql::Json;

// Rolls the transaction back on every way out unless it was committed.
struct Rollback {
  // The guard holds the transaction by reference, so it has to be declared after it: C++ destroys
  // locals in reverse order, and the rollback must still find a living transaction. The early
  // returns and the throw under such a guard depend on this and make no rollback call of their
  // own.
  eventsource::Transaction& tx;
  ~Rollback() { tx.MustRollback(); }
};

// Wraps the failure as a successful result whose payload has Error set, so the client receives the
// kind as data and not as a resolver error. The payload is filled while it is still mutable and
// then shared as const.
graphql::Value PolicyErrorPayload(std::string kind) {
  auto out = std::make_shared<PolicyPayload>();
  out->Error = PolicyError{std::move(kind)};
  return graphql::RecordValue(std::shared_ptr<const PolicyPayload>(std::move(out)));
}

// Absent settings and settings without a RootPassword both give false. A password that is present
// gives true whatever its text, because only has_value() is asked.
bool SetsRootPassword(const std::optional<types::TarnSettings>& s) {
  return s && s->RootPassword.has_value();
}

// The policy ID of the removal-like mutations: length first, then form.
errors::Result<std::string> CheckedPolicyID(const Json& in, std::string_view tooLong) {
  // at() throws when the id is missing, so that case does not come back as one of the errors
  // below. The caller supplies only the text for an overlong id; the text for a malformed one is
  // the same for all callers.
  std::string id = in.at("id").get<std::string>();
  if (TooLong(id)) return errors::Fail(std::string(tooLong));
  if (!IsUUIDText(id)) return errors::Fail("policy id is not in a valid UUID format");
  return id;
}

}  // namespace

// Problems come back in two forms: known input problems as a payload with Error set, decoding and
// conversion failures as a failed Result. Generalised() has to look for both, so a new kind of
// failure should use one of these two forms.
errors::Result<graphql::Value> mutationResolver::resolveCreatePolicyV2(
    const graphql::ResolveParams& p) const {
  auto in = DecodeCreatePolicyInput(InputOf(p));
  if (!in) return tl::unexpected(in.error());
  if (TooLong(in->Name) || (in->Notes && TooLong(*in->Notes)))
    return PolicyErrorPayload("EXCEEDED_MAX_INPUT_LENGTH");
  // Only a password that was given but is empty is refused here. Leaving the password out is
  // allowed and passes this test.
  if (in->Settings.RootPassword && in->Settings.RootPassword->empty())
    return PolicyErrorPayload("EMPTY_ROOT_PASSWORD");
  Resolver conv(*sources_);
  auto record = conv.convertPolicyInput(in->Name, in->Notes, in->Tags, in->Manual,
                                        in->IntervalSchedule, in->Settings);
  if (!record) return tl::unexpected(record.error());

  // Declared outside the block because the id is needed after the transaction has ended. The
  // block's closing brace ends the transaction, so the policy is read back below without it.
  std::string id;
  {
    auto tx = m_->store->MustBegin(true);
    Rollback rb{tx};
    types::Site site;
    // The site is read in the same write transaction that stores the policy, so the compatibility
    // flag cannot change between the check and the commit. An unset KvxCompat counts as false.
    tx.MustGet(m_->site->SiteID(), &site);
    if (site.KvxCompat.value_or(false) && SetsRootPassword(record->Settings))
      return PolicyErrorPayload("KVX_INCOMPATIBLE");
    // The record is moved from here, so the check of its settings has to come before this line.
    id = r_->policyHandler->CreateTx(tx, std::move(*record));
    tx.MustCommit();
  }
  auto created = r_->policyHandler->Get(id);
  if (!created) return errors::Fail("could not read out the policy just created");
  auto out = std::make_shared<PolicyPayload>();
  out->Policy = conv.newGQLPolicy(*created, true);
  return graphql::RecordValue(std::shared_ptr<const PolicyPayload>(std::move(out)));
}

namespace {
// The deprecated forms: any failure, in the payload or not, is one general error.
errors::Result<graphql::Value> Generalised(errors::Result<graphql::Value> v2,
                                           std::string_view error) {
  // The original error is dropped on purpose of the shared text: callers of the older forms see
  // the same message whether decoding failed or the payload carried an error kind.
  if (!v2) return errors::Fail(std::string(error));
  // The cast below is unchecked, so this helper may only be given results whose record is a
  // PolicyPayload. That holds for the create and update resolvers that use it; values that are not
  // records pass through unchanged.
  const auto* cell = v2->AsCell();
  if (cell && cell->kind() == graphql::Cell::Kind::kRecord &&
      static_cast<const PolicyPayload*>(cell->RecordPtr())->Error)
    return errors::Fail(std::string(error));
  return v2;
}
}  // namespace

errors::Result<graphql::Value> mutationResolver::resolveCreatePolicy(
    const graphql::ResolveParams& p) const {
  return Generalised(resolveCreatePolicyV2(p), "unable to create policy");
}

// Works like creation, but its length failures are plain errors and not payload kinds.
// KVX_INCOMPATIBLE is the one problem reported inside the payload here.
errors::Result<graphql::Value> mutationResolver::resolveUpdatePolicyV2(
    const graphql::ResolveParams& p) const {
  auto in = DecodeUpdatePolicyInput(InputOf(p));
  if (!in) return tl::unexpected(in.error());
  if (TooLong(in->ID) || (in->Name && TooLong(*in->Name)) || (in->Notes && TooLong(*in->Notes)))
    return errors::Fail("non valid policy update inputs");
  if (!IsUUIDText(in->ID)) return errors::Fail("policy id is not in a valid UUID format");
  // The query's requested fields are checked before anything is written, so a query that may not
  // be answered leaves the policy untouched.
  if (hasDeviceConnectionFields(p.info)) return tl::unexpected(ErrDeviceConnectionsInQuery);

  Resolver conv(*sources_);
  // Collects just what the request gave: a name, notes or schedule that was left out stays unset
  // in this object. The ID is the exception and is always filled, since it says which policy to
  // update.
  types::Policy partial;
  partial.ID = in->ID;
  partial.Name = in->Name;
  partial.Notes = in->Notes;
  partial.Tags = in->Tags;
  partial.Manual = in->Manual;
  // The schedule is replaced as a whole, with both start and end taken from the input. For
  // example, 22:30 to 05:00 becomes Start {22, 30} and End {5, 0}; the order of the two times is
  // not checked here.
  if (in->IntervalSchedule) {
    types::IntervalSchedule s;
    s.Start = {in->IntervalSchedule->Start.Hour, in->IntervalSchedule->Start.Minute};
    s.End = {in->IntervalSchedule->End.Hour, in->IntervalSchedule->End.Minute};
    partial.IntervalSchedule = s;
  }
  partial.Settings = conv.convertTarnSettingsInput(in->Settings);
  {
    auto tx = m_->store->MustBegin(true);
    Rollback rb{tx};
    types::Site site;
    tx.MustGet(m_->site->SiteID(), &site);
    // Looks only at the settings in this request, not at those already stored. An update that
    // leaves the root password out therefore passes even on a site with KvxCompat on.
    if (site.KvxCompat.value_or(false) && SetsRootPassword(partial.Settings))
      return PolicyErrorPayload("KVX_INCOMPATIBLE");
    // A failed update returns before the commit, so the guard undoes whatever the handler did in
    // this transaction.
    if (auto st = r_->policyHandler->UpdateTx(tx, partial); !st) return tl::unexpected(st.error());
    tx.MustCommit();
  }
  auto updated = r_->policyHandler->Get(in->ID);
  if (!updated) return errors::Fail("could not read out the policy just updated");
  auto out = std::make_shared<PolicyPayload>();
  out->Policy = conv.newGQLPolicy(*updated, true);
  return graphql::RecordValue(std::shared_ptr<const PolicyPayload>(std::move(out)));
}

errors::Result<graphql::Value> mutationResolver::resolveUpdatePolicy(
    const graphql::ResolveParams& p) const {
  return Generalised(resolveUpdatePolicyV2(p), "unable to update policy");
}

errors::Result<graphql::Value> mutationResolver::resolveRemovePolicy(
    const graphql::ResolveParams& p) const {
  auto id = CheckedPolicyID(InputOf(p), "non valid policy removal inputs");
  if (!id) return tl::unexpected(id.error());
  // The handler is given no transaction, unlike in creation and update. The answer repeats the
  // requested id, because there is no policy left to convert.
  if (auto st = r_->policyHandler->Remove(*id); !st) return tl::unexpected(st.error());
  return graphql::Value(Json{{"id", *id}});
}

errors::Result<graphql::Value> mutationResolver::resolveApplySitePolicy(
    const graphql::ResolveParams& p) const {
  auto id = CheckedPolicyID(InputOf(p), "non valid apply site policy inputs");
  if (!id) return tl::unexpected(id.error());
  if (hasDeviceConnectionFields(p.info)) return tl::unexpected(ErrDeviceConnectionsInQuery);
  if (hasMoreThanOnePolicyConnectionsFields(p.info))
    return tl::unexpected(ErrMoreThanOnePolicyConnectionsInQuery);
  // The policy is marked before the transaction below opens, and that step is not part of it.
  // Rolling the transaction back would undo device connections but not the mark.
  auto applied = r_->policyHandler->MarkAsSiteApplied(*id);
  if (!applied) return tl::unexpected(applied.error());

  // A site policy covers the devices already in the site as well as those that join later.
  // A device whose own policies overlap it stays unconnected, as the overlap rule demands.
  {
    auto tx = m_->store->MustBegin(true);
    Rollback rb{tx};
    // Each device gets its own call, so a refusal concerns that device alone. With devices A, B
    // and C where B is refused, A and C are connected, one warning is logged and the commit still
    // takes place.
    for (const auto& device : r_->devicesHandler->GetAllSiteDeviceIDs()) {
      if (auto added = r_->policyHandler->AddDeviceConnections(tx, applied->ID, {device}, true);
          !added)
        logging::Warnf("site policy {} not connected to device {}: {}", applied->ID, device,
                       added.error());
    }
    tx.MustCommit();
  }
  // Read back after the commit, so the answer shows the policy as stored. The lookup can come up
  // empty, which is reported as an error and not as an empty payload.
  auto stored = r_->policyHandler->Get(applied->ID);
  if (!stored)
    return errors::Failf("could not apply site policy. Policy with ID \"{}\" does not exist",
                         applied->ID);
  auto out = std::make_shared<ApplySitePolicyPayload>();
  out->PolicyConnection.Policy = Resolver(*sources_).newGQLPolicy(*stored, true);
  return graphql::RecordValue(std::shared_ptr<const ApplySitePolicyPayload>(std::move(out)));
}

errors::Result<graphql::Value> mutationResolver::resolveRemoveSitePolicy(
    const graphql::ResolveParams& p) const {
  auto id = CheckedPolicyID(InputOf(p), "non valid remove site policy inputs");
  if (!id) return tl::unexpected(id.error());
  if (auto st = r_->policyHandler->RemoveSiteApplied(*id); !st) return tl::unexpected(st.error());
  return graphql::Value(Json{{"id", *id}});
}

errors::Result<graphql::Value> mutationResolver::resolveAddDevicePolicyConnection(
    const graphql::ResolveParams& p) const {
  auto id = CheckedPolicyID(InputOf(p), "non valid add device policy connection inputs");
  if (!id) return tl::unexpected(id.error());
  if (hasDeviceConnectionFields(p.info)) return tl::unexpected(ErrDeviceConnectionsInQuery);
  if (hasMoreThanOnePolicyConnectionsFields(p.info))
    return tl::unexpected(ErrMoreThanOnePolicyConnectionsInQuery);
  const auto deviceIDs = Texts(Member(InputOf(p), "deviceIds"));

  Resolver conv(*sources_);
  auto out = std::make_shared<AddDevicePolicyConnectionPayload>();
  // The transaction stays open for the whole method, because the policy and the devices in the
  // answer are read through it. A failure anywhere before the commit, including the throw in the
  // loop, takes the new connections back.
  auto tx = m_->store->MustBegin(true);
  Rollback rb{tx};
  auto connections = r_->policyHandler->AddDeviceConnections(tx, *id, deviceIDs, false);
  if (!connections) return tl::unexpected(connections.error());
  auto policy = r_->policyHandler->GetTx(tx, *id);
  if (!policy) return errors::Failf("cannot add policy {}. It does not exist", *id);
  // Converted once and copied into each connection, since all of them belong to the same policy.
  auto gqlPolicy = conv.newGQLPolicy(*policy, false);
  for (const auto& c : *connections) {
    auto device = r_->devicesHandler->GetDeviceWithModelTx(tx, c.DeviceID);
    if (!device)
      throw ConversionError(fmt::format("connected device {} is not in the inventory", c.DeviceID));
    DevicePolicyConnection gc;
    gc.Device = conv.newGQLDeviceInterface(false, {}, *device);
    gc.Policy = gqlPolicy;
    gc.Status = newGQLPolicyStatusEnum(c.Status);
    gc.StatusChanged = c.StatusChanged;
    out->PolicyConnections.push_back(std::move(gc));
  }
  // Commits only when the whole answer has been built. Moving this above the loop would keep
  // connections whose devices could not be converted.
  tx.MustCommit();
  return graphql::RecordValue(
      std::shared_ptr<const AddDevicePolicyConnectionPayload>(std::move(out)));
}

errors::Result<graphql::Value> mutationResolver::resolveRemoveDevicePolicyConnection(
    const graphql::ResolveParams& p) const {
  auto id = CheckedPolicyID(InputOf(p), "non valid device policy connection removal inputs");
  if (!id) return tl::unexpected(id.error());
  if (auto st =
          r_->policyHandler->RemoveDeviceConnection(*id, Texts(Member(InputOf(p), "deviceIds")));
      !st)
    return tl::unexpected(st.error());
  return EmptyPayload(false);
}

errors::Result<graphql::Value> mutationResolver::SetDevicePolicyConnections(
    const graphql::ResolveParams& p) const {
  const Json& in = InputOf(p);
  // The selection is mandatory here: at() throws when it is missing, whereas cancelling
  // deployments passes on whatever Member() finds.
  auto devices = getDeviceIDsFromDeviceSelection(*r_->devicesHandler, &in.at("deviceSelection"));
  if (!devices) return tl::unexpected(devices.error());
  const auto remove = Texts(Member(in, "removePolicyIds")), add = Texts(Member(in, "addPolicyIds"));
  // Both lists are checked in full before the handler is called, so one malformed ID refuses the
  // entire request and no connection changes.
  for (const auto& id : remove)
    if (!IsUUIDText(id)) return errors::Fail("one or more removed policy IDs are not valid UUIDs");
  for (const auto& id : add)
    if (!IsUUIDText(id)) return errors::Fail("one or more added policy IDs are not valid UUIDs");
  if (auto st = r_->policyHandler->SetDeviceConnections(remove, add, *devices); !st)
    return tl::unexpected(st.error());
  return EmptyPayload(false);
}

// Searches the stored policies and stops at the first match, so callers get one policy even if
// several have this rule. Settings and FirmwareDeploy are both optional and are tested before the
// rule is read.
std::optional<types::Policy> mutationResolver::qivrRecommendedPolicy() const {
  auto tx = m_->store->MustBegin(false);
  std::optional<types::Policy> found;
  for (auto& [_, pol] : tx.MustValueMap<types::Policy>()) {
    if (pol.Settings && pol.Settings->FirmwareDeploy &&
        pol.Settings->FirmwareDeploy->FirmwarePolicyRule ==
            types::FirmwarePolicyType::kQivrRecommended) {
      found = std::move(pol);
      break;
    }
  }
  // The transaction only read, so there is nothing to commit. A failed rollback is logged and the
  // policy found is still returned.
  if (auto st = tx.Rollback(); !st) logging::Warnf("{}", st.error());
  return found;
}

errors::Result<Answer> mutationResolver::resolveCancelFirmwareDeployments(
    const graphql::ResolveParams& p) const {
  auto devices =
      getDeviceIDsFromDeviceSelection(*r_->devicesHandler, Member(InputOf(p), "selection"));
  if (!devices) return tl::unexpected(devices.error());
  // Cancelling works through the recommended policy, so without one there is nothing to cancel
  // against and the request fails, even when the selection was valid.
  auto policy = qivrRecommendedPolicy();
  if (!policy) return errors::Fail("no QIVR Recommended policy defined");
  r_->policyHandler->CancelPolicies(*policy, *devices);
  // The device IDs travel with the answer. They are moved, which is why this comes after
  // CancelPolicies has used them.
  return Answer{EmptyPayload(), std::move(*devices)};
}

errors::Result<graphql::Value> mutationResolver::ExecutePolicies(
    const graphql::ResolveParams& p) const {
  const Json& in = InputOf(p);
  // The lists go to the handler without any check of length or UUID form, and the answer says
  // nothing about what the check led to.
  r_->policyHandler->CheckPolicies(Texts(Member(in, "policyIds")), Texts(Member(in, "deviceIds")));
  return EmptyPayload();
}

}  // namespace devicemanagement
