/*
 * Runs a stand-alone simulated device and gives tests access to its state. Start builds the state,
 * has an HTTP server listen on a loopback port and puts a Front before it, whose port is the one
 * clients are given. The server's handler and the front's callbacks work on the same Impl as the
 * test's calls, so the getters and setters here lock its one mutex for state that can change, and
 * the getters hand out copies. Teardown stops the front before the server.
 */
#include "testing/simdevice/simdevice.h"

#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "fmt/format.h"
#include "http/message.h"
#include "http/server.h"
#include "testing/certs/certs.h"
#include "testing/simdevice/digestcheck.h"
#include "testing/simdevice/front.h"
#include "testing/simdevice/impl.h"

namespace simdevice {

// Makes a device's state and routes but opens no port; the caller attaches what serves them.
std::unique_ptr<SimDevice::Impl> NewDeviceState(const Options& options) {
  auto impl = std::make_unique<SimDevice::Impl>();
  impl->opts = options;
  impl->scheme = options.scheme;
  impl->challenge_serial = options.serial;
  impl->ResetUsers(options.root_password);
  impl->params = {
      {"root.Brand.ProdShortName", "SIM Q1615"},
      {"root.Image.I0.Enabled", "yes"},
      {"root.Network.Bonjour.Enabled", "yes"},
      {"root.Network.SSDP.Enabled", "yes"},
      {"root.Network.HTTP.AuthenticationPolicy", "digest"},
      {"root.Properties.Firmware.Version", "10.12.100"},
      {"root.Properties.System.SerialNumber", options.serial},
  };
  // A copy of the parameters as first set, which later SetParam calls do not alter.
  impl->initial_params = impl->params;
  impl->images[""] = DefaultJpeg("default");
  impl->images["4CIF"] = DefaultJpeg("4CIF");
  impl->InstallRoutes();
  return impl;
}

errors::Result<std::unique_ptr<SimDevice>> SimDevice::Start(Options options) {
  auto impl = NewDeviceState(options);

  http::ServerOptions so;
  so.host = "127.0.0.1";
  so.port = 0;
  so.limits.max_body_bytes = 128u << 20;  // application and firmware uploads (64 MiB packages)
  if (options.https) {
    auto ca = certs::NewCA({"Simulated device CA", "", "", ""});
    if (!ca) return tl::unexpected(ca.error());
    certs::CertSpec spec;
    spec.subject.common_name = "127.0.0.1";
    // TLS clients that connect to an IP address check it against the certificate's address
    // entries, so the common name alone would not do.
    spec.ip_addresses = {"127.0.0.1"};
    auto leaf = certs::NewLeaf(*ca, spec);
    if (!leaf) return tl::unexpected(leaf.error());
    impl->cert_pem = leaf->cert_pem;
    so.tls = http::TLSConfig{};
    so.tls->certificate_pem = leaf->cert_pem;
    so.tls->private_key_pem = leaf->key_pem;
  }
  // The callbacks below keep this plain pointer. It stays valid when impl is moved into the
  // SimDevice, since only the ownership moves and not the Impl itself.
  Impl* raw = impl.get();
  auto server = http::Server::Listen(so, [raw](http::Request& req) { return raw->Serve(req); });
  if (!server) return tl::unexpected(server.error());
  impl->server = std::move(*server);
  // Framing faults are made on plain HTTP only (the relay cannot read TLS).
  const bool plain = !options.https;
  impl->front = std::make_unique<Front>(
      impl->server->Port(), plain, [raw](std::string_view t) { return raw->ShouldDrop(t); },
      "127.0.0.1", 0,
      [raw, plain] {
        // The front calls this later, when Start holds no lock, and ReframesLocked reads what
        // SetMetricsDocument writes, so the mutex is taken here.
        std::lock_guard l(raw->mu);
        return plain && raw->ReframesLocked();
      });
  if (!impl->front->ok()) return errors::Fail("simdevice: could not listen");
  return std::unique_ptr<SimDevice>(new SimDevice(std::move(impl)));
}

SimDevice::SimDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The flag is set under the mutex and before the notify, so that a waiter cannot check it, miss
// the wake-up and sleep on. The mutex is let go before the front and the server are stopped,
// because callbacks that need it may still be running there. The front goes first, so that nothing
// new comes through it while the server has up to five seconds to finish.
SimDevice::~SimDevice() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->front.reset();
  if (impl_->server) impl_->server->Shutdown(std::chrono::seconds(5));
  impl_->server.reset();
}

std::string SimDevice::URL() const {
  return fmt::format("{}://127.0.0.1:{}/", impl_->opts.https ? "https" : "http",
                     impl_->opts.https ? HTTPSPort() : Port());
}
// Gives the front's port and not the server's own, since a client that went straight to the server
// would bypass the drops and framing faults. A device without a front answers with its stored
// fleet port.
uint16_t SimDevice::Port() const { return impl_->front ? impl_->front->Port() : impl_->fleet_port; }
uint16_t SimDevice::HTTPSPort() const {
  if (!impl_->opts.https) return 0;
  return impl_->front ? impl_->front->Port() : impl_->fleet_https_port;
}
std::string SimDevice::Serial() const { return impl_->opts.serial; }
std::string SimDevice::CertificatePem() const { return impl_->cert_pem; }

bool SimDevice::HasRootPassword() const {
  std::lock_guard l(impl_->mu);
  return !impl_->FactoryState();
}

void SimDevice::SetUser(const std::string& name, const std::string& password,
                        const std::vector<std::string>& groups) {
  std::lock_guard l(impl_->mu);
  impl_->AddAccount(name, password, groups);
}

// nullopt means that there is no such account, which is not the same as an account with an empty
// password.
std::optional<std::string> SimDevice::Password(const std::string& user) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->accounts.find(user);
  if (it == impl_->accounts.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::vector<std::string>> SimDevice::Groups() const {
  std::lock_guard l(impl_->mu);
  return impl_->groups;
}

// Makes the group if there is none and does not look for duplicates, so a second call lists the
// name twice.
void SimDevice::AddToGroup(const std::string& group, const std::string& user) {
  std::lock_guard l(impl_->mu);
  impl_->groups[group].push_back(user);
}

void SimDevice::SetParam(const std::string& name, const std::string& value) {
  std::lock_guard l(impl_->mu);
  impl_->params[name] = value;
}

std::optional<std::string> SimDevice::Param(const std::string& name) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->params.find(name);
  if (it == impl_->params.end()) return std::nullopt;
  return it->second;
}

void SimDevice::SetParamListFormat(std::string line_end, bool final_line_end) {
  std::lock_guard l(impl_->mu);
  impl_->param_line_end = std::move(line_end);
  impl_->param_final_line_end = final_line_end;
}

void SimDevice::SetImage(const std::string& resolution, std::string jpeg) {
  std::lock_guard l(impl_->mu);
  impl_->images[resolution] = std::move(jpeg);
}

void SimDevice::RemoveImage(const std::string& resolution) {
  std::lock_guard l(impl_->mu);
  impl_->images.erase(resolution);
}

int SimDevice::RestartCount() const {
  std::lock_guard l(impl_->mu);
  return impl_->restarts;
}

int SimDevice::FactoryDefaultCount() const {
  std::lock_guard l(impl_->mu);
  return impl_->factory_defaults;
}

std::vector<SeenRequest> SimDevice::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

std::vector<SeenRequest> SimDevice::RequestsTo(const std::string& path) const {
  std::lock_guard l(impl_->mu);
  std::vector<SeenRequest> out;
  for (const auto& r : impl_->seen) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void SimDevice::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->seen.clear();
}

void SimDevice::Refuse(const std::string& path, int status, std::string body) {
  std::lock_guard l(impl_->mu);
  impl_->refusals[path] = Impl::Refusal{status, std::move(body)};
}

void SimDevice::Slow(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard l(impl_->mu);
  impl_->slow[path] = delay;
}

int SimDevice::Held() const {
  std::lock_guard l(impl_->mu);
  return impl_->held;
}

void SimDevice::Open(const std::string& path) {
  std::lock_guard l(impl_->mu);
  impl_->open_paths.insert(path);
}

// The count replaces what was left from an earlier call: Drop(p, 3) and then Drop(p, 1) leaves 1,
// not 4.
void SimDevice::Drop(const std::string& path, int count) {
  std::lock_guard l(impl_->mu);
  impl_->drops[path] = count;
}

// Serial() still gives the serial from the options, which ClearFaults also puts back here.
void SimDevice::SetChallengeSerial(const std::string& serial) {
  std::lock_guard l(impl_->mu);
  impl_->challenge_serial = serial;
}

void SimDevice::SetChallenges(std::vector<std::string> values) {
  std::lock_guard l(impl_->mu);
  impl_->challenges = std::move(values);
}

void SimDevice::SetScheme(AuthScheme scheme) {
  std::lock_guard l(impl_->mu);
  impl_->scheme = scheme;
}

void SimDevice::SetOffline(bool offline) {
  std::lock_guard l(impl_->mu);
  impl_->offline = offline;
}

bool SimDevice::Offline() const {
  std::lock_guard l(impl_->mu);
  return impl_->offline;
}

void SimDevice::ForgetNonces() {
  std::lock_guard l(impl_->mu);
  impl_->nonces.clear();
}

// Leaves the scheme, the offline switch and the metrics answer as they are, so a test that changed
// those must set them back itself.
void SimDevice::ClearFaults() {
  std::lock_guard l(impl_->mu);
  impl_->refusals.clear();
  impl_->slow.clear();
  impl_->drops.clear();
  impl_->open_paths.clear();
  impl_->challenges.reset();
  impl_->challenge_serial = impl_->opts.serial;
}

}  // namespace simdevice
