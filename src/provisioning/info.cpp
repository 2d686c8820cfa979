/*
 * Checks a set of signed certificates against the site's private keys and turns it into an Info
 * with IDs and TLS identities. CheckProvisioningInfo stops at the first failure and works down
 * from the organisation CA to the SC CA and then the certificates that are paired with keys.
 * CertPEMsToSignedCertificates prepares a set from base64 input, while GetProvisioningInfo repeats
 * the check on what the database holds and treats a failure there as fatal.
 */
#include <algorithm>

#include "base/base64/base64.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "database/sql/db.h"
#include "provisioning/crypto.h"
#include "provisioning/provisioning.h"

namespace provisioning {

namespace {

// "<context>, <cause>" keeping the cause.
errors::Error Comma(const errors::Error& cause, std::string_view context) {
  return errors::Error::WithText(cause, fmt::format("{}, {}", context, cause.Message()));
}

// The key is checked against the first certificate in the text, so a returned identity holds a
// matching pair; further certificates are dropped.
errors::Result<TLSIdentity> Pair(const std::string& cert_pem, const std::string& key_pem) {
  auto first = crypto::FirstCertificatePem(cert_pem);
  if (!first) return errors::Fail(first.error());
  if (auto s = crypto::CheckKeyPair(*first, key_pem); !s) return errors::Fail(s.error());
  return TLSIdentity{*first, key_pem};
}

}  // namespace

errors::Result<std::pair<std::string, std::string>> ParseIDs(const std::string& cert_pem) {
  auto facts = crypto::ParseCertificate(cert_pem);
  if (!facts) return errors::Fail(facts.error());
  const std::string& cn = facts->common_name;
  auto sep = cn.find(';');
  // A ';' wins over a ':', so "a:b;7" gives site ID "7". The ':' is tried when there is no ';' or
  // nothing stands before it: ";x:7" finds ':' at 2 and also gives "7".
  if (sep == std::string::npos || sep == 0) sep = cn.find(':');
  if (sep == std::string::npos || sep == 0) {
    return errors::Fail("failed to parse site id from common name, missing ';' or ':'");
  }
  // front() below is undefined on an empty list, hence this guard; with several organisations the
  // first one counts.
  if (facts->organizations.empty())
    return errors::Fail("failed to parse org id Subject.Organization");
  return std::pair{cn.substr(sep + 1), facts->organizations.front()};
}

errors::Result<Info> CheckProvisioningInfo(const PrivateKeysPEM& keys,
                                           const SignedCertificates& c) {
  if (auto s = crypto::ParseCertificate(c.OrgCaCertPem); !s)
    return errors::Fail(Comma(s.error(), "failed to parse org CA cert"));
  if (auto s = crypto::ParseCertificate(c.ScCaCertPem); !s)
    return errors::Fail(Comma(s.error(), "failed to parse SC CA cert"));
  // The IDs are read from this certificate, so its chain to the organisation CA is verified first.
  if (auto s = crypto::VerifyCertificate(c.ScCaCertPem, c.OrgCaCertPem); !s) {
    return errors::Fail(Comma(s.error(), "failed to verify SC CA cert chain"));
  }
  auto ids = ParseIDs(c.ScCaCertPem);
  if (!ids) return errors::Fail(Comma(ids.error(), "failed to parse site or org id"));
  Info info;
  info.SiteID = ids->first;
  info.OrgID = ids->second;
  info.OrgName = c.OrgName;
  info.OrgCaCertPem = *crypto::FirstCertificatePem(c.OrgCaCertPem);
  info.ScCaCertPem = *crypto::FirstCertificatePem(c.ScCaCertPem);

  if (auto s = crypto::ParseCertificate(c.ScMQTTCertPem); !s)
    return errors::Fail(Comma(s.error(), "failed to parse SC MQTT cert"));
  auto mqtt = Pair(c.ScMQTTCertPem, keys.MQTTKey);
  if (!mqtt) return errors::Fail("failed to create SC MQTT TLS cert");
  info.ScMQTTTLSCert = *mqtt;

  // The cloud certificate is optional: without one, ScCloudTLSCert stays empty. Sets from
  // CertPEMsToSignedCertificates take that path, as it leaves ScCloudCertPem unset.
  if (!c.ScCloudCertPem.empty()) {
    if (auto s = crypto::ParseCertificate(c.ScCloudCertPem); !s) {
      return errors::Fail(Comma(s.error(), "failed to parse SC Cloud cert"));
    }
    auto cloud = Pair(c.ScCloudCertPem, keys.CloudKey);
    if (!cloud) return errors::Fail("failed to create SC Cloud TLS cert");
    info.ScCloudTLSCert = *cloud;
  }

  if (auto s = crypto::ParseCertificate(c.ScServerCertPem); !s) {
    return errors::Fail(Comma(s.error(), "failed to parse SC server cert"));
  }
  if (auto s = crypto::VerifyCertificate(c.ScServerCertPem, c.OrgCaCertPem); !s) {
    return errors::Fail(Comma(s.error(), "failed to verify SC server cert chain"));
  }
  auto server = Pair(c.ScServerCertPem, keys.ServerKey);
  if (!server) return errors::Fail(Comma(server.error(), "failed to create SC server TLS cert"));
  info.ScServerTLSCert = *server;

  logging::Infof("SiteId {}, OrgID {}, OrgName {}", text::Quote(info.SiteID),
                 text::Quote(info.OrgID), text::Quote(info.OrgName));
  return info;
}

SignedCertificates CertPEMsToSignedCertificates(const std::string& server_b64,
                                                const std::string& mqtt_b64,
                                                const std::string& ca_b64,
                                                const std::string& org_ca_b64,
                                                const std::string& org_name) {
  std::array<std::string, 4> out;
  // This order reverses the parameters and must match the out indexes below: 0 organisation CA, 1
  // SC CA, 2 MQTT, 3 server.
  const std::string* in[] = {&org_ca_b64, &ca_b64, &mqtt_b64, &server_b64};
  for (std::size_t i = 0; i < 4; ++i) {
    auto d = base64::Decode(*in[i]);
    // One input that does not decode discards the whole set, organisation name included, so no
    // caller gets a partly filled one.
    if (!d) return {};
    std::erase(*d, '\r');
    out[i] = std::move(*d);
  }
  SignedCertificates c;
  c.OrgCaCertPem = out[0];
  c.ScCaCertPem = out[1];
  c.ScMQTTCertPem = out[2];
  c.ScServerCertPem = out[3];
  c.OrgName = org_name;
  return c;
}

std::pair<Info, bool> Handler::GetProvisioningInfo() {
  auto certs = ReadCertsFromDB();
  if (!certs) {
    // Missing certificates are a normal state and give found = false; another read error must not
    // pass for it, so it panics.
    if (certs.error().Is(sql::ErrValueNotFound)) {
      logging::Infof("Failed to get stored certs (an auto generated site)  {}", certs.error());
      return {Info{}, false};
    }
    logging::Panicf("Failed to get stored certs, {}", certs.error());
  }
  auto keys = ReadPrivateKeysFromDB();
  // Once certificates are stored, the keys must be there too. The dereferences below rely on
  // Panicf not returning.
  if (!keys) logging::Panicf("Failed to get stored keys, {}", keys.error());
  auto info = CheckProvisioningInfo(*keys, *certs);
  if (!info) logging::Panicf("Unexpected error parsing stored provisioning info, {}", info.error());
  return {*info, true};
}

}  // namespace provisioning
