// Hard factory default of a device (all settings and accounts reset).
// Thread-safe: no state beyond the shared request layer.
#pragma once

#include <memory>

#include "base/errors/errors.h"
#include "pkg/zemra/cgi/cgi.h"

namespace factorydefault {

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::Handler> cgi_client)
      : CgiClient(std::move(cgi_client)) {}
  // Status 200 is success. A failure to reach the device wraps its device Error (status 0),
  // one Cause() away.
  errors::Status HardFactoryDefault(const zemra::Device& device) const;

 private:
  std::shared_ptr<const cgi::Handler> CgiClient;
};

inline Handler New(std::shared_ptr<const cgi::Handler> cgi_client) {
  return Handler(std::move(cgi_client));
}

}  // namespace factorydefault
