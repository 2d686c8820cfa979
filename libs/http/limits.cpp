/*
 * Overrides server limits from environment variables. LimitsFromEnvironment goes through the
 * fields one by one; the field's type picks the Apply overload, which supplies the size or the
 * duration parser, and the shared template looks up the variable and stores the result. The first
 * failure ends the walk, and only the error comes back, not the half-filled limits.
 */
#include "http/limits.h"

#include <string>

#include "base/text/text.h"
#include "base/utils/settings.h"

namespace http {

namespace {

constexpr std::string_view kPrefix = "TARN_SC_HTTP_";

// The field's setting parsed into value; a value that does not parse fails with the
// setting's name.
template <typename T, typename Parse>
errors::Status Apply(std::string_view field, T& value, Parse parse) {
  const std::string name = std::string(kPrefix) + text::ToUpper(field);
  auto v = utils::LookupEnv(name.c_str());
  // An unset variable is no error: the field keeps the value that the caller passed in.
  if (!v) return {};
  auto got = parse(*v);
  if (!got) return errors::Failf("{}: {}", name, got.error().Message());
  value = *got;
  return {};
}

errors::Status Apply(std::string_view field, std::size_t& value) {
  return Apply(field, value, utils::ParsePositiveSize);
}

errors::Status Apply(std::string_view field, ServerLimits::Duration& value) {
  return Apply(field, value, utils::ParsePositiveDuration);
}

}  // namespace

errors::Result<ServerLimits> LimitsFromEnvironment(ServerLimits l) {
// #f makes the variable's name from the field's own name, so renaming a field renames its
// variable, and a new field can be set from the environment only once it is listed below.
#define SC_HTTP_LIMIT(f) \
  if (auto st = Apply(#f, l.f); !st) return errors::Fail(st.error())
  SC_HTTP_LIMIT(io_threads);
  SC_HTTP_LIMIT(worker_threads);
  SC_HTTP_LIMIT(max_queued_requests);
  SC_HTTP_LIMIT(worker_idle_timeout);
  SC_HTTP_LIMIT(max_connections);
  SC_HTTP_LIMIT(max_connections_per_address);
  SC_HTTP_LIMIT(max_connections_per_loopback_address);
  SC_HTTP_LIMIT(tls_handshake_timeout);
  SC_HTTP_LIMIT(header_timeout);
  SC_HTTP_LIMIT(body_timeout);
  SC_HTTP_LIMIT(idle_timeout);
  SC_HTTP_LIMIT(write_timeout);
  SC_HTTP_LIMIT(max_header_bytes);
  SC_HTTP_LIMIT(max_body_bytes);
  SC_HTTP_LIMIT(max_websockets);
  SC_HTTP_LIMIT(websocket_threads);
  SC_HTTP_LIMIT(max_pending_websockets_per_address);
  SC_HTTP_LIMIT(websocket_max_queued_bytes);
  SC_HTTP_LIMIT(websocket_idle_timeout);
  SC_HTTP_LIMIT(websocket_max_message_bytes);
  SC_HTTP_LIMIT(websocket_inbox_messages);
  SC_HTTP_LIMIT(websocket_write_timeout);
  SC_HTTP_LIMIT(websocket_close_timeout);
  SC_HTTP_LIMIT(shutdown_timeout);
#undef SC_HTTP_LIMIT
  return l;
}

}  // namespace http
