#include "httpclient/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "fmt/format.h"
#include "httpclient/devicelimits.h"
#include "httpclient/sessions.h"
#include "httpclient/transfer.h"
#include "httpclient/truststore.h"
#include "httpclient/url.h"

namespace http::client {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

namespace {

using detail::EasyDeleter;
using detail::Exchange;
using detail::SlistDeleter;
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

bool IsHTTPS(const std::string& url) {
  return url.size() >= 6 && strncasecmp(url.c_str(), "https:", 6) == 0;
}

std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->header_bytes += len;
  if (x->max_header_bytes != 0 && x->header_bytes > x->max_header_bytes) {
    x->abort_cause = errors::Error("server response headers exceeded the size limit");
    return 0;
  }
  std::string_view line = TrimCRLF(std::string_view(data, len));
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply (after a 1xx or a redirect): start over.
    x->resp.header = Header();
    x->body_bytes = 0;
    x->headers_done = false;
    size_t sp = line.find(' ');
    x->resp.proto = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    x->resp.status = std::string(rest);
    x->resp.status_code = 0;
    for (size_t i = 0;
         i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i)
      x->resp.status_code = x->resp.status_code * 10 + (rest[i] - '0');
    return len;
  }
  if (line.empty()) {
    if (x->resp.status_code >= 200 || x->resp.status_code == 101) x->headers_done = true;
    if (x->headers_done && x->headers_only) {
      x->headers_complete = true;
      return 0;  // ends the transfer; Finish takes it as the result
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->resp.header.Add(TrimSpace(line.substr(0, colon)),
                     std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

errors::Status DeliverHeaders(Exchange* x) {
  if (x->headers_delivered || x->sink == nullptr || !x->sink->headers) return errors::Ok();
  x->headers_delivered = true;
  return x->sink->headers(x->resp);
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->body_bytes += len;
  if (x->max_body_bytes != 0 && x->body_bytes > x->max_body_bytes) {
    x->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (x->sink != nullptr) {
    if (auto st = DeliverHeaders(x); !st) {
      x->abort_cause = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (x->sink->data) {
      if (auto st = x->sink->data(std::string_view(data, len)); !st) {
        x->abort_cause = st.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    return len;
  }
  x->resp.body.append(data, len);
  return len;
}

size_t ReadCallback(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  auto r = x->reader->Read(buf, size * n);
  if (!r) {
    x->abort_cause = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// Called before each request goes out. libcurl sends a request again on a fresh connection
// when a reused one closes before any answer; the server may well have acted on the first
// one, so that second send (same redirect count) is stopped and reported as a failure, unless
// the request may be sent twice: then once, never more.
int PrereqCallback(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  long redirects = 0;
  curl_easy_getinfo(x->curl, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == x->sent_at_redirect) {
    if (x->req->resend_once && !x->resent) {
      x->resent = true;
      return CURL_PREREQFUNC_OK;
    }
    x->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  x->sent_at_redirect = redirects;
  return CURL_PREREQFUNC_OK;
}

int XferInfoCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->req->stop.stop_requested() || x->client_stop.stop_requested()) {
    x->canceled = true;
    return 1;
  }
  if (x->header_timeout.count() > 0 && !x->headers_done &&
      std::chrono::steady_clock::now() - x->start > x->header_timeout) {
    x->header_timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

using detail::Pool;
using detail::SessionShares;

// What the exchanges of one client share: with keep-alive the pool of caches, else a TLS
// session cache per peer of its own (a session one trust store verified is never resumed by a
// client of another); and the trust store of a verifying client, put into each connection
// instead of curl's own loading (curl would read and parse the CA bundle at every connection,
// even with verification off).
struct Client::Shared {
  const bool connections;
  std::mutex poolLock;
  std::shared_ptr<Pool> pool;               // with connections only
  std::unique_ptr<SessionShares> sessions;  // without
  std::mutex storeLock;
  TrustStore store;
  std::string pinnedDER;  // the DER form of Options::pinned_cert_pem

  Shared(bool connections, std::size_t session_hosts) : connections(connections) {
    if (connections) {
      pool = std::make_shared<Pool>(true);
    } else {
      sessions = std::make_unique<SessionShares>(session_hosts);
    }
  }

  std::shared_ptr<Pool> Current() {
    std::lock_guard lk(poolLock);
    return pool;
  }
  // A new pool for the exchanges to come; the old one closes its connections once the
  // exchanges still using it have ended.
  void Renew() {
    if (!connections) return;
    auto fresh = std::make_shared<Pool>(true);
    std::lock_guard lk(poolLock);
    pool.swap(fresh);
  }

  // The trust store, the process's one for these options (truststore.h), taken at the first
  // call and kept; a failed load is tried again next time.
  errors::Result<X509_STORE*> Store(const Options& o) {
    std::lock_guard lk(storeLock);
    if (store) return store.get();
    auto shared = SharedTrustStore(TrustOptions{o.ca_file, o.ca_pem});
    if (!shared) return tl::unexpected(shared.error());
    store = std::move(*shared);
    return store.get();
  }

  // Clients that neither keep connections nor verify are the device clients, made per job or
  // per request: one session cache per device for all of them, so that the next exchange with
  // a device resumes its TLS session instead of a full handshake. curl reuses a session only
  // for the same host, port and TLS settings. Made after the TLS library's set-up (every
  // client makes that first), so it is freed at exit before that library's clean-up.
  static SessionShares& DeviceSessions() {
    static SessionShares sessions(ProcessDeviceLimits().tls_session_hosts);
    return sessions;
  }

  // The pinned certificate replaces the chain verification: the leaf must be it, byte for byte.
  static int CheckPinned(X509_STORE_CTX* x, void* arg) {
    const auto* der = static_cast<const std::string*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(x);
    unsigned char* buf = nullptr;
    int n = leaf ? i2d_X509(leaf, &buf) : -1;
    bool same = n > 0 && static_cast<size_t>(n) == der->size() &&
                std::memcmp(buf, der->data(), der->size()) == 0;
    OPENSSL_free(buf);
    if (!same) X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_REJECTED);
    return same ? 1 : 0;
  }
  static CURLcode InstallPin(CURL*, void* ssl_ctx, void* user) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &CheckPinned, user);
    return CURLE_OK;
  }

  static CURLcode InstallStore(CURL*, void* ssl_ctx, void* user) {
    auto* store = static_cast<X509_STORE*>(user);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes a reference
    return CURLE_OK;
  }
};

Client::Client(Options options) : options_(std::move(options)) {
  GlobalInit();
  if (options_.keep_alive || options_.verify_peer || !options_.pinned_cert_pem.empty()) {
    shared_ =
        std::make_unique<Shared>(options_.keep_alive, ProcessDeviceLimits().tls_session_hosts);
  }
  if (!options_.pinned_cert_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(options_.pinned_cert_pem.data(),
                               static_cast<int>(options_.pinned_cert_pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    unsigned char* buf = nullptr;
    int n = cert ? i2d_X509(cert, &buf) : -1;
    // An unreadable certificate pins a value no server presents: nothing is accepted.
    shared_->pinnedDER = n > 0 ? std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n))
                               : std::string("\0", 1);
    OPENSSL_free(buf);
    X509_free(cert);
  }
}

Client::~Client() = default;

void Client::CloseIdleConnections() const {
  if (shared_ && options_.keep_alive) shared_->Renew();
}

errors::Result<Response> Client::Do(const Request& req) const { return Do(req, Sink{}); }

namespace detail {

Transfer::~Transfer() = default;

errors::Error Transfer::Fail(std::string_view reason) const {
  return errors::Error(fmt::format("{} \"{}\": {}", word_, shown_url_, reason));
}

errors::Error Transfer::Canceled() const {
  return errors::Error::Of(ErrCanceled, Fail("context canceled").Message());
}

bool Transfer::HeaderTimeoutPassed(std::chrono::steady_clock::time_point now) {
  if (x_.header_timeout.count() <= 0 || x_.headers_done || now - x_.start <= x_.header_timeout) {
    return false;
  }
  x_.header_timed_out = true;
  return true;
}

namespace {

// RFC 9110 token: one or more of ALPHA, DIGIT and "!#$%&'*+-.^_`|~".
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

errors::Result<std::unique_ptr<Transfer>> TransferAccess::Prepare(const Client& client,
                                                                  const Request& req,
                                                                  const Sink& sink,
                                                                  bool headers_only) {
  const Options& options_ = client.options_;
  std::unique_ptr<Transfer> t(new Transfer());
  t->word_ = MethodWord(req.method);
  t->shown_url_ = WithoutQuery(req.url);
  // The request's own bound when it is tighter than the client's.
  const size_t max_body = req.max_response_body_bytes != 0 &&
                                  (options_.max_response_body_bytes == 0 ||
                                   req.max_response_body_bytes < options_.max_response_body_bytes)
                              ? req.max_response_body_bytes
                              : options_.max_response_body_bytes;
  t->max_body_bytes_ = max_body;
  auto fail = [&](std::string_view reason) { return t->Fail(reason); };

  // A line break in a value would end the field and start another one of the value's
  // choosing: refuse any control character before anything is sent. A name is a token or
  // nothing: a colon, blank or line break in it would write fields (or requests) of its own.
  for (const auto& [name, values] : req.header.Fields()) {
    if (!IsToken(name)) {
      return tl::unexpected(fail(fmt::format("invalid header field name {:?}", name)));
    }
    for (const auto& v : values) {
      for (unsigned char ch : v) {
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
          return tl::unexpected(fail(fmt::format("invalid header field value for \"{}\"", name)));
        }
      }
    }
  }

  if (options_.keep_alive) {
    t->pool_ = client.shared_->Current();
  } else {
    // A redirect's sessions are kept with the first peer's.
    const std::string& first = IsHTTPS(options_.proxy) ? options_.proxy : req.url;
    t->pool_ =
        (client.shared_ ? *client.shared_->sessions : Client::Shared::DeviceSessions()).For(first);
  }
  t->easy_.reset(curl_easy_init());
  if (!t->easy_) return tl::unexpected(fail("could not create a curl handle"));
  CURL* c = t->easy_.get();

  Exchange& x = t->x_;
  x.req = &req;
  x.client_stop = options_.stop;
  x.sink = (sink.headers || sink.data) ? &sink : nullptr;
  x.headers_only = headers_only;
  x.max_header_bytes = options_.max_response_header_bytes;
  x.max_body_bytes = max_body;
  x.header_timeout = options_.response_header_timeout;
  x.start = std::chrono::steady_clock::now();

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf_);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, options_.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   options_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // Redirects are the caller's business unless asked for.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  if (options_.follow_redirects) curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (max_body != 0) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  }

  auto timeout = req.timeout.count() != 0 ? req.timeout : options_.timeout;
  if (timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options_.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  if (options_.tcp_keepalive.count() > 0) {
    long secs = std::max<long>(1, static_cast<long>(options_.tcp_keepalive.count() / 1000));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, secs);
  }

  if (t->pool_) curl_easy_setopt(c, CURLOPT_SHARE, t->pool_->share);
  if (options_.keep_alive) {
    if (options_.max_connections > 0)
      curl_easy_setopt(c, CURLOPT_MAXCONNECTS, static_cast<long>(options_.max_connections));
    if (options_.idle_timeout.count() > 0) {
      long secs = std::max<long>(1, static_cast<long>(options_.idle_timeout.count() / 1000));
      curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, secs);
    }
  } else {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }

  // TLS. curl loads no CA file or directory of its own: without verification none is
  // needed, with it the client's shared store is put into each connection's context.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  if (!options_.pinned_cert_pem.empty()) {
    // curl checks nothing itself; the context's callback checks the leaf.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Client::Shared::InstallPin);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &client.shared_->pinnedDER);
  } else if (!options_.verify_peer) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // An unchecked peer gains nothing from a costly key exchange (devicelimits.h).
    if (std::string groups = ProcessDeviceLimits().tls_groups; !groups.empty())
      curl_easy_setopt(c, CURLOPT_SSL_EC_CURVES, groups.c_str());
  } else if (IsHTTPS(req.url) || IsHTTPS(options_.proxy) || options_.follow_redirects) {
    auto store = client.shared_->Store(options_);
    if (!store) return tl::unexpected(fail(store.error().Message()));
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Client::Shared::InstallStore);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, *store);
  }
  curl_blob& cert_blob = t->cert_blob_;
  curl_blob& key_blob = t->key_blob_;
  if (!options_.client_cert_pem.empty()) {
    cert_blob = {const_cast<char*>(options_.client_cert_pem.data()),
                 options_.client_cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  } else if (!options_.client_cert_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, options_.client_cert_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!options_.client_key_pem.empty()) {
    key_blob = {const_cast<char*>(options_.client_key_pem.data()), options_.client_key_pem.size(),
                CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!options_.client_key_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLKEY, options_.client_key_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }

  // Method and body.
  const bool has_body = req.body.has_value() || req.body_reader != nullptr;
  const std::string& method = req.method.empty() ? std::string("GET") : req.method;
  if (!has_body) {
    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (req.body_reader) {
      x.reader = req.body_reader.get();
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &ReadCallback);
      curl_easy_setopt(c, CURLOPT_READDATA, &x);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    }
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Header fields. curl's own defaults that the caller did not ask for are removed.
  curl_slist* raw = nullptr;
  auto append = [&](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
  for (const auto& [name, values] : req.header.Fields()) {
    for (const auto& v : values) {
      if (v.empty()) {
        append(name + ";");
      } else {
        append(name + ": " + v);
      }
    }
  }
  if (!req.header.Has("Expect")) append("Expect:");
  if (!req.header.Has("Accept")) append("Accept:");
  if (has_body && !req.header.Has("Content-Type")) append("Content-Type:");
  if (req.body_reader && req.content_length < 0 && !req.header.Has("Transfer-Encoding"))
    append("Transfer-Encoding: chunked");
  if (!options_.keep_alive && !req.header.Has("Connection")) append("Connection: close");
  t->headers_.reset(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw);
  if (!req.resolve.empty()) {
    curl_slist* pins = nullptr;
    for (const auto& r : req.resolve) pins = curl_slist_append(pins, r.c_str());
    t->resolve_.reset(pins);
    curl_easy_setopt(c, CURLOPT_RESOLVE, pins);
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &XferInfoCallback);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  x.curl = c;
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &PrereqCallback);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &x);

  return t;
}

errors::Result<Response> Transfer::Finish(CURLcode rc) {
  Exchange& x = x_;
  CURL* c = easy_.get();
  auto fail = [&](std::string_view reason) { return Fail(reason); };
  if (rc == CURLE_OK || x.headers_complete) {
    if (x.sink != nullptr) {
      if (auto st = DeliverHeaders(&x); !st)
        return tl::unexpected(
            errors::Error::WithText(st.error(), fail(st.error().Message()).Message()));
    }
    return std::move(x.resp);
  }
  if (x.canceled) {
    return tl::unexpected(Canceled());
  }
  if (x.resend_refused) {
    return tl::unexpected(fail("server closed the connection without an answer"));
  }
  if (x.header_timed_out) {
    return tl::unexpected(
        errors::Error::Of(ErrTimeout, fail("timeout awaiting response headers").Message()));
  }
  if (x.body_too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return tl::unexpected(errors::Error::Of(
        ErrResponseTooLarge,
        fail(fmt::format("response body larger than {} bytes", max_body_bytes_)).Message()));
  }
  if (x.abort_cause) {
    return tl::unexpected(
        errors::Error::WithText(*x.abort_cause, fail(x.abort_cause->Message()).Message()));
  }
  std::string reason =
      errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return tl::unexpected(errors::Error::Of(ErrTimeout, fail(reason).Message()));
  }
  long os_errno = 0;
  if (rc == CURLE_COULDNT_CONNECT &&
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno == ECONNREFUSED) {
    return tl::unexpected(errors::Error::Of(ErrConnectionRefused, fail(reason).Message()));
  }
  return tl::unexpected(fail(reason));
}

}  // namespace detail

errors::Result<Response> Client::Do(const Request& req, const Sink& sink) const {
  auto t = detail::TransferAccess::Prepare(*this, req, sink, /*headers_only=*/false);
  if (!t) return tl::unexpected(t.error());
  if (req.stop.stop_requested() || options_.stop.stop_requested()) {
    return tl::unexpected((*t)->Canceled());
  }
  return (*t)->Finish(curl_easy_perform((*t)->handle()));
}

}  // namespace http::client
