// User authorization of the API server: every request must carry a permission token
// (token.h) in the header "X-Tarn-User-Permission" (1 to 10,000 bytes); a GraphQL WebSocket
// upgrade of "/query" passes without one and presents its token in the connection-init
// payload instead (AuthorizeWebsocketConnection). An admitted caller's user ID ("sub") and
// granted operations ("validatedAllowedOperations") go into the request context under values
// of a type private to this package, so no other package can set them; read them with
// UserIDFromContext / OperationsFromContext / CallerIsValidatedAdmin. Refusals are 401 with an
// empty body, no challenge, nothing logged.
//
// A WebSocket stays authorised only while its token is valid: the middleware ties each
// upgrade of "/query" to a connection lease in its context; AuthorizeWebsocketConnection sets
// the lease's end to the token's "exp", and the connection is closed then (1008 "permission
// token expired"). ConnectionDone gives the token that fires when the connection has ended.
//
// Thread-safe: the middleware holds only the fixed certificate and organisation ID.
#pragma once

#include <any>
#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "api/userauthorization/token.h"
#include "base/errors/errors.h"
#include "http/message.h"

namespace userauthorization {

inline constexpr char kHeader[] = "X-Tarn-User-Permission";
inline constexpr char kInitPayloadKey[] = "x-tarn-user-permission";
inline constexpr std::size_t kMaxHeaderTokenBytes = 10000;
inline constexpr char kSubKey[] = "sub";
inline constexpr char kOperationsKey[] = "validatedAllowedOperations";
inline constexpr char kAdminOperation[] = "qiv_admin";
inline constexpr char kExpiredCloseReason[] = "permission token expired";

// The refusal of a caller that lacks every operation a field requires; the GraphQL endpoint
// presents it as "FORBIDDEN" with status 403.
class ForbiddenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The context of a request or of a WebSocket connection (the type of http::Request::context).
using Context = std::map<std::string, std::any>;

// ctx with "sub" and "validatedAllowedOperations" set.
Context WithCaller(Context ctx, std::string user_id, std::vector<std::string> operations);
std::optional<std::string> UserIDFromContext(const Context& ctx);
std::optional<std::vector<std::string>> OperationsFromContext(const Context& ctx);
// True when the granted operations contain "qiv_admin".
bool CallerIsValidatedAdmin(const Context& ctx);

// http::Request::IsWebSocketUpgrade: the test the GraphQL handler uses too, so that no request
// passes here as an upgrade and then reaches the GraphQL transport as an ordinary request.
bool RequestsWebSocket(const http::Request& req);

// The middleware of the API chain.
http::Middleware NewUserAuthorizationMiddleware(const std::string& ca_cert_pem,
                                                std::string organization_id);

// The init payload's token checked: the connection's context extended with the caller, or
// "missing x-tarn-user-permission param in init payload for subscription" /
// "failed to validate init payload x-tarn-user-permission token for subscription: <cause>".
// init_payload is the connection-init payload as the GraphQL transport hands it over.
// ctx is the upgrade request's context; its lease (if any) then ends at the token's "exp".
errors::Result<Context> AuthorizeWebsocketConnection(const Context& ctx,
                                                     const nlohmann::ordered_json& init_payload,
                                                     const std::string& organization_id,
                                                     const CACertificate& ca);

// Fires when the WebSocket connection of this context has ended; a token that never fires
// when the context belongs to no connection.
std::stop_token ConnectionDone(const Context& ctx);

}  // namespace userauthorization
