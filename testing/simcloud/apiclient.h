// Requests to a running controller's management API on 127.0.0.1 (GraphQL on "/query", and
// other JSON endpoints), with permission tokens minted by the simulated cloud's organisation CA.
// Test-only.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "httpclient/client.h"
#include "testing/jwt/jwt.h"
#include "testing/simcloud/simcloud.h"

namespace simcloud {

// POSTs JSON to a path of a running controller's API on 127.0.0.1 with a permission token of
// the given operations for the user sub.
class PermissionClient {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    nlohmann::json value;  // the parsed body; discarded when it is not JSON
  };
  PermissionClient(const SimCloud& cloud, int port, const std::string& path, std::string sub)
      : cloud_(cloud),
        url_(fmt::format("https://127.0.0.1:{}{}", port, path)),
        sub_(std::move(sub)) {}
  // A failed exchange is a test failure and an empty answer.
  Answer Post(const std::vector<std::string>& ops, const nlohmann::json& body) {
    nlohmann::json claims{{"iss", "JWTSigner"},
                          {"organizationId", cloud_.OrgID()},
                          {"operations", ops},
                          {"sub", sub_}};
    http::client::Request r;
    r.method = "POST";
    r.url = url_;
    r.header.Set("X-Tarn-User-Permission", testjwt::Mint("RS256", cloud_.OrgCA().key_pem, claims));
    r.header.Set("Content-Type", "application/json");
    r.body = body.dump();
    auto res = client_.Do(r);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Message());
    if (!res) return {};
    return {res->status_code, res->body, nlohmann::json::parse(res->body, nullptr, false)};
  }

 private:
  static http::client::Options Insecure() {
    http::client::Options o;
    o.verify_peer = false;
    return o;
  }
  const SimCloud& cloud_;
  std::string url_, sub_;
  http::client::Client client_{Insecure()};
};

class APIClient {
 public:
  APIClient(const SimCloud& cloud, int port) : client_(cloud, port, "/query", "user-7") {}
  // The parsed answer; a failed exchange or a status other than 200 is a test failure.
  nlohmann::json Query(const std::vector<std::string>& ops, const std::string& q,
                       const nlohmann::json& variables = nullptr) {
    auto a = client_.Post(ops, {{"query", q}, {"variables", variables}});
    if (a.status != 0) {
      EXPECT_EQ(a.status, 200) << a.body;
    }
    return a.value;
  }
  nlohmann::json Admin(const std::string& q, const nlohmann::json& variables = nullptr) {
    return Query({"qiv_admin"}, q, variables);
  }
  nlohmann::json Viewer(const std::string& q, const nlohmann::json& variables = nullptr) {
    return Query({"qiv_viewer"}, q, variables);
  }

 private:
  PermissionClient client_;
};

}  // namespace simcloud
