/*
 * Builds device values and turns failed device replies into errors whose status can be read back.
 * AsError stores the Error record inside a general error, and StatusCodeOf takes it out again for
 * the connection and 404 checks.
 */
#include "pkg/zemra/zemra.h"

namespace zemra {
Device NewDevice(std::string url, std::string username, std::string password, std::string serial) {
  if (url.empty() || url.back() != '/') url += '/';
  return Device{std::move(url), std::move(username), std::move(password), std::move(serial)};
}

std::string Error::Text() const {
  return fmt::format("status {}{}, {}, {}", status_code_,
                     status_code_ == 401 ? " unauthorized" : "", error_message_, uri_);
}

errors::Error Error::AsError() const {
  return errors::Error::WithData(errors::Error(Text()), *this);
}

errors::Error NewError(const Device& device, int status_code, std::string message) {
  return Error(device.URL, status_code, std::move(message)).AsError();
}

std::optional<int> StatusCodeOf(const errors::Error& err) {
  if (const Error* e = err.Data<Error>()) return e->StatusCode();
  return std::nullopt;
}

// An error without a device record yields nullopt, which does not equal 0, so it is not taken for
// a connection failure.
bool IsHTTPConnectionError(const errors::Error& err) { return StatusCodeOf(err) == 0; }

bool IsNoFoundError(const errors::Error& err) { return StatusCodeOf(err) == 404; }

bool IsBadRequestError(const errors::Error& err) {
  return err.Message().find("status 400") != std::string::npos;
}

}  // namespace zemra
