// Internal to the client: one exchange set up on a curl handle exactly as Client::Do runs it,
// so that other drivers of curl (batch.cpp's multi loop) behave as Do with the same Options.
// Not for callers of the library.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "httpclient/client.h"

namespace http::client::detail {

struct Pool;

// Everything one exchange's callbacks need.
struct Exchange {
  const Request* req = nullptr;
  std::stop_token client_stop;
  const Sink* sink = nullptr;
  Response resp;
  size_t header_bytes = 0;
  size_t max_header_bytes = 0;
  size_t body_bytes = 0;
  size_t max_body_bytes = 0;
  bool body_too_large = false;
  bool headers_done = false;                 // the final reply's header block has ended
  bool headers_delivered = false;            // sink.headers called
  bool headers_only = false;                 // end the exchange once the header block is in
  bool headers_complete = false;             // ended so, with the whole header block
  std::optional<errors::Error> abort_cause;  // why a callback stopped the transfer
  bool canceled = false;
  bool header_timed_out = false;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds header_timeout{0};
  // Body of `body_reader`.
  Reader* reader = nullptr;
  CURL* curl = nullptr;
  long sent_at_redirect = -1;  // redirect count of the last request sent
  bool resent = false;
  bool resend_refused = false;
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One prepared exchange. The request it was made from must outlive it.
class Transfer {
 public:
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return easy_.get(); }
  // Do's result for the code the transfer ended with.
  errors::Result<Response> Finish(CURLcode rc);
  // The result of an exchange ended by a stop before it finished.
  errors::Error Canceled() const;
  // Whether the client's response_header_timeout has run out before the final header block
  // (then Finish gives Do's time-out). Do checks it in curl's progress calls; a driver that
  // runs curl only on socket events and curl's own timers must ask.
  bool HeaderTimeoutPassed(std::chrono::steady_clock::time_point now);
  std::chrono::milliseconds header_timeout() const { return x_.header_timeout; }

 private:
  friend struct TransferAccess;
  Transfer() = default;
  errors::Error Fail(std::string_view reason) const;

  std::string word_, shown_url_;
  size_t max_body_bytes_ = 0;
  std::shared_ptr<Pool> pool_;  // declared before the handle: it must outlive it
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::unique_ptr<curl_slist, SlistDeleter> resolve_;
  curl_blob cert_blob_{}, key_blob_{};
  char errbuf_[CURL_ERROR_SIZE] = {0};
  Exchange x_;
};

struct TransferAccess {
  // Sets up req (and sink, when it has a callback) on a new handle of client, or fails as Do
  // fails before sending. headers_only: the exchange ends, successfully, once the final
  // reply's header block is read; the body is not read.
  static errors::Result<std::unique_ptr<Transfer>> Prepare(const Client& client, const Request& req,
                                                           const Sink& sink, bool headers_only);
};

}  // namespace http::client::detail
