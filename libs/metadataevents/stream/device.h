// The metadata library's view of one started device: its address and credentials through a
// DeviceInfoGetter (asked anew each time), and its schedule list, shared by every copy under
// one lock.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/errors/errors.h"
#include "metadataevents/metadata/schedules.h"

namespace metadataevents::metadata {

class DeviceInfoGetter {
 public:
  virtual ~DeviceInfoGetter() = default;
  virtual std::string GetBasePath(const std::string& deviceID) const = 0;
  virtual std::string GetUsername(const std::string& deviceID) const = 0;
  virtual std::string GetPassword(const std::string& deviceID) const = 0;
};

class Device {
 public:
  Device(std::shared_ptr<const DeviceInfoGetter> dig, std::string id, std::string serialNumber);

  const std::string& id() const { return id_; }
  const std::string& serialNumber() const { return serialNumber_; }
  const DeviceInfoGetter& dig() const { return *dig_; }

  // "<base>/tarn-media/media.amp?video=0&audio=0&event=on"; the scheme kept, the port 80
  // (http) or 443 (https) when the base has none.
  errors::Result<std::string> getMetadataMediaAmpURL() const;
  // Host of the base path with its port when it has one; "" when it does not parse.
  std::string getHost() const;
  errors::Status ValidateUsername() const;
  errors::Status ValidateHost() const;
  std::string getPassword() const { return dig_->GetPassword(id_); }
  std::string getUsername() const { return dig_->GetUsername(id_); }

  DeviceSchedules GetSchedules() const;
  void updateSchedules(DeviceSchedules schedules);

 private:
  struct Shared {
    mutable std::shared_mutex schedulesLock;
    DeviceSchedules schedules;
  };
  std::shared_ptr<const DeviceInfoGetter> dig_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::string id_;
  std::string serialNumber_;
};

// The media URL of a base path (see Device::getMetadataMediaAmpURL).
errors::Result<std::string> MediaAmpURL(const std::string& basePath);

}  // namespace metadataevents::metadata
