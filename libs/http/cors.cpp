#include "http/cors.h"

#include <array>
#include <utility>

namespace http {

Handler Cors(Handler next) {
  return [next = std::move(next)](Request& req) {
    const std::array<Headers::Field, 5> fields = {{
        {"Access-Control-Allow-Origin", req.headers.Get("Origin")},
        {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE"},
        {"Access-Control-Allow-Headers", "Content-Type, X-Tarn-User-Permission"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Max-Age", "86400"},
    }};
    Response res = next(req);
    // Set before the handler in effect: a value the handler chose itself stays.
    for (const auto& [name, value] : fields) {
      if (!res.headers.Has(name)) res.headers.Set(name, value);
    }
    // The allowed origin is the request's own: a cache must not hand it to another origin.
    bool varies = false;
    for (const auto& token : res.headers.Tokens("Vary"))
      varies = varies || token == "*" || EqualFold(token, "Origin");
    if (!varies) res.headers.Add("Vary", "Origin");
    return res;
  };
}

Handler Options(Handler next) {
  return [next = std::move(next)](Request& req) {
    if (req.method == "OPTIONS") return Response{};
    return next(req);
  };
}

}  // namespace http
