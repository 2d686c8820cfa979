/*
 * Keeps the site's remote access key in the database and runs the thread that holds the connection
 * made with it. A key starts as a candidate from ProvisionNewKeys, becomes the enabled one through
 * EnableKey, and is read by the routine that Start launches; the client has to be set before
 * Start. life_ serialises starting and stopping the thread, while lock_ guards connected_ and the
 * key changes. Where both are needed, life_ is taken first. Status changes are also written to the
 * site record.
 */
#include "remoteaccess/handler.h"

#include <openssl/x509.h>

#include <condition_variable>

#include "base/base64/base64.h"
#include "base/log/log.h"
#include "base/utils/threadname.h"
#include "pkg/certificates/certificates.h"

namespace remoteaccess {

namespace {

// The candidate or enabled key stored under key.
errors::Result<std::string> privateKey(sql::Tx& tx, std::string_view key) {
  // A missing value and an empty one both mean that there is no key; other database errors are
  // passed on as they are.
  auto v = tx.GetValue(key);
  if (!v) {
    if (errors::Is(v.error(), sql::ErrValueNotFound)) return errors::Fail(ErrNoPrivateKey);
    return errors::Fail(v.error());
  }
  if (v->empty()) return errors::Fail(ErrNoPrivateKey);
  std::string pem(v->begin(), v->end());
  // Parsed only as a check, so that a damaged entry fails here; callers get the stored PEM text.
  if (auto k = certificates::ParsePrivateKeyRSA(pem); !k) return errors::Fail(k.error());
  return pem;
}

}  // namespace

errors::Result<std::string> PublicKeyText(const std::string& private_key_pem) {
  auto key = certificates::ParsePrivateKeyRSA(private_key_pem);
  if (!key) return errors::Fail(key.error());
  // With a null pointer OpenSSL allocates the output buffer itself, which is why it is released
  // with OPENSSL_free after encoding.
  unsigned char* der = nullptr;
  int n = i2d_PublicKey(key->native(), &der);  // PKCS #1 RSAPublicKey for an RSA key
  if (n <= 0) return errors::Fail("could not encode the public key");
  std::string text = base64::Encode(
      std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return text;
}

Handler::Handler(std::shared_ptr<sql::DB> db, SiteUpdater site,
                 std::shared_ptr<httpproxy::Handler> proxy)
    : db_(std::move(db)), site_(std::move(site)), proxy_(std::move(proxy)) {}

Handler::~Handler() { Stop(); }

// connected_ matters only when an enabled key can be read; a read that fails for whatever reason
// reports disabled.
types::RemoteAccessStatus Handler::Status() {
  std::lock_guard l(lock_);
  auto tx = db_->MustBegin(false);
  auto key = privateKey(tx, kPrivateKey);
  tx.MustRollback();
  if (!key) return types::RemoteAccessStatus::kDisabled;
  return connected_ ? types::RemoteAccessStatus::kEnabledOnline
                    : types::RemoteAccessStatus::kEnabledOffline;
}

// Each call overwrites the previous candidate and leaves the enabled key alone, so a running
// connection is not disturbed. The private key stays in the database; only the public text is
// returned, in the form that EnableKey compares.
errors::Result<std::string> Handler::ProvisionNewKeys() {
  std::lock_guard l(lock_);
  auto key = certificates::CreateKeyRSA();
  if (!key) return errors::Fail(key.error());
  auto pem = certificates::EncodePrivateKeyPemRSA(*key);
  if (!pem) return errors::Fail(pem.error());
  auto tx = db_->Begin(true);
  if (!tx) return errors::Fail(tx.error());
  if (auto ok = tx->SetValue(kPrivateKeyTemp, std::string_view(*pem)); !ok) {
    (void)tx->Rollback();
    return errors::Fail(ok.error());
  }
  tx->MustCommit();
  return PublicKeyText(*pem);
}

errors::Status Handler::EnableKey(const std::string& public_key) {
  std::lock_guard l(lock_);
  {
    auto tx = db_->Begin(true);
    if (!tx) return errors::Fail(tx.error());
    auto candidate = privateKey(*tx, kPrivateKeyTemp);
    if (!candidate) return errors::Fail(candidate.error());
    auto text = PublicKeyText(*candidate);
    if (!text) return errors::Fail(text.error());
    // After two provisioning calls only the second public key matches; the first is refused here
    // and the candidate stays available.
    if (*text != public_key) return errors::Fail(ErrPublicKeyMismatch);
    // Storing the enabled key and deleting the candidate share one commit, so a key is not left in
    // both places or lost between them.
    if (auto ok = tx->SetValue(kPrivateKey, std::string_view(*candidate)); !ok) return ok;
    if (auto ok = tx->DeleteValue(kPrivateKeyTemp); !ok) return ok;
    if (auto ok = tx->Commit(); !ok) return ok;
  }
  mustSetSiteStatus(types::RemoteAccessStatus::kEnabledOffline);
  return {};
}

errors::Status Handler::DisableKey() {
  std::lock_guard life(life_);
  // Stopped before the key is deleted and before lock_ is taken: stopRoutine needs lock_ itself,
  // and joining while holding it would block callbacks that wait for it. If the database then
  // fails, the routine stays stopped although the key remains.
  stopRoutine();
  std::lock_guard l(lock_);
  {
    auto tx = db_->Begin(true);
    if (!tx) return errors::Fail(tx.error());
    if (auto ok = tx->DeleteValue(kPrivateKey); !ok) return ok;
    if (auto ok = tx->Commit(); !ok) return ok;
  }
  mustSetSiteStatus(types::RemoteAccessStatus::kDisabled);
  return {};
}

void Handler::Start() {
  logging::Debugf("start remote access");
  // Written even when no client is set, so the site record matches the stored key in that case
  // too.
  mustSetSiteStatus(Status());
  if (!client_) {
    logging::Warnf("webrtc client has to be set");
    return;
  }
  std::lock_guard life(life_);
  // A second Start replaces the running routine, so two of them never share the client.
  stopRoutine();
  routine_ = std::jthread([this](std::stop_token st) {
    utils::SetThreadName("remoteaccess");
    mainRoutine(st);
  });
}

void Handler::Stop() {
  std::lock_guard life(life_);
  stopRoutine();
}

// Callers hold life_ but not lock_. Without a running routine this only clears connected_.
void Handler::stopRoutine() {
  if (routine_.joinable()) {
    logging::Infof("stop remote access main routine");
    // Stopped before connected_ is cleared: a callback that takes lock_ afterwards sees the
    // stop and changes nothing.
    routine_.request_stop();
  }
  {
    std::lock_guard l(lock_);
    connected_ = false;
  }
  // Without lock_: the routine's last Disconnect waits for callbacks that take it.
  if (routine_.joinable()) routine_.join();
  routine_ = std::jthread();
}

void Handler::mustSetSiteStatus(types::RemoteAccessStatus status) {
  logging::Infof("update remote access property on site {}", static_cast<std::int64_t>(status));
  types::Site partial;
  partial.RemoteAccessStatus = status;
  // A status that cannot be stored is not returned to the caller but raised as a panic.
  if (auto ok = site_(partial); !ok) logging::Panicf("{}", ok.error().Message());
}

void Handler::mainRoutine(std::stop_token st) {
  // Subscribed before the first connection, so that no change is missed.
  auto changes = proxy_ ? proxy_->Observe() : nullptr;
  logging::Debugf("starting remote access main routine");
  for (;;) {
    std::string key;
    {
      auto tx = db_->Begin(false);
      if (!tx) {
        logging::Errorf("{}", tx.error().Message());
        return;
      }
      auto k = privateKey(*tx, kPrivateKey);
      (void)tx->Rollback();
      // Without a readable key the routine ends; a key enabled later needs a new Start.
      if (!k) {
        logging::Warnf("{}", k.error().Message());
        return;
      }
      key = *k;
    }
    mustSetSiteStatus(types::RemoteAccessStatus::kEnabledOffline);
    Callbacks cb;
    // The callback keeps its own copy of the stop token and tests it under lock_. It thus either
    // finishes before stopRoutine clears connected_, or sees the stop and leaves the status alone.
    cb.onConnected = [this, st] {
      std::lock_guard l(lock_);
      if (st.stop_requested()) return;
      mustSetSiteStatus(types::RemoteAccessStatus::kEnabledOnline);
      connected_ = true;
    };
    // Offline while the connect loop retries, not online as before: the status tells whether
    // the site can be reached now.
    cb.onLost = [this, st] {
      std::lock_guard l(lock_);
      if (st.stop_requested()) return;
      connected_ = false;
      mustSetSiteStatus(types::RemoteAccessStatus::kEnabledOffline);
    };
    // A failed Connect is only logged: the routine still waits below, and a proxy change gives it
    // another try.
    if (auto ok = client_->Connect(key, std::move(cb)); !ok)
      logging::Warnf("{}", ok.error().Message());
    bool proxy_changed = false;
    if (changes) {
      proxy_changed = changes->Next(st).has_value();
    } else {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      // The predicate is always false, so spurious wake-ups do not end the wait; only the stop
      // token does.
      cv.wait(l, st, [] { return false; });
    }
    // Runs after a proxy change as well as after a stop, so the old connection is closed before
    // the loop reads the key again and reconnects.
    client_->Disconnect();
    if (!proxy_changed || st.stop_requested()) {
      logging::Infof("leaving remote access routine canceled");
      return;
    }
    logging::Infof("the outgoing proxy changed: connecting again");
  }
}

}  // namespace remoteaccess
