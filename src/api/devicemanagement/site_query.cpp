// The site query: the site record, its policies, addresses, remote-access status and the
// device accounts the system maintains, as one Site object.
#include <fmt/format.h>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/resolver.h"
#include "api/devicemanagement/site_model.h"
#include "base/log/log.h"
#include "graphql/record.h"

namespace devicemanagement {
namespace {

using graphql::Json;

// Maps an absent status and any value without a case of its own to "DISABLED", the same text a
// default RemoteAccess carries, so a status added to the enum reads as disabled until it gets a
// case here.
std::string RemoteAccessText(const std::optional<types::RemoteAccessStatus>& s) {
  if (!s) return "DISABLED";
  switch (*s) {
    case types::RemoteAccessStatus::kEnabledOffline:
      return "ENABLED_OFFLINE";
    case types::RemoteAccessStatus::kEnabledOnline:
      return "ENABLED_ONLINE";
    default:
      return "DISABLED";
  }
}

}  // namespace

std::string RedactedProxyURL(std::string_view url) {
  auto scheme = url.find("://");
  // Searching starts behind "://" so that the scheme's own colon is not taken for the one before a
  // password. A URL without a scheme is searched from its first character.
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = url.find('@', start);
  auto end = url.find_first_of("/?#", start);
  if (at == std::string_view::npos || (end != std::string_view::npos && at > end))
    return std::string(url);
  auto colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}:xxxxx{}", url.substr(0, colon), url.substr(at));
}

// Binds schema field names to struct members. The compiler checks the member pointers but not the
// strings, so a renamed schema field has to be changed here by hand.
void RegisterSiteFields(graphql::Schema& s) {
  using graphql::RecordFields;
  RecordFields<Site>(s, "Site")
      .Field("id", &Site::ID)
      .Field("name", &Site::Name)
      .Field("comment", &Site::Comment)
      .Field("hostname", &Site::Hostname)
      .Field("os", &Site::OS)
      .Field("architecture", &Site::Architecture)
      .Field("sitePolicies", &Site::SitePolicies)
      .Field("connectToCloud", &Site::ConnectToCloud)
      .Field("isConnectedToCloud", &Site::IsConnectedToCloud)
      .Field("hasInternet", &Site::HasInternet)
      .Field("version", &Site::Version)
      .Field("ipRanges", &Site::IPRanges)
      .Field("basicAuthAllowed", &Site::BasicAuthAllowed)
      .Field("proxyUrl", &Site::ProxyURL)
      .Field("updateTrack", &Site::UpdateTrack)
      .Field("autoAddFoundDevices", &Site::AutoAddFoundDevices)
      .Field("supportedApplications", &Site::SupportedApplications)
      .Field("maxDevices", &Site::MaxDevices)
      .Field("maxParallelFirmwareDeployments", &Site::MaxParallelFirmwareDeployments)
      .Field("maxConfigurableParallelFirmwareDeployments",
             &Site::MaxConfigurableParallelFirmwareDeployments)
      .Field("localIPs", &Site::LocalIPs)
      .Field("plugins", &Site::Plugins)
      .Field("organizationID", &Site::OrganizationID)
      .Field("organizationName", &Site::OrganizationName)
      .Field("remoteAccess", &Site::RemoteAccess)
      .Field("blockDeviceInterface", &Site::BlockDeviceInterface)
      .Field("blockDeviceWebInterface", &Site::BlockDeviceWebInterface)
      .Field("automaticDeviceDiscovery", &Site::AutomaticDeviceDiscovery)
      .Field("isDULO", &Site::IsDULO)
      .Field("kvxCompat", &Site::KvxCompat)
      .Field("deviceUsersMaintainedByTheSystem", &Site::DeviceUsersMaintainedByTheSystem);
  // The records nested in Site need bindings of their own, because the Site entry only hands out
  // the member that holds them. SitePolicyConnection and LocalIPList are also reached from Site
  // but are not bound in this function.
  RecordFields<IpRange>(s, "IpRange")
      .Field("id", &IpRange::ID)
      .Field("name", &IpRange::Name)
      .Field("ipCount", &IpRange::IPCount);
  RecordFields<SupportedApplication>(s, "SupportedApplication")
      .Field("id", &SupportedApplication::ID)
      .Field("name", &SupportedApplication::Name);
  RecordFields<Plugin>(s, "Plugin")
      .Field("pluginId", &Plugin::PluginID)
      .Field("name", &Plugin::Name)
      .Field("version", &Plugin::Version)
      .Field("track", &Plugin::Track)
      .Field("status", &Plugin::Status)
      .Field("detailedStatus", &Plugin::DetailedStatus);
  RecordFields<RemoteAccess>(s, "RemoteAccess").Field("status", &RemoteAccess::Status);
  RecordFields<DeviceUsersMaintainedByTheSystem>(s, "DeviceUsersMaintainedByTheSystem")
      .Field("username", &DeviceUsersMaintainedByTheSystem::Username)
      .Field("appliedSuccessCount", &DeviceUsersMaintainedByTheSystem::AppliedSuccessCount)
      .Field("appliedFailedCount", &DeviceUsersMaintainedByTheSystem::AppliedFailedCount);
}

// Each alias answers with its own arguments (variables resolved by the engine), not with the
// first allPolicies argument of the query text: otherwise two aliases with different filters
// would both get the first one's policies.
errors::Result<graphql::Value> queryResolver::AllPolicies(const graphql::ResolveParams& p) const {
  std::optional<std::string> id;
  std::vector<std::string> tags;
  // Without an input object both filters stay empty, an absent id and no tags, and ShownPolicies
  // still runs with them.
  if (const Json* in = args::Member(p.args, "input")) {
    if (const Json* v = args::Member(*in, "id")) id = v->get<std::string>();
    tags = args::Texts(args::Member(*in, "tags"));
  }
  return ShownPolicies(id, tags);
}

// Fills one Site from the policy handler, the site record, the account handler and the
// configuration. All these reads happen whichever fields the query selects. There are two error
// returns, the check on device connections and a failed account listing, and either one gives up
// the whole object rather than a part of it.
errors::Result<graphql::Value> queryResolver::resolveSite(const graphql::ResolveParams& p) const {
  // Checked before anything is read, so a refused query costs no handler calls.
  if (hasMoreThanOneDeviceConnectionFields(p.info))
    return tl::unexpected(ErrMoreThanOneDeviceConnectionsInQuery);
  auto out = std::make_shared<Site>();
  Resolver conv(*sources_);
  // A policy whose Hidden flag is unset counts as visible; only an explicit true keeps it out.
  for (const auto& pol : r_->policyHandler->AllSiteApplied())
    if (!pol.Hidden.value_or(false)) out->SitePolicies.push_back({conv.newGQLPolicy(pol, true)});

  // Held in one local for the rest of the method, so that all fields taken from the record come
  // from the same read.
  const types::Site site = r_->getSite();
  out->ID = site.ID;
  out->Name = site.Name.value_or("");
  out->Comment = site.Comment.value_or("");
  out->Hostname = site.Hostname.value_or("");
  out->OS = site.OS.value_or("");
  out->Architecture = site.Architecture.value_or("");
  if (site.SupportedApplications)
    for (const auto& a : *site.SupportedApplications)
      if (!a.Hidden) out->SupportedApplications.push_back({a.ID, a.Name});
  if (site.IPRanges) {
    // Created before the loop so that a recorded but empty list stays an empty list, while a
    // record without ranges leaves the member unset.
    out->IPRanges.emplace();
    for (const auto& r : *site.IPRanges) out->IPRanges->push_back({r.ID, r.Name, r.IPCount()});
  }
  if (site.PluginsInfo)
    for (const auto& pl : *site.PluginsInfo)
      // The system writes no plugin entries; any status but zero counts as a crash.
      out->Plugins.push_back({pl.PluginID, pl.Name, pl.Version, pl.Track,
                              pl.Status == types::PluginStatus{} ? "STARTED" : "CRASHED",
                              pl.DetailedStatus});
  out->RemoteAccess.Status = RemoteAccessText(site.RemoteAccessStatus);

  // Without an account handler the list stays empty and the query succeeds; a handler that reports
  // an error fails the query.
  if (r_->deviceAccountHandler) {
    auto accounts = r_->deviceAccountHandler->ListAccountsInPasswordPolicy({});
    if (!accounts)
      return tl::unexpected(errors::Error(fmt::format(
          "failed to run ListAccountsInPasswordPolicy err: {}", accounts.error().Message())));
    for (auto& a : *accounts)
      out->DeviceUsersMaintainedByTheSystem.push_back(
          {std::move(a.Username), a.AppliedSuccessCount, a.AppliedFailedCount});
  }

  // Both the callback and its result may be missing, and ProxyURL then stays empty. The URL goes
  // through RedactedProxyURL because it may carry a password that API clients should not see.
  if (r_->proxyURL)
    if (auto url = r_->proxyURL()) out->ProxyURL = RedactedProxyURL(*url);
  out->UpdateTrack = r_->track.String();
  // With no handler or no loaded file, the list is built from an empty configuration, so the
  // connection URLs of the site record are still taken into account.
  if (r_->configHandler && r_->configHandler->GetFileConfig())
    out->LocalIPs =
        MakeLocalIPList(*r_->configHandler->GetFileConfig(), site.ConnectionURLs.value_or(""));
  else
    out->LocalIPs = MakeLocalIPList(config::FileConfig("", config::FileSettings{}),
                                    site.ConnectionURLs.value_or(""));
  out->ConnectToCloud = site.Connected.value_or(false);
  // Both fields are filled from the one recorded flag and so can't differ in an answer.
  out->IsConnectedToCloud = out->HasInternet = site.HasInternetConnection.value_or(false);
  out->Version = site.SiteVersion.value_or("");
  out->BasicAuthAllowed = site.AllowBasicAuth.value_or(false);
  out->AutoAddFoundDevices = site.AutoAddFoundDevices.value_or(false);
  out->MaxDevices = site.MaxNbrOfSiteDevices.value_or(0);
  // Falls back to 1, the model's own default, rather than to 0 as MaxDevices does.
  out->MaxParallelFirmwareDeployments = site.MaxParallelFirmwareDeployments.value_or(1);
  // Copied as optionals, unlike the texts above, so an unset organization stays distinct from an
  // empty one.
  out->OrganizationID = site.OrganizationID;
  out->OrganizationName = site.OrganizationName;
  out->AutomaticDeviceDiscovery = site.AutomaticDeviceDiscovery.value_or(false);
  out->IsDULO = site.DULORuntime.value_or(false);
  out->KvxCompat = site.KvxCompat.value_or(false);
  // Handed over as pointer to const: the record is complete here and is not changed afterwards.
  return graphql::RecordValue(std::shared_ptr<const Site>(std::move(out)));
}

}  // namespace devicemanagement
