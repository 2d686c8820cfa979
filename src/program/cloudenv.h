// The cloud environment (dev, stage, prod) and the base URLs of the cloud services formed for
// it. Each environment's hosts are settings: TARN_SC_CLOUD_API_URL_<ENV> and
// TARN_SC_USEROPS_URL_<ENV> (full "https://host[:port]" bases, <ENV> in upper case) replace
// the built-in hosts, so that a test can point the program at a simulated cloud.
// Pure functions over the environment; thread-safe.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/client.h"

namespace program {

inline constexpr const char* kCloudEnvPlaceholder = "%s";

// The stored environment ("" when none) is read through this function (provisioning's
// CloudEnvironment).
using StoredCloudEnvironment = std::function<errors::Result<std::string>()>;

// The cloudenv flag wins; else the stored value; empty means "prod".
errors::Result<std::string> GetCloudEnvironment(const StoredCloudEnvironment& stored,
                                                const std::string& flag_value);

// "https://<cloud API host of env>/deviceSoftwareDeploy".
errors::Result<std::string> GetDSDCloudBaseURL(const std::string& env);

// The same as templates: the environment stands as "%s" in the host (unless a setting
// overrides the base, which then has no placeholder).
std::string DSDCloudBaseURLTemplate();
std::string UserOperationsURLTemplate();
std::string TaskServiceBaseURLTemplate();
// The cloud API host of the environment ("%s"): heartbeats, entities, logs.
std::string CloudAPIURLTemplate();
// The certificate-issuing host ("/issue") and the mutual-TLS certificate host ("/renew"):
// settings TARN_SC_CERT_ISSUE_URL_<ENV> and TARN_SC_CERT_RENEW_URL_<ENV>.
std::string CertIssueURLTemplate();
std::string CertRenewURLTemplate();
// "https://<metrics back-end host of env>" (no path): setting TARN_SC_METRICS_URL_<ENV>.
errors::Result<std::string> MetricsBaseURL(const std::string& env);
// The production cloud API's health URL.
std::string HealthURL();

// One HTTP exchange (a plain or a proxied client's Do).
using HTTPExchange =
    std::function<errors::Result<http::client::Response>(const http::client::Request&)>;

// 0 unreachable (with a WARN line), 1 answered with another status, 2 answered 200. A stop
// ends the request.
int ConsolidatedEndpointReachable(const HTTPExchange& client, std::stop_token stop = {});

}  // namespace program
