/*
 * Chooses one of three cloud environments and builds service URLs for it, with a non-empty setting
 * replacing the built-in host. The exported functions that take an environment reject unknown
 * names first and then look up the setting for that one environment. The template functions take
 * none, so they accept an override from whichever environment has one. Service paths are appended
 * after the host is chosen, so an override must be a bare base without a trailing slash.
 */
#include "program/cloudenv.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/utils/settings.h"

namespace program {

namespace {

bool KnownEnv(const std::string& e) { return e == "dev" || e == "stage" || e == "prod"; }

// The cast to unsigned char is needed because toupper is undefined for the negative values that a
// signed char gives for bytes above 127.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Setting(const std::string& name) { return utils::Getenv(name.c_str()); }

// The built-in hosts are "api.<env>.tarncloud.com".
std::string ApiBase(const std::string& env) {
  if (auto o = Setting("TARN_SC_CLOUD_API_URL_" + Upper(env)); !o.empty()) return o;
  return fmt::format("https://api.{}.tarncloud.com", env);
}

std::string TemplateBase(const char* setting_prefix, const char* host_template) {
  // A setting for any environment replaces the template (tests run one simulated cloud).
  for (const char* env : {"PROD", "STAGE", "DEV"}) {
    // PROD is tried first, so with both PROD and DEV set, the PROD value is the one returned.
    if (auto o = Setting(std::string(setting_prefix) + env); !o.empty()) return o;
  }
  return host_template;
}

}  // namespace

errors::Result<std::string> GetCloudEnvironment(const StoredCloudEnvironment& stored,
                                                const std::string& flag_value) {
  if (!flag_value.empty()) {
    if (KnownEnv(flag_value)) return flag_value;
    return errors::Failf("invalid cloud environment {} specified", flag_value);
  }
  // The store is read only when no flag is given, so a failing store does not block a caller that
  // names the environment.
  auto s = stored();
  if (!s) return errors::Fail(s.error());
  if (s->empty()) return std::string("prod");
  if (KnownEnv(*s)) return *s;
  return errors::Failf("invalid cloud environment {} specified", *s);
}

errors::Result<std::string> GetDSDCloudBaseURL(const std::string& env) {
  if (!KnownEnv(env)) return errors::Failf("invalid cloudEnvironment {}", env);
  return ApiBase(env) + "/deviceSoftwareDeploy";
}

std::string DSDCloudBaseURLTemplate() {
  return TemplateBase("TARN_SC_CLOUD_API_URL_", "https://api.%s.tarncloud.com") +
         "/deviceSoftwareDeploy";
}

std::string UserOperationsURLTemplate() {
  return TemplateBase("TARN_SC_USEROPS_URL_", "https://userops.%s.tarncloud.com") +
         "/registeruseroperations";
}

std::string CloudAPIURLTemplate() {
  return TemplateBase("TARN_SC_CLOUD_API_URL_", "https://api.%s.tarncloud.com");
}

std::string TaskServiceBaseURLTemplate() { return CloudAPIURLTemplate() + "/tms"; }

std::string CertIssueURLTemplate() {
  return TemplateBase("TARN_SC_CERT_ISSUE_URL_", "https://pki.%s.tarncloud.com") + "/issue";
}

std::string CertRenewURLTemplate() {
  return TemplateBase("TARN_SC_CERT_RENEW_URL_", "https://mtls-pki.%s.tarncloud.com") + "/renew";
}

errors::Result<std::string> MetricsBaseURL(const std::string& env) {
  if (!KnownEnv(env)) return errors::Failf("invalid cloud environment {} specified", env);
  if (auto o = Setting("TARN_SC_METRICS_URL_" + Upper(env)); !o.empty()) return o;
  return fmt::format("https://metrics.{}.tarncloud.com", env);
}

std::string HealthURL() { return ApiBase("prod") + "/health"; }

int ConsolidatedEndpointReachable(const HTTPExchange& client, std::stop_token stop) {
  http::client::Request req;
  req.url = HealthURL();
  req.stop = stop;
  // An empty function becomes an ordinary error result, so it takes the same path as a failed
  // request and yields 0.
  auto r = client ? client(req) : errors::Result<http::client::Response>(errors::Fail("no client"));
  if (!r) {
    logging::Warnf("Could not reach consolidated endpoint: {}", req.url);
    return 0;
  }
  return r->status_code == 200 ? 2 : 1;
}

}  // namespace program
