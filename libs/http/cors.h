// Cross-origin middlewares for browser pages served from other origins.
//
// Cors sets the CORS response headers on every response (the allowed origin is the request's
// "Origin", so the answer also carries "Vary: Origin"); Options ends every "OPTIONS"
// request (exact, upper-case method) with 200 and an empty body, so a preflight never reaches
// authorization or the routes. Chain Cors first and Options right after it. Stateless.
#pragma once

#include "http/message.h"

namespace http {

Handler Cors(Handler next);
Handler Options(Handler next);

}  // namespace http
