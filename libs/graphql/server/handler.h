// The GraphQL endpoint on the HTTP server layer (libs/http): WebSocket upgrades go to the
// GraphQL WebSocket protocols (sub-protocol chosen from Sec-WebSocket-Protocol:
// "graphql-transport-ws" or "graphql-ws"; the older one when the client names none), every
// other request to the HTTP transport (OPTIONS, GET, POST JSON, POST multipart).
//
// Thread-safety: the returned handler may serve any number of requests and WebSocket
// sessions at once; a session holds no thread while it waits (its calls run on the server's
// WebSocket pool, one at a time).
#pragma once

#include <any>
#include <functional>
#include <memory>

#include "graphql/service.h"
#include "graphql/ws_protocol.h"
#include "http/message.h"

namespace graphql::server {

struct HandlerOptions {
  WsOptions ws;  // keep-alive, message size limit, init hook
  // The context operations run with, from the request (the upgrade request for WebSockets).
  std::function<std::any(const http::Request&)> context;
};

http::Handler NewHandler(std::shared_ptr<const Service> service, HandlerOptions options = {});

}  // namespace graphql::server
