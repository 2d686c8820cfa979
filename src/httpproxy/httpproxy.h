// The outgoing proxy decision for every request to the cloud.
//
// One Handler per process holds either an explicit proxy (stored in rivizezozud.json) or the
// proxy the environment names (read once, see environment.h). HTTP clients take ProxyFunc()
// and call it for every request, so a SetProxy applies to the next request of every client.
// Changes are announced as ProxyEvents to every stream made by Observe().
//
// Thread-safe. Lock order: the write lock (serialises SetProxy) before the function lock (held
// for each proxy decision and while the setting is stored).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/text/text.h"
#include "httpproxy/environment.h"
#include "httpproxy/events.h"

namespace httpproxy {

// The request to the cloud's update store whose proxy choice the handler reports.
inline constexpr std::string_view kDefaultReferenceURL =
    "https://store.tarncloud.example/diduZazidozodeS3/";

// For one outgoing request URL: the proxy URL to use, none for a direct connection, or an
// error (the request then fails).
using ProxyFunction =
    std::function<errors::Result<std::optional<std::string>>(std::string_view request_url)>;

// Where the explicit proxy is kept: the configuration's FileConfig.
class Setting {
 public:
  virtual ~Setting() = default;
  // The explicit proxy text, or "" for none.
  virtual std::string Proxy() = 0;
  // Validates and stores ("NOT_SET" for none); a validation error leaves everything unchanged.
  virtual errors::Status UpdateProxy(const std::string& text) = 0;
};

// Adapts any object with `Proxy()` and `UpdateProxy(text)` (config::FileConfig) to a Setting.
template <class FileConfigT>
class SettingOf : public Setting {
 public:
  explicit SettingOf(FileConfigT& fc) : fc_(fc) {}
  std::string Proxy() override { return std::string(fc_.Proxy()); }
  errors::Status UpdateProxy(const std::string& text) override { return fc_.UpdateProxy(text); }

 private:
  FileConfigT& fc_;
};

struct Options {
  std::string reference_url{kDefaultReferenceURL};
  // The environment's proxy; nullptr: the process's (ProcessEnvironmentProxy()).
  const EnvironmentProxy* environment = nullptr;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  // Creates the handler and runs ReadConfiguration.
  static std::shared_ptr<Handler> New(std::shared_ptr<Setting> setting, Options options = {});
  template <class FileConfigT>
  requires requires(FileConfigT& fc) { fc.UpdateProxy(std::string()); }
  static std::shared_ptr<Handler> New(FileConfigT& file_config, Options options = {}) {
    return New(std::make_shared<SettingOf<FileConfigT>>(file_config), std::move(options));
  }

  // Installs the function for the stored setting and logs what is in force.
  void ReadConfiguration();

  // For HTTP transports: consults the handler's current setting at every call.
  ProxyFunction ProxyFunc();

  // The proxy picked for the reference request; none when none is, or the function fails.
  std::optional<std::string> ProxyURL();
  std::optional<std::string> ProxyURLString() { return ProxyURL(); }

  // Absent or "": back to the environment ("NOT_SET"); a text without "http://" or "https://"
  // gets "http://" in front. Stores, installs and publishes a ProxyEvent when the proxy in
  // force changes; returns the configuration's validation error otherwise unchanged.
  errors::Status SetProxy(std::optional<std::string_view> proxy);

  std::shared_ptr<ProxyEventStream> Observe() { return observer_.Observe(); }

  // Made only through New: ProxyFunc refers to the handler through its shared pointer.
  struct Key {
    explicit Key() = default;
  };
  Handler(Key, std::shared_ptr<Setting> setting, Options options);

 private:
  std::optional<std::string> ProxyURLLocked();
  ProxyFunction EnvironmentFunction() const;

  ProxyFunction proxy_function_;
  ProxyEventProperty observer_;
  std::mutex lock_;
  std::mutex write_lock_;
  std::shared_ptr<Setting> file_config_;
  Options options_;
};

// A function that returns this proxy for every request; the text must parse as a URL. A text
// without a scheme is taken as the address of an http proxy.
errors::Result<ProxyFunction> FixedProxyFunction(const std::string& proxy);

}  // namespace httpproxy
