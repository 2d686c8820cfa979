// The site mutations: the site record's settings, cloud connection flag, proxy, address
// ranges, basic authentication and re-provisioning of the site's certificates.
#include <fmt/format.h>

#include "api/devicemanagement/args.h"
#include "api/devicemanagement/mutation_model.h"
#include "api/devicemanagement/mutation_resolver.h"
#include "base/base64/base64.h"
#include "base/log/log.h"
#include "graphql/record.h"

namespace devicemanagement {
namespace {

using args::Member;
using args::Texts;
using graphql::Json;

// Reports the failure as data in a successful result. resolveUpdateSite() looks for this Error
// member and turns it into a general error.
graphql::Value SiteErrorPayload(std::string kind) {
  auto out = std::make_shared<UpdateSitePayload>();
  out->Error = SiteError{std::move(kind)};
  return graphql::RecordValue(std::shared_ptr<const UpdateSitePayload>(std::move(out)));
}

// Both bounds are allowed values: 1 and 100 pass, while 0 and 101 are refused.
constexpr std::int64_t kMinParallelFirmwareDeployments = 1;
constexpr std::int64_t kMaxParallelFirmwareDeployments = 100;
constexpr auto kRestartAfterNewCerts = std::chrono::seconds(2);

}  // namespace

// Gathers the given fields in a partial site, checks them, and writes them in one transaction. The
// input checks come before the transaction opens, so refused input never takes the writer lock.
errors::Result<graphql::Value> mutationResolver::resolveUpdateSiteV2(
    const graphql::ResolveParams& p) const {
  const Json& in = InputOf(p);
  types::Site partial;
  if (const Json* v = Member(in, "name")) partial.Name = v->get<std::string>();
  if (const Json* v = Member(in, "comment")) partial.Comment = v->get<std::string>();
  if ((partial.Name && TooLong(*partial.Name)) || (partial.Comment && TooLong(*partial.Comment)))
    return SiteErrorPayload("EXCEED_MAX_INPUT_LENGTH");
  // The mere presence of the field is refused, whatever its value: an explicit false is turned
  // down just like true.
  if (Member(in, "blockDeviceWebInterface"))
    return SiteErrorPayload("BLOCK_DEVICE_WEB_INTERFACE_NOT_SUPPORTED");
  if (const Json* v = Member(in, "maxParallelFirmwareDeployments")) {
    const auto n = v->get<std::int64_t>();
    // One error kind covers both ends of the range, so a value of 0 is also reported as exceeding
    // the maximum.
    if (n < kMinParallelFirmwareDeployments || n > kMaxParallelFirmwareDeployments)
      return SiteErrorPayload("EXCEED_MAX_PARALLEL_FW_DEPLOY");
    partial.MaxParallelFirmwareDeployments = n;
  }
  if (const Json* v = Member(in, "autoAddFoundDevices"))
    partial.AutoAddFoundDevices = v->get<bool>();
  if (const Json* v = Member(in, "automaticDeviceDiscovery"))
    partial.AutomaticDeviceDiscovery = v->get<bool>();
  if (const Json* v = Member(in, "kvxCompat")) partial.KvxCompat = v->get<bool>();
  // The ID comes from the running site and not from the request, so a client cannot direct the
  // update at another record.
  partial.ID = m_->site->SiteID();

  auto tx = m_->store->MustBegin(true);
  // Must follow tx, so that it is destroyed first and can still reach the transaction. It covers
  // the incompatible-policies return and a failed Put.
  struct Rollback {
    eventsource::Transaction& tx;
    ~Rollback() { tx.MustRollback(); }
  } rb{tx};
  // Checked while the writer lock is held: no policy can gain a root password before commit.
  if (partial.KvxCompat.value_or(false) && !r_->policyHandler->KVXCompatible())
    return SiteErrorPayload("KVX_INCOMPATIBLE_POLICIES");
  if (auto st = tx.Put(partial); !st) return tl::unexpected(st.error());
  tx.MustCommit();
  // A payload with nothing set means success. resolveUpdateSite() depends on every successful
  // result of this method being an UpdateSitePayload record.
  return graphql::RecordValue(std::make_shared<const UpdateSitePayload>());
}

// Answers a mutation through the ordinary site query, with the mutation's own parameters, so the
// requested fields are resolved the same way in both.
errors::Result<graphql::Value> mutationResolver::SiteAnswer(const graphql::ResolveParams& p) const {
  return queryResolver(r_).resolveSite(p);
}

errors::Result<graphql::Value> mutationResolver::resolveUpdateSite(
    const graphql::ResolveParams& p) const {
  auto v2 = resolveUpdateSiteV2(p);
  // The cell is used without a null or kind test, because resolveUpdateSiteV2() returns nothing
  // but UpdateSitePayload records on success. The failed Result has to be tested first, since it
  // has no value to look into.
  if (!v2 || static_cast<const UpdateSitePayload*>(v2->AsCell()->RecordPtr())->Error)
    return errors::Fail("unable to update site");
  // The update's transaction has ended by now, so the query sees the committed site. If this read
  // fails the client gets the same error text, although the update itself is already stored.
  auto site = SiteAnswer(p);
  if (!site) return errors::Fail("unable to update site");
  return site;
}

// Serves both directions: the flag is stored as given, and no other field of the partial site is
// set.
errors::Result<graphql::Value> mutationResolver::resolveConnectToCloud(bool connect) const {
  types::Site partial;
  partial.Connected = connect;
  if (auto st = m_->site->UpdateSite(std::move(partial)); !st) return tl::unexpected(st.error());
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::resolveSetSiteProxy(
    const graphql::ResolveParams& p) const {
  // Stays unset when the request has no URL, and is passed on in that state. The handler can thus
  // tell "no proxy given" from a URL with some text.
  std::optional<std::string> url;
  if (const Json* v = Member(InputOf(p), "proxyUrl")) url = v->get<std::string>();
  if (url && TooLong(*url)) return errors::Fail("non valid site proxy input");
  if (auto st = m_->setProxy(url); !st) return tl::unexpected(st.error());
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::resolveAddIPRange(
    const graphql::ResolveParams& p) const {
  const std::string name = InputOf(p).at("name").get<std::string>();
  const auto ranges = Texts(Member(InputOf(p), "ipRanges"));
  // An absent list and an empty one are treated alike, and neither reaches the site handler.
  if (ranges.empty()) return errors::Fail("the IPs list can not be empty");
  auto added = m_->site->AddIPRange(name, ranges);
  if (added.Err) return tl::unexpected(*added.Err);
  // The ID and the count come from the handler's result, while the name is the one sent in the
  // request.
  return graphql::Value(Json{{"id", added.ID}, {"name", name}, {"ipCount", added.Count}});
}

errors::Result<graphql::Value> mutationResolver::DeleteIPRange(
    const graphql::ResolveParams& p) const {
  if (auto st = m_->site->DeleteIPRange(InputOf(p).at("id").get<std::string>()); !st)
    return tl::unexpected(st.error());
  return EmptyPayload(false);
}

errors::Result<graphql::Value> mutationResolver::resolveScanIPRanges(
    const graphql::ResolveParams& p) const {
  const auto ranges = Texts(Member(InputOf(p), "ipRanges"));
  if (ranges.empty()) return errors::Fail("the IPs list can not be empty");
  // The ranges go to a single discovery run; nothing in this method adds them to the site's stored
  // ranges.
  if (auto st = m_->discoverOnce(ranges); !st) return tl::unexpected(st.error());
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::SetBasicAuthAllowed(
    const graphql::ResolveParams& p) const {
  if (auto st = m_->site->SetBasicAuthAllowed(InputOf(p).at("allowed").get<bool>()); !st)
    return tl::unexpected(st.error());
  return EmptyPayload();
}

errors::Result<graphql::Value> mutationResolver::resolveGetCsr(
    const graphql::ResolveParams&) const {
  // The handler is optional, so it has to be tested before each use. resolveSetSiteCerts() makes
  // the same test.
  if (!m_->reProvisionHandler) return errors::Fail("reprovisioning not activated");
  auto csrs = m_->reProvisionHandler->GenerateCSR();
  if (!csrs) {
    logging::Warnf("could not generate csr, {}", csrs.error());
    return tl::unexpected(csrs.error());
  }
  // Protects the three index accesses below. The requests are told apart by position alone: 0 is
  // the GraphQL API, 1 is MQTT and 2 is the CA, so the handler's order must not change without
  // this mapping.
  if (csrs->size() < 3) return errors::Fail("could not generate CSR: too few signing requests");
  return graphql::Value(Json{{"gqlApiPem", base64::Encode((*csrs)[0])},
                             {"mqttPem", base64::Encode((*csrs)[1])},
                             {"caPem", base64::Encode((*csrs)[2])}});
}

errors::Result<graphql::Value> mutationResolver::resolveSetSiteCerts(
    const graphql::ResolveParams& p) const {
  if (!m_->reProvisionHandler) return errors::Fail("reprovisioning not activated");
  const Json& in = InputOf(p);
  // The organization name is taken from the stored site and not from the request; when it is unset
  // the handler receives an empty string.
  const types::Site site = r_->getSite();
  auto st = m_->reProvisionHandler->SetNewCerts(
      in.at("gqlApiCert").get<std::string>(), in.at("mqttCert").get<std::string>(),
      in.at("caCert").get<std::string>(), in.at("orgCaCert").get<std::string>(),
      site.OrganizationName.value_or(""));
  if (!st) {
    logging::Infof("could not set certs, {}", st.error());
    return tl::unexpected(st.error());
  }
  // Reached only when the new certificates were accepted, so a refused set causes no restart. The
  // callback is optional, and the two-second delay leaves time for this answer to go out.
  if (m_->restartAfter) m_->restartAfter(kRestartAfterNewCerts);
  return EmptyPayload();
}

}  // namespace devicemanagement

namespace devicemanagement {

// Has two steps, chosen by the presence of a key. Without one it provisions new keys and returns
// the public part; with a registered key it enables that key and returns null as publicKey.
errors::Result<graphql::Value> mutationResolver::resolveEnableSiteRemoteAccess(
    const graphql::ResolveParams& p) const {
  if (!m_->remoteAccessHandler) return errors::Fail("remote access is not available");
  const Json* key = Member(InputOf(p), "registeredPublicKey");
  if (!key) {
    auto pub = m_->remoteAccessHandler->ProvisionNewKeys();
    if (!pub) return tl::unexpected(pub.error());
    return graphql::Value(Json{{"publicKey", *pub}});
  }
  // The client restarts whatever the key: a refused key leaves the old one running again.
  m_->remoteAccessHandler->Stop();
  // The result is kept and tested only after Start(). Returning on the error right here would
  // leave the client stopped.
  auto st = m_->remoteAccessHandler->EnableKey(key->get<std::string>());
  m_->remoteAccessHandler->Start();
  if (!st) return tl::unexpected(st.error());
  return graphql::Value(Json{{"publicKey", nullptr}});
}

errors::Result<graphql::Value> mutationResolver::DisableSiteRemoteAccess(
    const graphql::ResolveParams&) const {
  if (!m_->remoteAccessHandler) return errors::Fail("remote access is not available");
  if (auto st = m_->remoteAccessHandler->DisableKey(); !st) return tl::unexpected(st.error());
  return EmptyPayload();
}

}  // namespace devicemanagement
