#include "http/limits.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "pkg/text/text.h"

namespace http {

namespace {

constexpr std::string_view kPrefix = "TARN_SC_HTTP_";

const char* Lookup(std::string_view field) {
  std::string name(kPrefix);
  name += text::ToUpper(field);
  return std::getenv(name.c_str());
}

errors::Status Apply(std::string_view field, std::size_t& value) {
  const char* v = Lookup(field);
  if (!v) return {};
  std::string_view s(v);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n == 0) {
    return errors::Failf("{}{}: want a positive whole number, got {}", kPrefix,
                         text::ToUpper(field), text::Quote(s));
  }
  value = n;
  return {};
}

errors::Status Apply(std::string_view field, ServerLimits::Duration& value) {
  const char* v = Lookup(field);
  if (!v) return {};
  auto d = text::ParseDuration(v);
  auto ms = d ? std::chrono::duration_cast<ServerLimits::Duration>(*d) : ServerLimits::Duration(0);
  if (ms.count() <= 0) {
    return errors::Failf("{}{}: want a positive duration such as 10s, got {}", kPrefix,
                         text::ToUpper(field), text::Quote(v));
  }
  value = ms;
  return {};
}

}  // namespace

errors::Result<ServerLimits> LimitsFromEnvironment(ServerLimits l) {
#define SC_HTTP_LIMIT(f) \
  if (auto st = Apply(#f, l.f); !st) return errors::Fail(st.error())
  SC_HTTP_LIMIT(io_threads);
  SC_HTTP_LIMIT(worker_threads);
  SC_HTTP_LIMIT(max_queued_requests);
  SC_HTTP_LIMIT(max_connections);
  SC_HTTP_LIMIT(max_connections_per_address);
  SC_HTTP_LIMIT(tls_handshake_timeout);
  SC_HTTP_LIMIT(header_timeout);
  SC_HTTP_LIMIT(body_timeout);
  SC_HTTP_LIMIT(idle_timeout);
  SC_HTTP_LIMIT(write_timeout);
  SC_HTTP_LIMIT(max_header_bytes);
  SC_HTTP_LIMIT(max_body_bytes);
  SC_HTTP_LIMIT(max_websockets);
  SC_HTTP_LIMIT(websocket_idle_timeout);
  SC_HTTP_LIMIT(websocket_max_message_bytes);
  SC_HTTP_LIMIT(websocket_inbox_messages);
  SC_HTTP_LIMIT(websocket_write_timeout);
#undef SC_HTTP_LIMIT
  return l;
}

}  // namespace http
