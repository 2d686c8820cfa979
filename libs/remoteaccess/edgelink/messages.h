// The edge link's messages on the signaling connection: the cloud's "downlinkRequest" (one
// request, or one chunk of a chunked one) and the site's "downlinkResponse".
//
// Plain value types; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "httpclient/header.h"

namespace edgelink {

inline constexpr const char* kSuccessHeader = "X-Tarn-Remote-Access-Success";
inline constexpr const char* kErrorHeader = "X-Tarn-Remote-Access-Error";

using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct DownlinkRequest {
  std::string apiVersion;
  std::string type;
  std::string url;  // relative: no leading "/"
  HeaderMap headers;
  std::string method;
  std::optional<std::string> payload;  // the decoded bytes; nullopt for null or absent
  std::int64_t seqNumber = 0;
  bool final = false;
  std::string requestId;  // "cloudSession"."requestId"
  std::string correlationId;
  bool skipResponse = false;

  bool IsMetadataEventsReload() const;  // "metadata-events/reload", in any letter case
  bool IsVMSRequest() const;            // "kvx/"
  bool IsZEMRARequest() const;          // "zemra/"
  bool IsOnlyMessage() const { return seqNumber == 0 && final; }
  // The cloud's headers as the local request's header set.
  http::client::Header Header() const;
};

// The message's "type"; "" (and a warning "Failed to unmarshal baseMsg: %s") when it has none.
std::string MessageType(std::string_view message);
std::string MessageType(const nlohmann::json& message);  // parsed with ParseJSON

// Decodes every member it can into out; the first member that does not decode (or JSON that
// does not parse) is the error.
errors::Status DecodeDownlinkRequest(std::string_view message, DownlinkRequest& out);
errors::Status DecodeDownlinkRequest(const nlohmann::json& message, DownlinkRequest& out);

// The checks of a first chunk (seqNumber 0), in order.
errors::Status Validate(const DownlinkRequest& r);

// One "downlinkResponse" as JSON text, its members in the protocol's order. headers nullopt
// and payload nullopt are written null; the payload is base64-encoded.
std::string DownlinkResponseText(const std::optional<HeaderMap>& headers, int statusCode,
                                 std::optional<std::string_view> payload,
                                 const std::string& requestId, const std::string& correlationId,
                                 std::int64_t seqNumber, bool final);

}  // namespace edgelink
