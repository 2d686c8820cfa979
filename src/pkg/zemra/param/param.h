// Reads and writes one device parameter ("Network.Bonjour.Enabled") through the parameter
// CGI. Thread-safe: no state beyond the shared request layer.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/zemra.h"

namespace param {

struct Value {
  std::string value;
  bool found = false;
};

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::Handler> cgi_client)
      : CgiClient(std::move(cgi_client)) {}

  // A parameter the device does not list is no error: found is false.
  errors::Result<Value> TryGetParameter(std::stop_token ctx, const zemra::Device& device,
                                        const std::string& name) const;
  // A device refusal ("# Error: ...") is an error.
  errors::Status SetParameter(std::stop_token ctx, const zemra::Device& device,
                              const std::string& name, const std::string& value) const;

  // The values found in a list reply for these names (names without a line are left out).
  static errors::Result<std::map<std::string, std::string>> ParseList(
      const std::string& reply, const std::vector<std::string>& names);

 private:
  std::shared_ptr<const cgi::Handler> CgiClient;
};

inline Handler New(std::shared_ptr<const cgi::Handler> cgi_client) {
  return Handler(std::move(cgi_client));
}

}  // namespace param
