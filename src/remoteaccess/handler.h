// The site's remote-access key pair and status. The key is enrolled in two steps: a candidate
// is made (ProvisionNewKeys) and its public key handed to the caller, who registers it in the
// cloud; presenting that public key again (EnableKey) makes the candidate the enabled key. The
// status written into the site record follows the enabled key and the connection. It is the
// SiteRemoteAccess (interfaces.h) that the management API and onboarding are given.
//
// The connection to the cloud's signaling service is made by a Client set with SetClient;
// without one Start only records the status and warns "webrtc client has to be set". The main
// routine that Start runs connects with the enabled key, and connects again (with the new
// proxy and the key then stored) after each change of the outgoing proxy. The status is 2
// while registered and 1 while not (a lost registration writes 1); Start waits for the
// previous routine to end before it starts the next.
//
// Thread-safe: Status, ProvisionNewKeys, EnableKey, DisableKey and Stop hold the handler's lock
// for their whole run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/errors/errors.h"
#include "database/sql/db.h"
#include "httpproxy/httpproxy.h"
#include "remoteaccess/interfaces.h"
#include "types/device.h"
#include "types/site.h"

namespace remoteaccess {

inline constexpr char kPrivateKeyTemp[] = "RemoteAccess.PrivateKeyTemp";
inline constexpr char kPrivateKey[] = "RemoteAccess.PrivateKey";

// What the connection reports: each registration, and the loss of one.
struct Callbacks {
  std::function<void()> onConnected;
  std::function<void()> onLost;
};

// The connection to the signaling service: Connect starts it in the background (key PEM) and
// returns at once; Disconnect ends the connection that this client started and waits for it.
class Client {
 public:
  virtual ~Client() = default;
  virtual errors::Status Connect(const std::string& private_key_pem, Callbacks callbacks) = 0;
  virtual void Disconnect() = 0;
};

// The site's part: a partial record whose only set field is RemoteAccessStatus.
using SiteUpdater = std::function<errors::Status(const types::Site&)>;

class Handler final : public SiteRemoteAccess {
 public:
  Handler(std::shared_ptr<sql::DB> db, SiteUpdater site,
          std::shared_ptr<httpproxy::Handler> proxy = nullptr);
  ~Handler() override;  // stops the main routine
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  types::RemoteAccessStatus Status() override;
  // The standard base64 of the new candidate's PKCS #1 public key.
  errors::Result<std::string> ProvisionNewKeys() override;
  errors::Status EnableKey(const std::string& public_key) override;
  errors::Status DisableKey() override;
  void Start() override;
  void Stop() override;
  void SetClient(std::shared_ptr<Client> client) { client_ = std::move(client); }

 private:
  // Under life_: stops the main routine and waits for it.
  void stopRoutine();
  void mustSetSiteStatus(types::RemoteAccessStatus status);
  void mainRoutine(std::stop_token st);

  std::shared_ptr<sql::DB> db_;
  SiteUpdater site_;
  std::shared_ptr<httpproxy::Handler> proxy_;
  std::shared_ptr<Client> client_;
  bool connected_ = false;
  // Lock order: life_, then lock_. life_ serialises starting and stopping the routine (and
  // is held while it is joined); lock_ guards connected_ and the key steps, and is what the
  // routine's callbacks take, so it is never held while the routine is joined.
  std::mutex life_;
  std::mutex lock_;
  std::jthread routine_;  // under life_
};

// The standard base64 of the key's PKCS #1 public key.
errors::Result<std::string> PublicKeyText(const std::string& private_key_pem);

}  // namespace remoteaccess
