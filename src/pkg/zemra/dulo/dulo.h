// The device application platform of a device: the detailed application list, the package
// manager's information call, start/stop/restart/remove, and the streamed upload of an
// application package (chunked multipart, the package never held in memory whole).
//
// Thread-safe: no state beyond the request layer; each upload adds one body-pump thread
// that ends before SendDuloToDevice returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "httpclient/io.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/zemra.h"

namespace dulo {

// What the handler needs of the request layer.
class CgiHandler {
 public:
  virtual ~CgiHandler() = default;
  virtual errors::Result<std::string> GetTextRequest(std::stop_token ctx, cgi::Duration timeout,
                                                     const zemra::Device& device,
                                                     std::string_view path) const = 0;
  virtual errors::Result<std::string> PostTextRequest(std::stop_token ctx, cgi::Duration timeout,
                                                      const zemra::Device& device,
                                                      std::string_view path,
                                                      std::string body) const = 0;
  virtual errors::Result<cgi::SendResult> Send(http::client::Request req, cgi::Duration timeout,
                                               const zemra::Device& device) const = 0;
};

// The shared cgi Handler behind that interface.
std::shared_ptr<CgiHandler> FromCgi(std::shared_ptr<const cgi::Handler> h);

struct DetailedApplication {
  std::string Name;  // package name, as the control calls take it
  std::string NiceName;
  std::string Vendor;
  std::string Version;
  int64_t ApplicationID = 0;
  std::string Status;
  std::string ConfigurationPage;
  std::string VendorHomePage;
};

struct DetailedReply {
  std::string Result;
  std::vector<DetailedApplication> ApplicationList;
};
// The list's XML; fails when the root is no "reply" or an ApplicationID is no integer.
errors::Result<DetailedReply> ParseDetailedReply(const std::string& xml);

struct PackageManagerGetInfoItem {
  uint8_t Generation = 0;
  std::string ID;
  std::string VersionName;
  int64_t VersionCode = 0;
  std::string SignedStatus;
  std::string State;  // "active" = running
  std::string MainPage;
  std::string Name;
  std::string MaintainerName;
  // Name, or ID when Name is empty.
  const std::string& String() const { return Name.empty() ? ID : Name; }
};

struct PackageManagerGetInfoData {
  std::vector<PackageManagerGetInfoItem> Items;
  std::vector<PackageManagerGetInfoItem> Generation3Apps() const;
};

struct PackageManagerError {
  int64_t Code = 0;
  std::string Message;
};

struct Timeouts {
  cgi::Duration list = std::chrono::seconds(10);
  cgi::Duration control = std::chrono::seconds(45);
  cgi::Duration package_manager = std::chrono::seconds(30);
  cgi::Duration upload = std::chrono::seconds(600);
};

class Handler {
 public:
  explicit Handler(std::shared_ptr<CgiHandler> cgi_client, Timeouts timeouts = {})
      : CgiClient(std::move(cgi_client)), timeouts_(timeouts) {}

  errors::Result<std::vector<DetailedApplication>> ListDetails(std::stop_token ctx,
                                                               const zemra::Device& device) const;
  errors::Status Start(std::stop_token ctx, const zemra::Device& device,
                       const std::string& package) const;
  errors::Status Stop(std::stop_token ctx, const zemra::Device& device,
                      const std::string& package) const;
  errors::Status Restart(std::stop_token ctx, const zemra::Device& device,
                         const std::string& package) const;
  errors::Status Remove(std::stop_token ctx, const zemra::Device& device,
                        const std::string& package) const;
  errors::Result<PackageManagerGetInfoData> PackageManagerGetInfo(
      const zemra::Device& device) const;
  // Streams the package (read to its end, not closed here) as a chunked multipart upload.
  // A read failure or the stop aborts the transfer: the device never sees a complete form.
  errors::Status SendDuloToDevice(const zemra::Device& device, http::client::Reader& package,
                                  int64_t size, const std::string& fileName,
                                  std::stop_token stop = {}) const;

 private:
  errors::Status doCmd(std::stop_token ctx, const zemra::Device& device, const std::string& action,
                       const std::string& package) const;

  std::shared_ptr<CgiHandler> CgiClient;
  Timeouts timeouts_;
};

Handler New(std::shared_ptr<const cgi::Handler> cgi_handler);

// The device's answer to an upload: "Error" in the body is a refusal (status 200 error).
errors::Status parseDeployDuloErr(int status, const zemra::Device& device, const std::string& body);
// Decodes the package manager's getInfo reply.
errors::Result<PackageManagerGetInfoData> ParsePackageManagerGetInfo(const std::string& body);

}  // namespace dulo
