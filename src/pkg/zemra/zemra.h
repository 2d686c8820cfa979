// How the zemra handlers address a device, and the device error record they return.
//
// A device Error travels as an errors::Error whose identity carries the HTTP status of the
// device's reply (0 = no usable reply), so it can be wrapped like any error and still be
// classified: IsHTTPConnectionError / IsNoFoundError look at the error itself (callers that
// wrapped it unwrap first, e.g. with errors::Error::Cause()). Values only; thread-safe.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace zemra {

struct Device {
  std::string URL;  // scheme, host, optional port, always ending in "/"
  std::string Username;
  std::string Password;
  // The serial number the device must name in its challenge before credentials are sent to
  // it; "" when not known (any device is answered).
  std::string Serial;

  // The printed form: the URL alone, never the credentials.
  const std::string& String() const { return URL; }
};

// url gets a final "/" when it lacks one.
Device NewDevice(std::string url, std::string username, std::string password,
                 std::string serial = "");

// The device error record: "status <code>[ unauthorized], <message>, <uri>".
class Error {
 public:
  Error(std::string uri, int status_code, std::string error_message)
      : uri_(std::move(uri)), status_code_(status_code), error_message_(std::move(error_message)) {}

  const std::string& URI() const { return uri_; }
  int StatusCode() const { return status_code_; }
  const std::string& ErrorMessage() const { return error_message_; }
  std::string Text() const;

  // As an error value that keeps the status for the predicates below.
  errors::Error AsError() const;
  operator errors::Error() const { return AsError(); }  // NOLINT(google-explicit-constructor)

 private:
  std::string uri_;
  int status_code_;
  std::string error_message_;
};

// A device Error for this device (uri = the device's URL), as an error value.
errors::Error NewError(const Device& device, int status_code, std::string message);

// The status of err when err itself is a device Error.
std::optional<int> StatusCodeOf(const errors::Error& err);
// err itself is a device Error with status 0: the device gave no usable reply.
bool IsHTTPConnectionError(const errors::Error& err);
// err itself is a device Error with status 404.
bool IsNoFoundError(const errors::Error& err);
// The error's text contains "status 400" (also when it only embeds such an Error's text).
bool IsBadRequestError(const errors::Error& err);

}  // namespace zemra

template <>
struct fmt::formatter<zemra::Device> : fmt::formatter<std::string_view> {
  auto format(const zemra::Device& d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.URL, ctx);
  }
};
