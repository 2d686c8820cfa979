#include "pkg/zemra/zemra.h"

#include <array>

namespace zemra {
namespace {

// One identity per status code: the identity of a device Error tells its status.
constexpr size_t kCodes = 1000;
const std::array<errors::Sentinel, kCodes>& StatusIdentities() {
  static const std::array<errors::Sentinel, kCodes> ids = [] {
    std::array<errors::Sentinel, kCodes> a{};
    for (auto& s : a) s.text = "zemra device error";
    return a;
  }();
  return ids;
}

}  // namespace

Device NewDevice(std::string url, std::string username, std::string password, std::string serial) {
  if (url.empty() || url.back() != '/') url += '/';
  return Device{std::move(url), std::move(username), std::move(password), std::move(serial)};
}

std::string Error::Text() const {
  return fmt::format("status {}{}, {}, {}", status_code_,
                     status_code_ == 401 ? " unauthorized" : "", error_message_, uri_);
}

errors::Error Error::AsError() const {
  const auto& ids = StatusIdentities();
  size_t idx = status_code_ >= 0 && static_cast<size_t>(status_code_) < kCodes
                   ? static_cast<size_t>(status_code_)
                   : kCodes - 1;
  return errors::Error::Of(ids[idx], Text());
}

errors::Error NewError(const Device& device, int status_code, std::string message) {
  return Error(device.URL, status_code, std::move(message)).AsError();
}

std::optional<int> StatusCodeOf(const errors::Error& err) {
  const auto& ids = StatusIdentities();
  const errors::Sentinel* id = err.Identity();
  if (id == nullptr || id < ids.data() || id >= ids.data() + kCodes) return std::nullopt;
  return static_cast<int>(id - ids.data());
}

bool IsHTTPConnectionError(const errors::Error& err) { return StatusCodeOf(err) == 0; }

bool IsNoFoundError(const errors::Error& err) { return StatusCodeOf(err) == 404; }

bool IsBadRequestError(const errors::Error& err) {
  return err.Message().find("status 400") != std::string::npos;
}

}  // namespace zemra
