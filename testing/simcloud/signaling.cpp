/*
 * Serves a TLS WebSocket endpoint inside the test process that admits a client only with a valid
 * signed token, then sends it queued messages and records what it sends. Each connection passes
 * through Handle, which judges it and registers it as a reader under the mutex; its session then
 * alternates between taking pushes and polling for input. Test calls change or read the same state
 * under that mutex, and the waiting calls sleep on the condition variable that sessions notify. A
 * target's key must be registered before it connects, or the attempt is refused.
 */
#include "testing/simcloud/signaling.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

#include "base/base64/base64.h"
#include "http/websocket.h"
#include "testing/certs/certs.h"

namespace simcloud {

namespace {

using namespace std::chrono_literals;

// Converts the URL alphabet to standard base64 and restores the dropped padding: 6 characters get
// two '='. Input that does not decode becomes an empty string, which the JSON parse or signature
// check then rejects.
std::string FromRawURL(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s.push_back('=');
  return base64::Decode(s).value_or("");
}

// The key text is base64 of a bare DER RSA public key, without PEM lines or an algorithm wrapper,
// since that is what d2i_PublicKey reads.
bool VerifyRS512(const std::string& signed_part, const std::string& sig,
                 const std::string& public_key_text) {
  auto der = base64::Decode(public_key_text);
  if (!der) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL reports failure as zero or a negative number, so only a result of exactly 1 counts as
  // success.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha512(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()),
                             signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

errors::Result<std::unique_ptr<Signaling>> Signaling::Start(std::string org_id, Names names,
                                                            std::string host_name) {
  std::unique_ptr<Signaling> s(new Signaling());
  s->org_id_ = std::move(org_id);
  s->host_name_ = host_name;
  auto ca = certs::NewCA({"Sim Signaling CA", "", "", ""});
  if (!ca) return errors::Fail(ca.error());
  s->ca_pem_ = ca->cert_pem;
  certs::CertSpec spec;
  spec.subject.common_name = "sim signaling";
  switch (names) {
    case Names::kIP:
      spec.ip_addresses = {"127.0.0.1"};
      break;
    case Names::kExactName:
      spec.dns_names = {host_name};
      break;
    case Names::kWildcardOnly:
      // "sig.example.test" gives "*.example.test". For a name without a dot, npos + 1 wraps to 0,
      // so the whole name follows the "*.".
      spec.dns_names = {"*." + host_name.substr(host_name.find('.') + 1)};
      break;
  }
  auto leaf = certs::NewLeaf(*ca, spec);
  if (!leaf) return errors::Fail(leaf.error());
  http::ServerOptions o;
  o.tls = http::TLSConfig{leaf->cert_pem, leaf->key_pem};
  // The handler keeps the plain pointer because ownership moves to the caller while the object
  // stays at the same address.
  auto raw = s.get();
  auto srv =
      http::Server::Listen(std::move(o), [raw](http::Request& req) { return raw->Handle(req); });
  if (!srv) return errors::Fail(srv.error());
  s->server_ = std::move(*srv);
  return s;
}

Signaling::~Signaling() {
  {
    // The lock ends with this block, before the shutdown, because sessions need it to see the flag
    // and to sign off.
    std::lock_guard l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  (void)server_->Shutdown(5s);
  server_.reset();  // joins the sessions before the state they use goes
}

std::string Signaling::Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

std::string Signaling::NamedHost() const {
  return host_name_ + ":" + std::to_string(server_->Port());
}

void Signaling::RegisterTarget(const std::string& target_id, const std::string& key) {
  std::lock_guard l(mu_);
  keys_[target_id] = key;
}

// Reaches only sessions already admitted, as a later one starts at the end of the queue. With no
// readers, Forget drops the message at once.
void Signaling::Send(std::string message) {
  std::lock_guard l(mu_);
  pushed_bytes_ += message.size();
  pushed_.push_back(std::move(message));
  Forget();
}

std::size_t Signaling::PendingBytes() {
  std::lock_guard l(mu_);
  return pushed_bytes_;
}

// Drops messages every reader has taken; the caller holds the mutex. With base 5, three messages
// and readers at 6 and 8, only message 5 goes and the base becomes 6.
void Signaling::Forget() {
  std::size_t keep_from = pushed_base_ + pushed_.size();
  for (const auto& [id, next] : readers_) keep_from = std::min(keep_from, next);
  while (pushed_base_ < keep_from) {
    pushed_bytes_ -= pushed_.front().size();
    pushed_.pop_front();
    ++pushed_base_;
  }
}

// Each connection copies the script when it arrives, so a change affects later connections only.
void Signaling::Script(std::vector<std::string> messages) {
  std::lock_guard l(mu_);
  script_ = std::move(messages);
}

// Sessions compare this number with the one they started with, so current ones end on their next
// pass and later ones are unaffected.
void Signaling::CloseAll() {
  std::lock_guard l(mu_);
  ++close_generation_;
  cv_.notify_all();
}

void Signaling::SetRefuse(bool on) {
  std::lock_guard l(mu_);
  refuse_ = on;
}

std::vector<Signaling::Attempt> Signaling::Attempts() {
  std::lock_guard l(mu_);
  return attempts_;
}

int Signaling::Live() {
  std::lock_guard l(mu_);
  return live_;
}

std::vector<std::string> Signaling::Received() {
  std::lock_guard l(mu_);
  return received_;
}

std::size_t Signaling::ReceivedCount() {
  std::lock_guard l(mu_);
  return received_.size();
}

bool Signaling::WaitAttempts(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return attempts_.size() >= n; });
}

bool Signaling::WaitLive(int n, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return live_ == n; });
}

// The predicate runs with the mutex held, so it must not call this object's locking methods.
bool Signaling::WaitReceived(const std::function<bool(const std::vector<std::string>&)>& done,
                             std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return done(received_); });
}

// Returns the reason for refusal, or an empty string to admit. It reads the keys, so the caller
// must hold the mutex.
std::string Signaling::Check(const http::Request& req) {
  if (req.path != "/target") return "path " + req.path;
  const std::string target = req.query.Get("targetId"), org = req.query.Get("orgId"),
                    token = req.query.Get("token");
  auto parts = std::vector<std::string>{};
  // Empty pieces are kept: "a..c" gives three parts, "a.b" two.
  for (std::size_t at = 0;;) {
    auto dot = token.find('.', at);
    parts.push_back(token.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts.size() != 3) return "token is not a JWT";
  auto header = nlohmann::json::parse(FromRawURL(parts[0]), nullptr, false);
  auto claims = nlohmann::json::parse(FromRawURL(parts[1]), nullptr, false);
  if (header.is_discarded() || claims.is_discarded()) return "token does not decode";
  if (header.value("alg", "") != "RS512") return "alg " + header.value("alg", "");
  auto key = keys_.find(target);
  if (key == keys_.end()) return "unknown target " + target;
  // The signature covers the first two parts as received, still encoded.
  if (!VerifyRS512(parts[0] + "." + parts[1], FromRawURL(parts[2]), key->second))
    return "bad signature";
  if (!claims.contains("exp") || !claims["exp"].is_number_integer()) return "no exp";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto exp = claims["exp"].get<std::int64_t>();
  // With now at 1000, expiry times 1001 to 1301 pass; 1000 and 1302 do not.
  if (exp <= now || exp > now + 301) return "exp out of range";
  if (claims.size() != 3 || claims.value("targetId", "") != target ||
      claims.value("orgId", "") != org)
    return "claims differ from the query";
  if (org != org_id_) return "unknown organisation " + org;
  return "";
}

http::Response Signaling::Handle(http::Request& req) {
  std::string reason;
  unsigned generation = 0;
  std::vector<std::string> script;
  std::size_t next_push = 0;
  std::uint64_t reader = 0;
  {
    std::lock_guard l(mu_);
    // Taken under the same lock that registers the reader, so no message sent in between is missed
    // or trimmed.
    next_push = pushed_base_ + pushed_.size();
    reason = refuse_ ? "refused" : Check(req);
    attempts_.push_back({std::chrono::steady_clock::now(), reason.empty(), reason});
    generation = close_generation_;
    script = script_;
    if (reason.empty()) {
      ++live_;
      reader = ++next_reader_;
      readers_[reader] = next_push;
    }
    cv_.notify_all();
  }
  if (!reason.empty()) return http::Response::Error(401, reason);
  return http::AcceptWebSocket(
      req, {},
      [this, generation, script, next_push, reader](std::shared_ptr<http::WebSocket> ws) mutable {
        // The script goes out before any push, even one queued meanwhile.
        for (const auto& m : script) (void)ws->Write(m);
        for (;;) {
          std::vector<std::string> push;
          {
            std::lock_guard l(mu_);
            if (close_generation_ != generation || stopping_) break;
            // Positions count from the first message ever sent, so position 7 with base 5 is
            // element 2.
            for (; next_push < pushed_base_ + pushed_.size(); ++next_push)
              push.push_back(pushed_[next_push - pushed_base_]);
            // The messages are copied by now, so the queue may release them before they are
            // written.
            readers_[reader] = next_push;
            Forget();
          }
          // Written without the mutex, so a slow peer does not block other sessions or the test.
          for (const auto& m : push) (void)ws->Write(m);
          // Everything the site has sent by now, so that its answers never wait behind ours.
          std::vector<std::string> got;
          // This wait of up to 20 ms paces the loop; the later reads only drain what has already
          // arrived.
          auto m = ws->Read(std::chrono::milliseconds(20));
          while (m) {
            got.push_back(std::move(*m));
            // The cap lets pushes and stop requests get their turn under a steady stream of input.
            if (got.size() >= 4096) break;
            m = ws->Read(std::chrono::milliseconds(0));
          }
          if (!got.empty()) {
            std::lock_guard l(mu_);
            for (auto& g : got) received_.push_back(std::move(g));
            cv_.notify_all();
          }
          // A timeout only means the peer is quiet; another error ends the session.
          if (!m && !errors::Is(m.error(), http::ErrWebSocketTimeout)) break;
        }
        (void)ws->Close(1000, "closed by the service");
        std::lock_guard l(mu_);
        // This reader may have been the slowest, so its removal can free messages.
        readers_.erase(reader);
        Forget();
        --live_;
        cv_.notify_all();
      });
}

}  // namespace simcloud
