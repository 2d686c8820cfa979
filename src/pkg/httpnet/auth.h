// The probe-then-authenticate exchange with a device: an unauthenticated probe of the
// user-group CGI reads the device's challenge, then the real request is sent with a Digest
// answer (or Basic credentials, only when the device asks for Basic and Basic is allowed).
// Credentials go only to a device whose challenge names the expected serial, when given.
// Error texts and log lines name the request's URL without its query.
//
// Thread-safe: every exchange builds its own clients and connections.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/client.h"

namespace httpnet {

// The probe's path on the device.
inline constexpr char kProbePath[] = "/tarn-cgi/admin/pwdgrp.cgi?action=get";

struct AuthMethod {
  bool is_digest = false;
  bool found = false;
};
// The first WWW-Authenticate value: "basic..." or "digest..." in any case.
AuthMethod GetAuthMethod(const http::client::Response& probe);

// Probes the device and, after a 401, sets req's Authorization. Returns the probe's reply
// when it was not 401 (nothing attached), no reply after a 401.
errors::Result<std::optional<http::client::Response>> AddAuth(
    http::client::Request& req, std::chrono::milliseconds timeout, const std::string& username,
    const std::string& password, bool allow_basic, const std::string& expected_serial = "");

// The whole exchange: probe, credentials, then the request itself (also when the probe
// needed no credentials: the reply is always the answer to req).
errors::Result<http::client::Response> DoAuth(http::client::Request req,
                                              std::chrono::milliseconds timeout,
                                              const std::string& username,
                                              const std::string& password, bool allow_basic,
                                              const std::string& expected_serial = "");

// The serial number named in the realm of a 401/403 reply's challenge.
errors::Result<std::string> ParseSerial(const http::client::Response& resp);
// The 12 characters after "TARN_" in an upper-cased challenge value.
errors::Result<std::string> ParseTarnSerial(std::string_view upper_value);
inline constexpr char kNoPrefixMessage[] = "the expected prefix was not found in the auth header";

}  // namespace httpnet
