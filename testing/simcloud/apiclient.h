// GraphQL requests to a running controller's management API ("/query" on 127.0.0.1), with
// permission tokens minted by the simulated cloud's organisation CA. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpclient/client.h"
#include "testing/jwt/jwt.h"
#include "testing/simcloud/simcloud.h"

namespace simcloud {

class APIClient {
 public:
  APIClient(const SimCloud& cloud, int port) : cloud_(cloud), url_(fmt::format("https://127.0.0.1:{}/query", port)) {}
  // The parsed answer; a failed exchange or a status other than 200 is a test failure.
  nlohmann::json Query(const std::vector<std::string>& ops, const std::string& q,
                       const nlohmann::json& variables = nullptr) {
    nlohmann::json claims{
        {"iss", "JWTSigner"}, {"organizationId", cloud_.OrgID()}, {"operations", ops}, {"sub", "user-7"}};
    http::client::Request r;
    r.method = "POST";
    r.url = url_;
    r.header.Set("X-Tarn-User-Permission", testjwt::Mint("RS256", cloud_.OrgCA().key_pem, claims));
    r.header.Set("Content-Type", "application/json");
    r.body = nlohmann::json{{"query", q}, {"variables", variables}}.dump();
    auto res = client_.Do(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    if (!res) return nlohmann::json();
    EXPECT_EQ(res->status_code, 200) << res->body;
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  nlohmann::json Admin(const std::string& q, const nlohmann::json& variables = nullptr) {
    return Query({"qiv_admin"}, q, variables);
  }
  nlohmann::json Viewer(const std::string& q, const nlohmann::json& variables = nullptr) {
    return Query({"qiv_viewer"}, q, variables);
  }

 private:
  static http::client::Options Insecure() {
    http::client::Options o;
    o.verify_peer = false;
    return o;
  }
  const SimCloud& cloud_;
  std::string url_;
  http::client::Client client_{Insecure()};
};

}  // namespace simcloud
