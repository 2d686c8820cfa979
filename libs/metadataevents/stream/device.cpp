/*
 * Builds a device's media stream URL from its base path, validates the user name and address, and
 * holds the schedule list. Address and user name come from the getter at each call, so a changed
 * setting shows at the next one. The schedules sit in a block that copies of a Device share,
 * behind a reader-writer lock.
 */
#include "metadataevents/stream/device.h"

#include <fmt/format.h>

#include <mutex>

#include "httpclient/url.h"

namespace metadataevents::metadata {

Device::Device(std::shared_ptr<const DeviceInfoGetter> dig, std::string id,
               std::string serialNumber)
    : dig_(std::move(dig)), id_(std::move(id)), serialNumber_(std::move(serialNumber)) {}

errors::Result<std::string> MediaAmpURL(const std::string& basePath) {
  // An absolute path is a valid URL reference without a scheme.
  if (!basePath.empty() && basePath.front() == '/')
    return errors::Fail("address must have protocol e.g http:// or https://");
  auto u = http::client::ParseURL(basePath);
  if (!u) return tl::unexpected(u.error());
  const bool marked = basePath.find("http://") != std::string::npos ||
                      basePath.find("https://") != std::string::npos ||
                      basePath.find("HTTP://") != std::string::npos ||
                      basePath.find("HTTPS://") != std::string::npos;
  if (!marked) return errors::Fail("address must have protocol e.g http:// or https://");
  std::string base = basePath;
  if (u->port.empty()) {
    // The tunnel speaks TLS to an https address, so its default port is 443.
    std::string scheme = u->scheme;
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* port = scheme == "https" ? "443" : "80";
    base = fmt::format("{}://{}:{}{}", scheme, u->host, port, u->path);
  }
  // The suffix brings its own slash, so a trailing one is removed first.
  if (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/tarn-media/media.amp?video=0&audio=0&event=on", base);
}

errors::Result<std::string> Device::getMetadataMediaAmpURL() const {
  return MediaAmpURL(dig_->GetBasePath(id_));
}

std::string Device::getHost() const {
  auto u = http::client::ParseURL(dig_->GetBasePath(id_));
  if (!u) return "";
  return u->host;
}

errors::Status Device::ValidateUsername() const {
  if (dig_->GetUsername(id_).empty()) return errors::Fail("username can't be empty");
  return {};
}

errors::Status Device::ValidateHost() const {
  auto u = getMetadataMediaAmpURL();
  if (!u) return tl::unexpected(u.error());
  return {};
}

// Returns a copy made under the shared lock, so the caller can walk it while updateSchedules
// replaces the list.
DeviceSchedules Device::GetSchedules() const {
  std::shared_lock lock(shared_->schedulesLock);
  return shared_->schedules;
}

void Device::updateSchedules(DeviceSchedules schedules) {
  std::unique_lock lock(shared_->schedulesLock);
  shared_->schedules = std::move(schedules);
}

}  // namespace metadataevents::metadata
