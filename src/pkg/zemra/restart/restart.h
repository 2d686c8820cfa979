// Restarts a device (zemra::restart; plain restart:: is the process restart). Thread-safe: no
// state beyond the shared request layer.
#pragma once

#include <memory>
#include <stop_token>

#include "base/errors/errors.h"
#include "pkg/zemra/cgi/cgi.h"

namespace zemra::restart {

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::Handler> cgi_handler)
      : cgiHandler(std::move(cgi_handler)) {}
  // Any 200 reply is success.
  errors::Status RestartDevice(std::stop_token ctx, const zemra::Device& device) const;

 private:
  std::shared_ptr<const cgi::Handler> cgiHandler;
};

inline Handler New(std::shared_ptr<const cgi::Handler> cgi_handler) {
  return Handler(std::move(cgi_handler));
}

}  // namespace zemra::restart
