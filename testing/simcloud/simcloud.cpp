/*
 * Plays the provisioning client against a controller: it fetches the controller's certificate
 * requests, signs them with CAs made here, and posts the results back. Provision drives the
 * exchange in order through FetchCSRs, Sign and ProvisionBody, with Request carrying both HTTPS
 * calls. The first failing step ends the exchange with its error. New must come first, since the
 * organisation CA it creates signs in every later Sign call and its ID goes into the /csr query.
 */
#include "testing/simcloud/simcloud.h"

#include <curl/curl.h>

#include "base/base64/base64.h"

namespace simcloud {

errors::Result<SimCloud> SimCloud::New(std::string org_id, std::string org_name) {
  SimCloud c;
  c.org_id_ = std::move(org_id);
  c.org_name_ = std::move(org_name);
  auto ca = certs::NewCA({"Org CA " + c.org_id_, c.org_id_, "", ""}, certs::KeyType::kRSA2048);
  if (!ca) return errors::Fail(ca.error());
  c.org_ca_ = *ca;
  return c;
}

// Signs all four requests or fails as a whole: the first error returns without a partial set.
errors::Result<SignedSet> SimCloud::Sign(const CSRs& csrs) {
  SignedSet s;
  s.org_ca = org_ca_.cert_pem;
  certs::CertSpec ca_spec;
  ca_spec.is_ca = true;
  auto site_ca = certs::SignCSR(csrs.ca, org_ca_.cert_pem, org_ca_.key_pem, ca_spec);
  if (!site_ca) return errors::Fail(site_ca.error());
  s.site_ca = *site_ca;
  certs::CertSpec leaf;
  auto server = certs::SignCSR(csrs.server, org_ca_.cert_pem, org_ca_.key_pem, leaf);
  if (!server) return errors::Fail(server.error());
  s.server = *server;
  // The site CA key stays with the controller: MQTT and cloud certificates come from a site CA
  // of the cloud's own here, which the controller does not verify.
  auto site_signer = certs::NewCA({"Site signer", org_id_, "", ""});
  // This signer is made anew on each call and its certificate is not part of the returned set, so
  // MQTT and cloud certificates of two calls have different issuers.
  if (!site_signer) return errors::Fail(site_signer.error());
  auto mqtt = certs::SignCSR(csrs.mqtt, site_signer->cert_pem, site_signer->key_pem, leaf);
  if (!mqtt) return errors::Fail(mqtt.error());
  s.mqtt = *mqtt;
  auto cloud = certs::SignCSR(csrs.cloud, site_signer->cert_pem, site_signer->key_pem, leaf);
  if (!cloud) return errors::Fail(cloud.error());
  s.cloud = *cloud;
  return s;
}

nlohmann::json SimCloud::ProvisionBody(const SignedSet& set, const nlohmann::json& extra) const {
  nlohmann::json j = {
      {"orgCaCertPem", base64::Encode(set.org_ca)},
      {"orgName", org_name_},
      {"scCaCertPem", base64::Encode(set.site_ca)},
      {"scServerCertPem", base64::Encode(set.server)},
      {"scMqttCertPem", base64::Encode(set.mqtt)},
      {"scCloudCertPem", base64::Encode(set.cloud)},
      {"cloudEnv", "dev"},
  };
  // Extra members go in last and so replace a default of the same name: {"cloudEnv": "stage"}
  // overrides "dev".
  for (const auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// Status 0 means that no complete HTTP exchange took place, as after a refused connection or the
// 60 s time-out; the body may then hold a partial answer.
Reply SimCloud::Request(const std::string& url, const std::string& method, const std::string& pin,
                        const std::string& body) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string makes libcurl ignore proxy settings from the environment, so the request
  // goes straight to the controller.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  std::string userpwd = "root:" + pin;
  if (!pin.empty()) curl_easy_setopt(h, CURLOPT_USERPWD, userpwd.c_str());
  if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // libcurl keeps only this pointer, so body must stay alive until the transfer ends. The
    // explicit size lets it hold zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // A header name with nothing after the colon removes that header, so a large body is sent
  // without first waiting for a 100 Continue.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  list = curl_slist_append(list, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        // Returning any other count would make libcurl abort the transfer.
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(
      h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        // Called once per header line. "Content-Type: text/plain\r\n" is stored as "content-type"
        // -> "text/plain"; the status line has no colon and is skipped, and a repeated name keeps
        // its last value.
        std::string line(p, s * n);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
          (*static_cast<std::map<std::string, std::string>*>(u))[name] = v;
        }
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

errors::Result<CSRs> SimCloud::FetchCSRs(const std::string& base_url, const std::string& pin,
                                         const std::string& site_id) {
  Reply r =
      Request(fmt::format("{}/csr?orgId={}&siteId={}", base_url, org_id_, site_id), "GET", pin);
  if (r.status != 200) return errors::Failf("/csr answered {}: {}", r.status, r.body);
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an error.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded()) return errors::Fail("/csr answer is no JSON");
  CSRs c;
  for (auto [key, out] : {std::pair{"serverCSRPem", &c.server}, std::pair{"mqttCSRPem", &c.mqtt},
                          std::pair{"caCSRPem", &c.ca}, std::pair{"cloudCSRPem", &c.cloud}}) {
    auto d = base64::Decode(j.value(key, ""));
    if (!d) return errors::Failf("/csr member {} is no base64", key);
    *out = *d;
  }
  return c;
}

errors::Result<Reply> SimCloud::Provision(const std::string& base_url, const std::string& pin,
                                          const std::string& site_id, const nlohmann::json& extra) {
  auto csrs = FetchCSRs(base_url, pin, site_id);
  if (!csrs) return errors::Fail(csrs.error());
  auto set = Sign(*csrs);
  // Stored before the post, so LastSigned shows this set even when the controller refuses it; a
  // failed Sign keeps the earlier one.
  if (set) last_signed_ = *set;
  if (!set) return errors::Fail(set.error());
  // An HTTP refusal or failed connection here is still a successful Result, so callers must check
  // the reply's status.
  return Request(base_url + "/provision", "POST", pin, ProvisionBody(*set, extra).dump());
}

}  // namespace simcloud
