// What the management API and onboarding use of remote access, so that they depend on these
// two small interfaces rather than on the handlers: the site's key operations and connection
// (implemented by Handler), and the set-up of one device's WebRTC application.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <string>

#include "base/errors/errors.h"
#include "types/device.h"
#include "types/site.h"

namespace remoteaccess {

// No candidate key (EnableKey) or no enabled key stored.
inline const errors::Sentinel ErrNoPrivateKey{"no private key found in database"};
// The public key presented to EnableKey is not the candidate's.
inline const errors::Sentinel ErrPublicKeyMismatch{"public key does not match"};

// The site's remote-access key pair and its connection to the signaling service.
class SiteRemoteAccess {
 public:
  virtual ~SiteRemoteAccess() = default;
  // Disabled without an enabled key; else online once the current connection registered.
  virtual types::RemoteAccessStatus Status() = 0;
  // A new candidate key pair replaces any earlier one; its public key is returned as the
  // standard base64 of its PKCS #1 form.
  virtual errors::Result<std::string> ProvisionNewKeys() = 0;
  // Makes the candidate the enabled key when the text is its public key (ErrNoPrivateKey
  // without a candidate, ErrPublicKeyMismatch for another key); does not start the connection.
  virtual errors::Status EnableKey(const std::string& public_key) = 0;
  // Ends the connection and deletes the enabled key; the candidate stays.
  virtual errors::Status DisableKey() = 0;
  // Writes the current status to the site record and (re)starts the connection.
  virtual void Start() = 0;
  // Ends the connection; the status in the site record is left as it is.
  virtual void Stop() = 0;
};

// The WebRTC application of one device.
class DeviceRemoteAccess {
 public:
  virtual ~DeviceRemoteAccess() = default;
  // Installs and configures the application and stores the device's remote-access status, its
  // public key included, in the device record. Returns when the set-up has ended; failures
  // are logged and kept in the device record.
  virtual void InstallAndProvisionDeviceRemoteAccess(
      const types::DeviceRemoteAccessStatusAndConfig& config, const types::Device& device) = 0;
  // The same set-up in the background: returns at once.
  virtual void StartInstallAndProvision(const types::DeviceRemoteAccessStatusAndConfig& config,
                                        const types::Device& device) = 0;
  // Disconnects the device from the application's policy and clears its status; failures are
  // only logged.
  virtual void RemoveDevicePolicy(const types::Device& device) = 0;
};

}  // namespace remoteaccess
