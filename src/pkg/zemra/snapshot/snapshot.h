// A full-size snapshot of a device's camera, as the JPEG bytes the device sent.
// Thread-safe: no state beyond the shared request layer.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "pkg/zemra/cgi/cgi.h"

namespace snapshot {

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::Handler> cgi_client)
      : CgiClient(std::move(cgi_client)) {}
  // 4CIF, or the device's default size when it refuses 4CIF with 400.
  errors::Result<std::string> GetBigSnapshot(std::stop_token ctx,
                                             const zemra::Device& device) const;

 private:
  std::shared_ptr<const cgi::Handler> CgiClient;
};

inline Handler New(std::shared_ptr<const cgi::Handler> cgi_client) {
  return Handler(std::move(cgi_client));
}

}  // namespace snapshot
