#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/base64/base64.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "database/sql/bucket.h"
#include "http/message.h"
#include "provisioning/provisioning.h"
#include "provisioning/store.h"

namespace provisioning {

namespace {

struct ProvisionRequest {
  std::string OrgCaCertPem, OrgName, ScCaCertPem, ScServerCertPem, ScMQTTCertPem, ScCloudCertPem,
      CloudEnv, DeploymentMode, DeviceIAMID, RecommendedFirmwareRule;
  std::optional<bool> UseTrackedTarnOs;
  std::string SiteName, SiteComment, Track, DeviceUsername, DevicePassword;
};

// JSON members matched to the fields without regard to case; unknown members ignored.
errors::Result<ProvisionRequest> DecodeRequest(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return errors::Fail("invalid character in JSON input");
  if (!j.is_object())
    return errors::Failf("provision request: want an object, got {}", j.type_name());
  ProvisionRequest r;
  std::map<std::string, std::string*> texts = {
      {"orgcacertpem", &r.OrgCaCertPem},
      {"orgname", &r.OrgName},
      {"sccacertpem", &r.ScCaCertPem},
      {"scservercertpem", &r.ScServerCertPem},
      {"scmqttcertpem", &r.ScMQTTCertPem},
      {"sccloudcertpem", &r.ScCloudCertPem},
      {"cloudenv", &r.CloudEnv},
      {"deploymentmode", &r.DeploymentMode},
      {"deviceiamid", &r.DeviceIAMID},
      {"recommendedfirmwarerule", &r.RecommendedFirmwareRule},
      {"sitename", &r.SiteName},
      {"sitecomment", &r.SiteComment},
      {"track", &r.Track},
      {"deviceusername", &r.DeviceUsername},
      {"devicepassword", &r.DevicePassword},
  };
  for (const auto& [key, value] : j.items()) {
    std::string k = text::ToLower(key);
    if (k == "usetrackedtarnos") {
      if (value.is_null()) {
        r.UseTrackedTarnOs.reset();
      } else if (value.is_boolean()) {
        r.UseTrackedTarnOs = value.get<bool>();
      } else {
        return errors::Failf("member \"{}\": want a boolean, got {}", key, value.type_name());
      }
      continue;
    }
    auto it = texts.find(k);
    if (it == texts.end()) continue;
    if (value.is_null()) continue;
    if (!value.is_string())
      return errors::Failf("member \"{}\": want a string, got {}", key, value.type_name());
    *it->second = value.get<std::string>();
  }
  return r;
}

std::string ProvisionMetric(const ProvisionRequest& r) {
  auto flag = [](const std::string& s) { return s.empty() ? 0 : 1; };
  nlohmann::json m = {
      {"OrgCaCertPem", flag(r.OrgCaCertPem)},
      {"OrgName", flag(r.OrgName)},
      {"ScCaCertPem", flag(r.ScCaCertPem)},
      {"ScServerCertPem", flag(r.ScServerCertPem)},
      {"ScMQTTCertPem", flag(r.ScMQTTCertPem)},
      {"ScCloudCertPem", flag(r.ScCloudCertPem)},
      {"CloudEnv", flag(r.CloudEnv)},
      {"DeploymentMode", flag(r.DeploymentMode)},
      {"DeviceIAMID", flag(r.DeviceIAMID)},
      {"RecommendedFirmwareRule", flag(r.RecommendedFirmwareRule)},
      {"UseTrackedTarnOs", r.UseTrackedTarnOs ? 1 : 0},
      {"SiteName", flag(r.SiteName)},
      {"SiteComment", flag(r.SiteComment)},
      {"Track", flag(r.Track)},
      {"DeviceUsername", flag(r.DeviceUsername)},
      {"DevicePassword", flag(r.DevicePassword)},
  };
  return m.dump();  // nlohmann::json sorts members by name
}

// The set of the request; empty when a text does not decode.
SignedCertificates ToSignedCertificates(const ProvisionRequest& r) {
  SignedCertificates c = CertPEMsToSignedCertificates(r.ScServerCertPem, r.ScMQTTCertPem,
                                                      r.ScCaCertPem, r.OrgCaCertPem, r.OrgName);
  if (c.OrgCaCertPem.empty() && c.ScCaCertPem.empty()) return {};
  if (!r.ScCloudCertPem.empty()) {
    auto cloud = base64::Decode(r.ScCloudCertPem);
    if (!cloud) return {};
    std::erase(*cloud, '\r');
    c.ScCloudCertPem = std::move(*cloud);
  }
  return c;
}

std::string RemoteAddr(const http::Request& req) {
  return fmt::format("{}:{}", req.remote_address, req.remote_port);
}

}  // namespace

std::pair<std::string, http::Router> Handler::Routes() {
  auto self = shared_from_this();
  nlohmann::ordered_json info = {
      {"Version", config_->GetManifest().Version},
      {"BuildTime", config_->GetManifest().BuildTime.FormatRFC3339Nano()},
      {"GQLVersion", config_->GetManifest().GQLVersion},
  };
  std::string info_body = info.dump();
  http::Router r;
  r.Mount("/csr", [self](http::Request& req) { return self->HandleCSR(req); });
  r.Mount("/provision", [self](http::Request& req) { return self->HandleProvision(req); });
  r.Mount("/info", [info_body](http::Request&) {
    http::Response res;
    res.body = info_body;
    return res;
  });
  return {"/", r};
}

http::Response Handler::HandleCSR(http::Request& req) {
  logging::Infof("Received request to {} from: {}", req.target, RemoteAddr(req));
  if (!req.query.Has("orgId") || !req.query.Has("siteId"))
    return http::Response::Error(400, "Bad Request");
  auto csrs = GetCSRs(req.query.Get("orgId"), req.query.Get("siteId"));
  if (!csrs) {
    // Not fatal: the stored keys stay as they are and the client may try again.
    logging::Errorf("failed to get CSR: {}", csrs.error());
    return http::Response::Error(500);
  }
  nlohmann::ordered_json j = {
      {"serverCSRPem", base64::Encode((*csrs)[0])},
      {"mqttCSRPem", base64::Encode((*csrs)[1])},
      {"caCSRPem", base64::Encode((*csrs)[2])},
      {"cloudCSRPem", base64::Encode((*csrs)[3])},
  };
  return http::Response::Json(200, j.dump());
}

http::Response Handler::HandleProvision(http::Request& req) {
  logging::Infof("Received request to {} from: {}", req.target, RemoteAddr(req));
  std::unique_lock lock(provision_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return http::Response::Error(406, "Already ongoing provisiong request");
  if (!TakeToken()) return http::Response::Error(400, "too many requests in short interval");

  auto body = req.ReadBody();
  errors::Result<ProvisionRequest> decoded =
      body ? DecodeRequest(*body) : errors::Fail(body.error());
  if (!decoded) {
    logging::Warnf("Error {}", decoded.error());
    return http::Response::Error(400, "failed to decode json request");
  }
  const ProvisionRequest& r = *decoded;
  logging::Metric({{"Provision_Metric", ProvisionMetric(r)}});

  // Everything is checked before anything is stored.
  SignedCertificates certs = ToSignedCertificates(r);
  {
    auto keys = ReadPrivateKeysFromDB();
    if (!keys) {
      logging::Errorf("Could not read private keys: {}", keys.error());
      logging::Warnf("could not verify certs");
      return http::Response::Error(400, "failed to verify certificates");
    }
    if (auto info = CheckProvisioningInfo(*keys, certs); !info) {
      logging::Infof("Setting signed certs failed, certs are not valid, {}", info.error());
      logging::Warnf("could not verify certs");
      return http::Response::Error(400, "failed to verify certificates");
    }
  }
  if (IsProvisioned()) {
    logging::Warnf(
        "failed to set certificates, failed to set certificates, SC is already provisioned");
    return http::Response::Error(400, "failed to set certificates");
  }
  track::Track requested = track::StringToTrack(r.Track);
  if (requested.NotProvisioned()) requested = track::NewStable();
  if (!r.CloudEnv.empty() && r.CloudEnv != "dev" && r.CloudEnv != "stage" && r.CloudEnv != "prod") {
    return http::Response::Error(400, R"(cloudEnv should be either "dev", "stage" or "prod"")");
  }
  std::string rule;
  if (!r.RecommendedFirmwareRule.empty()) {
    rule = ConvertStringToRecommendedFirmwareRule(r.RecommendedFirmwareRule);
    logging::Infof("Found recommendedFirmwareRule:{}, during provisioning", rule);
  }

  bool track_stored = false;
  auto also = [&](sql::Tx& tx) -> errors::Status {
    auto stored = tx.GetValue(kKeyTrack);
    bool none = !stored ||
                track::StringToTrack(std::string(stored->begin(), stored->end())).NotProvisioned();
    if (!stored && !stored.error().Is(sql::ErrValueNotFound)) {
      return errors::Failf("could not set track, err: {}", stored.error());
    }
    if (none) {
      if (auto s = SetUpdateTrackTx(tx, requested); !s)
        return errors::Failf("could not set track, err: {}", s.error());
      track_stored = true;
    }
    if (!r.CloudEnv.empty()) {
      if (auto s = tx.SetJSONValue(kKeyCloudEnv, r.CloudEnv); !s) {
        return errors::Wrap(s.error(), "while setting JSON value for cloudEnv");
      }
    }
    if (!r.DeviceIAMID.empty()) {
      if (auto s = tx.SetJSONValue(kKeyDeviceIAMID, r.DeviceIAMID); !s) {
        logging::Warnf("Failed to persist device IAM ID: {}", s.error());
        return errors::Wrap(s.error(), "while setting JSON value for deviceIAMID");
      }
    }
    return {};
  };
  if (auto st = SetSignedCertificates(r.SiteName, r.SiteComment, certs, also); !st) {
    if (st.error().Is(ErrStoreValue)) return http::Response::Error(500, st.error().Message());
    logging::Warnf("failed to set certificates, {}", st.error());
    return http::Response::Error(400, "failed to set certificates");
  }
  if (track_stored) logging::Infof("sets the track to {}", requested.String());
  if (!r.DeviceIAMID.empty())
    logging::Infof("Device IAM ID persisted successfully in database: {}", r.DeviceIAMID);
  if (r.UseTrackedTarnOs && options_.deployer.SaveUseTrackedTarnOs) {
    options_.deployer.SaveUseTrackedTarnOs(*r.UseTrackedTarnOs);
  }
  if (!rule.empty()) {
    if (rule == "LTS" || rule == "LATEST" || rule == "LATEST_LTS") {
      if (options_.deployer.SaveRecommendedFirmwareRule)
        options_.deployer.SaveRecommendedFirmwareRule(rule);
    } else if (options_.deployer.SetFirmwarePolicyForDeviceHost) {
      (void)options_.deployer.SetFirmwarePolicyForDeviceHost(rule);
    }
  }
  std::error_code ec;
  std::filesystem::remove(PinPath(), ec);
  http::Response res;
  res.headers.Set("Content-Type", "application/json");
  return res;
}

}  // namespace provisioning
