// Many simulated devices served by one process-wide server: every device listens on a port of
// its own on 127.0.0.1 (one relay thread accepts on all of them and relays to one HTTP server
// with a shared worker pool), and the server answers each request as the device whose port the
// request's Host names. Each device is a SimDevice with its state and fault switches; an
// offline device closes its connections at once.
//
// A device whose options ask for https also serves HTTPS on a second port of its own
// (HTTPSPort()), with one self-signed RSA certificate for the whole fleet as devices come from
// the factory, and says so in its parameters (root.HTTPS.Enabled=yes, root.HTTPS.Port). Its
// plain HTTP port stays open, as on a device. Framing faults are made on plain HTTP only.
//
// Thread-safe as SimDevice; the destructor stops serving and joins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/errors/errors.h"
#include "testing/simdevice/simdevice.h"

namespace simdevice {

struct FleetOptions {
  std::size_t count = 0;
  // The options of device i; serials must differ.
  std::function<Options(std::size_t i)> device;
  std::size_t worker_threads = 16;
  std::size_t io_threads = 2;
};

class Fleet {
 public:
  static errors::Result<std::unique_ptr<Fleet>> Start(FleetOptions options);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  std::size_t Size() const { return devices_.size(); }
  SimDevice& Device(std::size_t i) { return *devices_[i]; }

  struct Relay;
  struct Backend;

 private:
  Fleet() = default;
  std::vector<std::unique_ptr<SimDevice>> devices_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Relay> relay_;
};

// "ACCC8E" followed by the index as six upper-case hexadecimal digits.
std::string FleetSerial(std::size_t i);

}  // namespace simdevice
