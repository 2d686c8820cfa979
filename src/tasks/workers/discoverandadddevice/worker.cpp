/*
 * Turns a typed-in device payload into a device record and puts it in the inventory as imported.
 * DeviceRecord checks the fields in turn and returns the first fault, so nothing is stored unless
 * the whole payload passes. Perform maps such a fault to a failed task through the helper of the
 * adddevicetositev1 worker, and otherwise hands the record over with the user's ID.
 */
#include "tasks/workers/discoverandadddevice/worker.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/text/text.h"
#include "devices/handler.h"
#include "tasks/workers/adddevicetositev1/worker.h"

namespace discoverandadddevice {

namespace {

// Sets v6 only when it returns true. The buffer is sized for the 16 bytes of an IPv6 address; its
// contents are not used, as only the parse result matters. Host names and bracketed addresses do
// not parse.
bool IsIPLiteral(const std::string& ip, bool& v6) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return v6 = false, true;
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) return v6 = true, true;
  return false;
}

errors::Status CheckPort(const char* name, const std::optional<std::int64_t>& port) {
  // An absent port is valid and gets its default later; a port given as 0 is an error, not a
  // request for the default.
  if (port && (*port < 1 || *port > 65535)) {
    return errors::Failf("invalid {} {}: must be between 1-65535", name, *port);
  }
  return errors::Ok();
}

}  // namespace

errors::Result<types::Device> DeviceRecord(const types::DiscoverAddDeviceTaskPayload& p) {
  if (p.SerialNumber.empty()) return errors::Fail("serial number must be set");
  bool v6 = false;
  if (!IsIPLiteral(p.IP, v6)) {
    return errors::Failf("invalid ip {}: must be an IPv4 or IPv6 address", text::Quote(p.IP));
  }
  if (auto st = CheckPort("httpPort", p.HTTPPort); !st) return tl::unexpected(st.error());
  if (auto st = CheckPort("httpsPort", p.HTTPSPort); !st) return tl::unexpected(st.error());

  const std::string host = v6 ? "[" + p.IP + "]" : p.IP;
  types::Device d;
  d.DeviceID = p.SerialNumber;
  d.IP = p.IP;
  d.Name = p.NiceName;
  d.Username = p.Username;
  d.Password = p.Password;
  d.IsPartOfSite = true;
  if (p.HTTPSPort) {
    d.PresentationURL = fmt::format("https://{}:{}", host, *p.HTTPSPort);
  } else if (p.HTTPPort) {
    d.PresentationURL = fmt::format("http://{}:{}", host, *p.HTTPPort);
  } else {
    d.PresentationURL = "http://" + host;  // brackets also here: a bare IPv6 URL does not parse
  }
  // Defaults go into the port fields only; with no port given, the URL above stays plain http
  // without a port number.
  d.HTTPPort = p.HTTPPort.value_or(80);
  d.HTTPSPort = p.HTTPSPort.value_or(443);
  d.DeviceType = "TARN";
  return d;
}

types::TaskOutcome Worker::Perform(
    const types::DispatchedTask<types::DiscoverAddDeviceTaskPayload>& task) {
  auto device = DeviceRecord(task.Payload);
  if (!device) return adddevicetositev1::Failed(task.ID, device.error());
  inventory_->AddImportedDevice(*device, task.Payload.UserID);
  return types::TaskEndStatus::kDone;
}

}  // namespace discoverandadddevice
