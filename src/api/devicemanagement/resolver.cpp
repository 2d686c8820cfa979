#include "api/devicemanagement/resolver.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cctype>
#include <map>
#include <mutex>
#include <random>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/endpoint.h"
#include "base/base64/base64.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "devices/handler.h"
#include "graphql/record.h"

namespace devicemanagement {

const errors::Error ErrDeviceConnectionsInQuery("device connections in query");
const errors::Error ErrMoreThanOneDeviceConnectionsInQuery(
    "more than one device connections in query");
const errors::Error ErrMoreThanOnePolicyConnectionsInQuery(
    "more than one policy connections in query");

namespace {

using graphql::Json;

constexpr std::size_t kMaxInputBytes = 4096;

using args::Member;
using args::Texts;

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

errors::Result<std::string> Lookup(const std::map<std::string_view, std::string>& table,
                                   const std::string& key, std::string_view error) {
  auto it = table.find(key);
  if (it == table.end())
    return tl::unexpected(errors::Error(fmt::format(fmt::runtime(error), text::Quote(key))));
  return it->second;
}

const std::map<std::string_view, std::string> kColumns = {
    {"name", "SSDPFriendlyName"},
    {"moniker", "name"},
    {"serial", "serial"},
    {"modelName", "modelName"},
    {"manufacturer", "manufacturer"},
    {"deviceType", "deviceType"},
    {"ip", "address"},
    {"address", "address"},
    {"hostname", "hostname"},
    {"credentialsStatus", "credentialsStatus"},
    {"firmwareVersion", "firmwareVersion"},
    {"status", "status"},
    {"warrantyDate", "warrantyDate"},
    {"endOfSupport", "endOfSupport"},
    {"endOfLife", "endOfLife"},
};

const std::map<std::string_view, std::string>& Properties() {
  static const auto table = [] {
    auto t = kColumns;
    t.insert({{"dailyNetworkLoss", "dailyNetworkLoss"},
              {"hasDefaultPassword", "hasDefaultPassword"},
              {"isRootPasswordNotSet", "isRootPasswordNotSet"},
              {"policyTags", "devicePropertyPolicyTags"},
              {"policyStatus", "devicePropertyPolicyStatus"},
              {"isLatestFirmware", "devicePropertyIsLatestFirmware"},
              {"hasUnsupportedFirmware", "devicePropertyHasUnsupportedFirmware"},
              {"appName", "devicePropertyAppName"},
              {"username", "devicePropertyUserName"},
              {"userRole", "devicePropertyUserRole"}});
    return t;
  }();
  return table;
}

const std::map<std::string_view, std::string> kOperators = {
    {"Contains", ""},   {"NotContains", "!c"}, {"Equal", "="},
    {"NotEqual", "!="}, {"Greater", ">"},      {"GreaterOrEqual", ">="},
    {"Less", "<"},      {"LessOrEqual", "<="}, {"Between", "[,]"},
};

// One request's record sources: the recommended firmware rule read once, not once per device.
class RequestSources : public RecordSources {
 public:
  explicit RequestSources(const RecordSources& s) : s_(s) {}
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule() const override {
    std::call_once(once_, [this] { rule_ = s_.GetRecommendedFirmwareRule(); });
    return rule_;
  }
  bool IsDiduZazidozodeSerialNumber(const std::string& serial) const override {
    return s_.IsDiduZazidozodeSerialNumber(serial);
  }
  std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string& id) const override {
    return s_.GetDeviceWithModel(id);
  }

 private:
  const RecordSources& s_;
  mutable std::once_flag once_;
  mutable types::RecommendedFirmwareRule rule_;
};

const std::map<std::string_view, std::string> kDeviceStatus = {{"DISCONNECTED", "0"},
                                                               {"UNKNOWN", "1"},
                                                               {"NO_ROOT_CREDENTIALS", "2"},
                                                               {"NO_CREDENTIALS", "3"},
                                                               {"OK", "4"}};
const std::map<std::string_view, std::string> kPolicyStatus = {{"Pending", "0"},
                                                               {"UNSATISFIED", "1"},
                                                               {"AppliedWithError", "2"},
                                                               {"Applied", "3"},
                                                               {"Applying", "4"}};

}  // namespace

// ---- query-shape guards ----

bool findFields(const graphql::ast::SelectionSet& set, int countSoFar, int wanted,
                std::string_view name) {
  if (countSoFar == wanted) return true;
  int count = countSoFar;
  for (const auto& sel : set.selections) {
    using K = graphql::ast::Selection::Kind;
    if (sel.kind == K::Field) {
      if (sel.name == name || sel.alias == name) ++count;
      if (count == wanted) return true;
      if (findFields(sel.selectionSet, count, wanted, name)) return true;
    } else if (sel.kind == K::InlineFragment) {
      if (findFields(sel.selectionSet, count, wanted, name)) return true;
    }
  }
  return false;
}

bool hasDeviceConnectionFields(const graphql::ResolveInfo& info) {
  return findFields(info.SelectionSet(), 0, 1, "deviceConnections");
}
bool hasMoreThanOneDeviceConnectionFields(const graphql::ResolveInfo& info) {
  return findFields(info.SelectionSet(), 0, 2, "deviceConnections");
}
bool hasMoreThanOnePolicyConnectionsFields(const graphql::ResolveInfo& info) {
  return findFields(info.SelectionSet(), 0, 2, "policyConnections");
}

// ---- filters ----

errors::Result<devices::Filter> buildFilter(const Json& in) {
  devices::Filter f;
  f.ExcludeDeviceIDs = Texts(Member(in, "excludeIds"));
  if (const Json* t = Member(in, "freeTextSearch")) f.FreeTextSearch = t->get<std::string>();
  const Json* op = Member(in, "logicalOperator");
  std::string logical = op ? op->get<std::string>() : "OR";
  if (logical != "OR" && logical != "AND")
    return tl::unexpected(errors::Error("invalid logical operator"));
  f.LogicalOperator = logical;
  for (const auto& column : Texts(Member(in, "filterOn"))) {
    auto p = Lookup(kColumns, column, "unexpected column {}");
    if (!p) return tl::unexpected(p.error());
    f.Properties.push_back(*p);
  }
  if (const Json* list = Member(in, "propertyFilters")) {
    for (const auto& pf : *list) {
      devices::PropertyFilter out;
      const Json* o = Member(pf, "operator");
      if (o) {
        auto it = kOperators.find(o->get<std::string>());
        if (it == kOperators.end())
          return tl::unexpected(
              errors::Error(fmt::format("unsupported filter operator {}", o->get<std::string>())));
        out.Operator = it->second;
      }
      const std::string property = Member(pf, "property") ? pf["property"].get<std::string>() : "";
      out.Comparand = Member(pf, "comparand") ? pf["comparand"].get<std::string>() : "";
      if (property == "status" || property == "policyStatus") {
        auto c = Lookup(property == "status" ? kDeviceStatus : kPolicyStatus, out.Comparand,
                        "unexpected device status {}");
        if (!c) return tl::unexpected(c.error());
        out.Comparand = *c;
      }
      auto p = Lookup(Properties(), property, "unexpected property {}");
      if (!p) return tl::unexpected(p.error());
      out.Property = *p;
      f.PropertyFilters.push_back(std::move(out));
    }
  }
  return f;
}

namespace {
// Every member but the connections (a site-wide policy holds one per site device).
types::Policy WithoutConnections(const types::Policy& p) {
  types::Policy out;
  boost::mp11::mp_for_each<
      boost::describe::describe_members<types::Policy, boost::describe::mod_public>>([&](auto d) {
    if (std::string_view(d.name) != "DeviceConnections") out.*d.pointer = p.*d.pointer;
  });
  return out;
}
}  // namespace

std::map<std::string, std::vector<AppliedPolicy>> policiesForDevice(
    const std::vector<types::Policy>& policies,
    const std::vector<const types::DeviceWithModel*>& list) {
  std::map<std::string, std::vector<AppliedPolicy>> out;
  for (const auto* d : list) out[d->DeviceID];
  for (const auto& p : policies) {
    bool firmware = p.Settings && p.Settings->FirmwareDeploy.has_value();
    if (p.Hidden.value_or(false) && !firmware) continue;
    if (!p.DeviceConnections) continue;
    // The devices' answers never read a policy's own connections: one copy without them
    // serves every device of the list, made only when one is connected.
    std::shared_ptr<const types::Policy> head;
    for (const auto& c : *p.DeviceConnections) {
      auto it = out.find(c.DeviceID);
      if (it == out.end()) continue;
      if (!head) head = std::make_shared<const types::Policy>(WithoutConnections(p));
      it->second.push_back(AppliedPolicy{head, c});
    }
  }
  return out;
}

std::map<std::string, std::vector<AppliedPolicy>> policiesForDevice(
    const std::vector<types::Policy>& policies, const std::vector<types::DeviceWithModel>& list) {
  std::vector<const types::DeviceWithModel*> refs;
  refs.reserve(list.size());
  for (const auto& d : list) refs.push_back(&d);
  return policiesForDevice(policies, refs);
}

// ---- the entries ----

namespace {
class RootSources : public RecordSources {
 public:
  explicit RootSources(std::shared_ptr<const ResolverRoot> r) : r_(std::move(r)) {}
  types::RecommendedFirmwareRule GetRecommendedFirmwareRule() const override {
    return r_->dsdHandler ? r_->dsdHandler->GetRecommendedFirmwareRule()
                          : types::RecommendedFirmwareRule{};
  }
  bool IsDiduZazidozodeSerialNumber(const std::string& serial) const override {
    return r_->configHandler && r_->configHandler->IsDiduZazidozodeSerialNumber(serial);
  }
  std::optional<types::DeviceWithModel> GetDeviceWithModel(const std::string& id) const override {
    return r_->devicesHandler->GetDeviceWithModel(id);
  }

 private:
  std::shared_ptr<const ResolverRoot> r_;
};

}  // namespace

std::shared_ptr<const RecordSources> NewRecordSources(std::shared_ptr<const ResolverRoot> r) {
  return std::make_shared<RootSources>(std::move(r));
}

queryResolver::queryResolver(std::shared_ptr<const ResolverRoot> r)
    : r_(r), sources_(NewRecordSources(r)) {}

errors::Result<graphql::Value> queryResolver::resolveDevices(
    const graphql::ResolveParams& p) const {
  if (hasDeviceConnectionFields(p.info)) return tl::unexpected(ErrDeviceConnectionsInQuery);
  const Json& in = p.args["input"];
  const std::int64_t take = Member(in, "take") ? in["take"].get<std::int64_t>() : 0;
  const std::int64_t skip = Member(in, "skip") ? in["skip"].get<std::int64_t>() : 0;
  const std::string sort = Member(in, "sortBy") ? in["sortBy"].get<std::string>() : "";
  const Json* selection = Member(in, "selectionPartOfSite");
  const bool partOfSite = selection != nullptr;
  if (!selection) selection = Member(in, "selectionDiscovered");
  if (!selection)
    return tl::unexpected(
        errors::Error("selection need to be set for either discovered or part of site devices"));

  // The records stay in the inventory's shared lists: the page holds them while converted.
  devices::SharedPage page;
  auto restrict = Texts(Member(*selection, "restrict"));
  if (!restrict.empty()) {
    page = r_->devicesHandler->SharedDevicesByIDs(restrict, partOfSite);
  } else if (const Json* filter = Member(*selection, "filter")) {
    auto f = buildFilter(*filter);
    if (!f)
      return tl::unexpected(
          errors::Error(fmt::format("coult not build filter {}", f.error().Message())));
    auto listed = r_->devicesHandler->SharedFilterDevices(partOfSite, *f, sort, skip, take);
    if (!listed) return tl::unexpected(listed.error());
    page = std::move(*listed);
  } else {
    page = r_->devicesHandler->SharedDevicesSorted(sort, skip, take, partOfSite);
  }

  auto applied = policiesForDevice(*r_->policyHandler->SharedAllPolicies(), page.devices);
  auto out = std::make_shared<DevicesPayload>();
  out->TotalCount = page.total;
  out->Devices.reserve(page.devices.size());
  RequestSources request(*sources_);
  Resolver conv(request);
  for (const auto* d : page.devices) {
    out->Devices.push_back(conv.newGQLDeviceInterface(true, applied[d->DeviceID], *d));
    if (d->IsRootPasswordNotSet.value_or(false)) ++out->FactoryDefaultCount;
  }
  return graphql::RecordValue(std::shared_ptr<const DevicesPayload>(std::move(out)));
}

errors::Result<graphql::Value> queryResolver::resolvePolicies(
    const graphql::ResolveParams& p) const {
  std::optional<std::string> id;
  std::vector<std::string> tags;
  if (const Json* in = Member(p.args, "input")) {
    if (const Json* v = Member(*in, "id")) {
      id = v->get<std::string>();
      if (id->size() > kMaxInputBytes)
        return tl::unexpected(errors::Error("invalid policy inputs"));
      if (!IsUUID(*id))
        return tl::unexpected(errors::Error("policy id is not in a valid UUID format"));
    }
    tags = Texts(Member(*in, "tags"));
  }
  if (hasMoreThanOneDeviceConnectionFields(p.info))
    return tl::unexpected(ErrMoreThanOneDeviceConnectionsInQuery);
  return ShownPolicies(id, tags);
}

graphql::Value queryResolver::ShownPolicies(const std::optional<std::string>& id,
                                            const std::vector<std::string>& tags) const {
  std::vector<types::Policy> shown;
  for (auto& pol : r_->policyHandler->All(id, tags))
    if (!pol.Hidden.value_or(false)) shown.push_back(std::move(pol));
  Resolver conv(*sources_);
  auto list = std::make_shared<const std::vector<std::shared_ptr<const Policy>>>(
      conv.newGQLPolicies(shown, true));
  return graphql::RecordValue(list);
}

errors::Result<graphql::Value> queryResolver::resolveSystemLogs(
    const graphql::ResolveParams& p) const {
  const Json& in = p.args["input"];
  const std::int64_t skip = Member(in, "skip") ? in["skip"].get<std::int64_t>() : 0;
  const std::int64_t take = Member(in, "take") ? in["take"].get<std::int64_t>() : 0;
  systemlog::Page page = r_->getLogs(skip, take);
  auto out = std::make_shared<SystemLogsPayload>();
  out->TotalCount = static_cast<std::int64_t>(page.total);
  out->SystemLogs = Resolver(*sources_).newSystemLog(page.entries);
  return graphql::RecordValue(std::shared_ptr<const SystemLogsPayload>(std::move(out)));
}

errors::Result<graphql::Value> queryResolver::resolveFetchSnapshot(
    const graphql::ResolveParams& p) const {
  // The format is not consulted: the device's 4CIF picture (or its default size) is answered.
  const std::string id = p.args["input"]["deviceId"].get<std::string>();
  auto device = r_->devicesHandler->GetDevice(id);
  if (!device) return graphql::Value(Json{{"data", nullptr}});
  auto jpeg = r_->devicesHandler->GetLargeSnapshot(std::stop_token(), *device);
  if (!jpeg) return tl::unexpected(jpeg.error());
  return graphql::Value(Json{{"data", base64::Encode(*jpeg)}});
}

errors::Result<graphql::Value> queryResolver::About(const graphql::ResolveParams&) const {
  return graphql::Value(Json{{"schemaVersion", r_->gqlVersion}});
}

void RegisterQueryResolvers(graphql::Schema& schema, std::shared_ptr<const ResolverRoot> root) {
  auto q = std::make_shared<const queryResolver>(std::move(root));
  auto devices = Recovering([q](const graphql::ResolveParams& p) {
    auto start = std::chrono::steady_clock::now();
    auto r = q->resolveDevices(p);
    thread_local std::minstd_rand gen{std::random_device{}()};
    if (gen() % 20 == 0)
      logging::Infof("BENCHMARK: query.resolveDevices() took {}",
                     text::FormatDuration(std::chrono::steady_clock::now() - start));
    return r;
  });
  schema.SetResolver("Query", "devices", devices);
  schema.SetResolver("Query", "policies", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolvePolicies(p);
                     }));
  schema.SetResolver("Query", "about",
                     Recovering([q](const graphql::ResolveParams& p) { return q->About(p); }));
  schema.SetResolver("Query", "systemLogs", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveSystemLogs(p);
                     }));
  schema.SetResolver("Query", "fetchSnapshot", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveFetchSnapshot(p);
                     }));
  RegisterSiteFields(schema);
  schema.SetResolver("Query", "site", Recovering([q](const graphql::ResolveParams& p) {
                       return q->resolveSite(p);
                     }));
  schema.SetResolver("Site", "allPolicies", Recovering([q](const graphql::ResolveParams& p) {
                       return q->AllPolicies(p);
                     }));
  RegisterSummaryQuery(schema, q);
  RegisterTaskQueries(schema, q);
  RegisterSoftwareQueries(schema, q);
  RegisterOrganizationQueries(schema, q, devices);
}

}  // namespace devicemanagement
