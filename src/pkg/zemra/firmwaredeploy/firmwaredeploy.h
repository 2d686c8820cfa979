// Firmware of a device: the firmware-management status, upload of an image (through the
// firmware-management API when the device has it, else the older upgrade CGI), commit with
// retries while the device restarts, and rollback.
//
// Uploads are streamed with a Content-Length computed ahead: the multipart body has an exact
// layout (calculateContentLength). Thread-safe: no mutable state; each upload adds one
// body-pump thread that ends before InstallFirmware returns. CommitInstall with retry blocks
// for the whole retry sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/errors/errors.h"
#include "base/timeutil/time.h"
#include "httpclient/io.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/zemra.h"

namespace firmwaredeploy {

// The device answered the firmware-management CGI 200 with a body that is not its JSON.
inline const errors::Sentinel ErrFirmwareManagementNotSupported{
    "firmware management not supported"};

struct FirmwareManagementStatusData {
  std::string ActiveFirmwareVersion;
  std::string ActiveFirmwarePart;
  std::string InactiveFirmwareVersion;
  bool IsCommitted = false;
  std::optional<timeutil::Time> LastUpgradeAt;
};

struct FirmwareManagementStatusError {
  int64_t Code = 0;
  std::string Message;
};

struct FirmwareManagementStatus {
  std::string APIVersion;
  std::string Context;
  std::string Method;
  std::optional<FirmwareManagementStatusData> Data;
  std::optional<FirmwareManagementStatusError> Error;
};

struct InstallResult {
  bool usedFirmwareManagement = false;
  errors::Status status;
};

struct Options {
  int maxCommitAttempts = 10;
  std::chrono::milliseconds commitRetryDuration = std::chrono::seconds(20);
  cgi::Duration commandTimeout = std::chrono::seconds(10);
  cgi::Duration uploadTimeout = std::chrono::seconds(600);
  std::stop_token stop;  // ends every request to the device (the owner's stop)
};

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::Handler> http_client, Options options = {})
      : httpClient(std::move(http_client)), options_(options) {}

  errors::Result<FirmwareManagementStatusData> FirmwareManagementStatus(
      const zemra::Device& device) const;
  // size must be the image's exact byte count: it goes into the declared length. The image
  // is read to its end, not closed here. The result says which API was used, also on failure.
  // An image read failure aborts the transfer: the device never sees a complete form.
  InstallResult InstallFirmware(const zemra::Device& device, http::client::Reader& image,
                                int64_t size, bool factoryDefault) const;
  errors::Status CommitInstall(const zemra::Device& device, bool retry) const;
  errors::Status RollbackFirmware(const zemra::Device& device) const;

  // The decoded reply and the command's error.
  std::pair<firmwaredeploy::FirmwareManagementStatus, errors::Status> firmwareManagementCommand(
      const zemra::Device& device, const std::string& method) const;

 private:
  std::shared_ptr<const cgi::Handler> httpClient;
  Options options_;
};

Handler New(std::shared_ptr<const cgi::Handler> cgi_handler);

std::string getFirmwareManagementUpgradeCommandBody(bool factoryDefault);
// The exact body length of the upload form.
int64_t calculateContentLength(int64_t boundaryLength, int64_t size, bool firmwareManagement,
                               bool factoryDefault);
// Decodes a firmware-management reply (isCommitted must be a JSON boolean).
errors::Result<FirmwareManagementStatus> DecodeStatus(const std::string& body,
                                                      FirmwareManagementStatus* partial = nullptr);
// The device's refusal after an upload, as its exact message.
errors::Status parseManagementErr(const std::string& body);
errors::Status parseUpgradeErr(const std::string& body);

}  // namespace firmwaredeploy
