/*
 * Sends metrics, logs and small JSON requests to one HTTP back end. Records and log lines are
 * gathered by two chunkers, whose senders call SendChunk; the other operations build a body and
 * decode the answer on the caller's thread. Both ways meet in SendRequest, which sets one deadline
 * and handles a 401, and in Attempts, which compresses, signs and sends with retries. Background
 * sends have no caller to return to, so their outcome reaches the owner only through the two
 * handlers.
 */
#include "metrics/apigw/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "httpclient/url.h"
#include "metrics/chunker/gzip.h"

namespace metrics::apigw {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kDeviceMetrics[] = "/devicemetrics";
constexpr char kServiceMetrics[] = "/servicemetrics";
constexpr char kLogs[] = "/logs";
constexpr char kOptin[] = "/optin";
constexpr char kPresigner[] = "/artifacts/presign";
constexpr char kOrgBranding[] = "/client_ids/org";
constexpr char kCoredumpsFilter[] = "/coredumps/filter";
constexpr char kDevices[] = "/devices";

errors::Error StatusError(std::string_view prefix, int code) {
  return errors::Error(fmt::format("{}got '{}' response code from apigw", prefix, code));
}

}  // namespace

// Only these six values can be set from outside; chunk sizes, the attempt count, the first retry
// wait and the chunk and presign time-outs keep their defaults.
GatewayLimits GatewayLimits::FromSettings(const utils::SettingLookup& lookup) {
  GatewayLimits l;
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_SENDS_IN_FLIGHT", l.chunker.max_in_flight);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_CHUNKS_WAITING", l.chunker.max_waiting);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_MAX_ANSWER_BYTES", l.max_answer_bytes);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_REQUEST_TIMEOUT", l.request_timeout);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_DATA_FLUSH", l.data_flush_period);
  utils::ReadPositiveSetting(lookup, "TARN_SC_METRICS_LOGS_FLUSH", l.logs_flush_period);
  return l;
}

Client::Client(std::stop_token stop, std::shared_ptr<SignedRequestCreator> signer, Doer doer,
               GatewayConfig cfg, MessageHandler on_success, ErrorHandler on_error)
    : signer_(std::move(signer)),
      doer_(std::move(doer)),
      cfg_(std::move(cfg)),
      on_success_(std::move(on_success)),
      on_error_(std::move(on_error)) {
  const auto& l = cfg_.limits;
  // The chunkers are built last, once signer, doer, config and handlers are in place, because
  // their senders use all of these through the captured this.
  data_ = std::make_unique<chunker::ContextChunker>(
      stop, l.data_chunk_bytes,
      [this](std::stop_token st, const std::string& c) {
        SendChunk(st, kDeviceMetrics, "sendDeviceMetrics", c);
      },
      l.data_flush_period, l.chunker);
  logs_ = std::make_unique<chunker::ContextChunker>(
      stop, l.logs_chunk_bytes,
      [this](std::stop_token st, const std::string& c) { SendChunk(st, kLogs, "sendLogs", c); },
      l.logs_flush_period, l.chunker);
}

Client::~Client() {
  // The chunkers' senders call back into this object: stop them before the members go.
  data_.reset();
  logs_.reset();
}

void Client::Success(const std::string& m) const {
  if (on_success_) on_success_(m);
}
void Client::Failure(const errors::Error& e) const {
  if (on_error_) on_error_(e);
}

errors::Status Client::SendDelimited(std::string_view record) {
  // The explicit length keeps the 0x00 byte: a view built from the literal alone would stop at it
  // and be empty.
  auto w = data_->Write({record, std::string_view("\0", 1)});
  if (!w) return errors::Fail(w.error());
  return errors::Ok();
}

// Gathers the whole record before writing, so a read error midway leaves nothing of it in the
// chunker. The extra 1 counts the terminator: with a limit of 6291456, a record of 6291455 bytes
// passes the check and one byte more is refused.
errors::Status Client::SendDelimited(http::client::Reader& record) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    auto n = record.Read(buf, sizeof buf);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) break;
    data.append(buf, *n);
    // A record that cannot fit is refused without reading it all.
    if (data.size() + 1 > data_->MaxChunkSize())
      return errors::Failf("Cannot write {} bytes of data", data.size() + 1);
  }
  return SendDelimited(std::string_view(data));
}

errors::Status Client::SendLogLine(std::string_view line) {
  auto w = logs_->Write(line);
  if (!w) return errors::Fail(w.error());
  return errors::Ok();
}

errors::Status Client::Send(chunker::ContextChunker& c,
                            const std::vector<std::string_view>& pieces) {
  // Each piece is a separate Write, so a failure at the third comes after the first two were
  // already written.
  for (auto p : pieces) {
    if (auto w = c.Write(p); !w) return errors::Fail(w.error());
  }
  return errors::Ok();
}

// The chunkers' own results are dropped and the caller gets Ok either way; failed sends show up
// through the error handler.
errors::Status Client::Close() {
  (void)data_->Close();
  (void)logs_->Close();
  return errors::Ok();
}

namespace {

errors::Result<http::client::Response> TooLarge(const std::string& url) {
  return errors::Fail(
      errors::Error::Of(ErrAnswerTooLarge, fmt::format("answer from {} too large", url)));
}

}  // namespace

// Returns the first answer of any status. Errors from compressing, signing and sending count alike
// as failed tries. The error handler is told only when all tries are used up; cancellation, a
// time-out and an oversized answer go back to the caller without it.
errors::Result<http::client::Response> Client::Attempts(
    std::stop_token stop, const std::string& method, const std::string& url,
    std::string_view payload, std::chrono::steady_clock::time_point deadline) {
  const auto& l = cfg_.limits;
  std::vector<errors::Error> failures;
  auto wait = l.first_retry_wait;
  for (int i = 0; i < l.attempts; ++i) {
    if (i > 0) {
      if (!cfg_.clock.sleep(wait, stop)) return errors::Fail(http::client::ErrCanceled);
      wait *= 2;
    }
    // Taken anew for each try, so earlier tries and waits use up the same budget. The wait above
    // is not cut to the deadline; one that overruns it ends here. Less than 1 ms rounds down to 0
    // and counts as expired.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining <= 0ms) return errors::Fail(http::client::ErrTimeout);

    errors::Result<http::client::Response> r = [&]() -> errors::Result<http::client::Response> {
      // Compressed again for each try because Take hands the bytes over to the request.
      auto body = chunker::GzipThis(payload);
      if (!body) return errors::Fail(body.error());
      http::client::Request req;
      req.method = method;
      req.url = url;
      req.body = body->Take();
      req.stop = stop;
      req.timeout = remaining;
      req.max_response_body_bytes = l.max_answer_bytes;  // the client stops reading beyond
      // Signing comes after method, URL and compressed body are set, so the signer has the content
      // that will be sent.
      if (auto a = signer_->Authenticate(req); !a) {
        return errors::Fail(
            errors::Error::Wrap(a.error(), fmt::format("failed to create signed {} request", url)));
      }
      auto resp = doer_(req);
      if (!resp && resp.error().Is(http::client::ErrResponseTooLarge)) return TooLarge(url);
      if (!resp)
        return errors::Fail(
            errors::Error::Wrap(resp.error(), "failed to send data to API Gateway"));
      return resp;
    }();
    // An answer over the bound is the back end's, not a transmission failure: not retried.
    if (!r && r.error().Is(ErrAnswerTooLarge)) return r;
    if (r) {
      // The doer is supplied by the owner, so the bound is checked again in case it does not
      // enforce it.
      if (r->body.size() > l.max_answer_bytes) return TooLarge(url);
      return r;
    }
    // A stop can make the send itself fail; without this check that would be counted as a
    // transport failure.
    if (stop.stop_requested()) return errors::Fail(http::client::ErrCanceled);
    Success(fmt::format("retrying request to {} for {}th time: {}", url, i, r.error().Message()));
    failures.push_back(r.error());
  }
  std::string text = "All attempts fail:";
  for (size_t i = 0; i < failures.size(); ++i)
    text += fmt::format("\n#{}: {}", i + 1, failures[i].Message());
  auto all = errors::Error::WithText(errors::Join(failures), text);
  Failure(all);
  return errors::Fail(all);
}

errors::Result<http::client::Response> Client::SendRequest(std::stop_token stop,
                                                           const std::string& method,
                                                           const std::string& url,
                                                           std::string_view payload,
                                                           std::chrono::milliseconds timeout) {
  // One deadline covers both passes and the registration between them: with 230 s, a first pass
  // and registration that take 200 s leave 30 s for the second pass.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int pass = 0; pass < 2; ++pass) {
    auto r = Attempts(stop, method, url, payload, deadline);
    if (!r) return r;
    if (r->status_code == 200 || r->status_code == 201) {
      Success(fmt::format("Successfully sent data to QEL backend to {}", url));
      return r;
    }
    if (r->status_code != 401) return r;
    if (pass == 1) {
      Failure(errors::Error("failed repeatedly to onboard"));
      if (cfg_.on_repeated_onboard_failure) cfg_.on_repeated_onboard_failure();
      return errors::Fail(ErrRepeatedlyFailedToOnboard);
    }
    // The registration gets the stop but no deadline; if it runs past the deadline, the next pass
    // ends with a time-out.
    if (!signer_->OnboardIfNeeded(stop)) {
      return errors::Fail(errors::Error::Of(
          ErrOnboardingFailed, fmt::format("onboarding failed {}", ErrOnboardingFailed.text)));
    }
  }
  return errors::Fail("unreachable");
}

// Runs on a chunker's sender. The op text only labels the error, so the owner can tell data from
// logs.
void Client::SendChunk(std::stop_token stop, const char* path, const char* op,
                       const std::string& chunk) {
  auto r = SendRequest(stop, "POST", Endpoint(path), chunk, cfg_.limits.chunk_send_timeout);
  if (!r) return;  // already reported, or a failed registration
  if (r->status_code != 200)
    Failure(
        errors::Error(fmt::format("{}: got '{}' response code from apigw", op, r->status_code)));
}

// Ok means the back end answered, not that it accepted the data: a status other than 200 goes to
// the error handler alone.
errors::Status Client::PutMetricsData(std::stop_token stop, const monitor::MetricData& data,
                                      std::chrono::milliseconds timeout) {
  auto body = servicemetricsdefinitions::EncodeRequest(
      servicemetricsdefinitions::NewServiceMetrics(data.Dimensions, data.Metrics, data.Namespace));
  auto r = SendRequest(stop, "POST", Endpoint(kServiceMetrics), body,
                       timeout.count() > 0 ? timeout : cfg_.limits.request_timeout);
  if (!r) return errors::Fail(r.error());
  if (r->status_code != 200) Failure(StatusError("PutMetricsData: ", r->status_code));
  return errors::Ok();
}

errors::Result<bool> Client::GetOptInStatus(std::stop_token stop) {
  auto r = SendRequest(stop, "GET", Endpoint(kOptin), "", cfg_.limits.request_timeout);
  if (!r) return errors::Fail(r.error());
  // Reported but not final: the body is still decoded, so a 500 with the body {} yields false.
  if (r->status_code != 200) Failure(StatusError("", r->status_code));
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_discarded() && j.is_null()) return false;  // "null" decodes to an empty answer
  // An absent HasOptin means false, so {} is accepted; a null or a string there is an error.
  if (j.is_discarded() || !j.is_object() ||
      (j.contains("HasOptin") && !j["HasOptin"].is_boolean())) {
    return errors::Fail(
        errors::Error::Wrap(errors::Error("invalid JSON"), "opt-in decoding error"));
  }
  return j.value("HasOptin", false);
}

errors::Result<BrandingResponse> Client::GetOrgBranding(std::stop_token stop,
                                                        const std::string& org_id) {
  auto r = SendRequest(stop, "GET", Endpoint(kOrgBranding), "", cfg_.limits.request_timeout);
  if (!r) return errors::Fail(r.error());
  // A 404 stands for an organization without branding and is a normal answer. This is the only use
  // of org_id; the request does not carry it.
  if (r->status_code == 404) return BrandingResponse{org_id, "", {}};
  if (r->status_code != 200) return errors::Fail(StatusError("", r->status_code));
  auto j = json::parse(r->body, nullptr, false);
  BrandingResponse b;
  try {
    if (j.is_discarded() || !j.is_object()) throw std::runtime_error("invalid JSON");
    if (j.contains("organization_id") && !j["organization_id"].is_null())
      b.OrganizationId = j["organization_id"].get<std::string>();
    if (j.contains("endpoint") && !j["endpoint"].is_null())
      b.Branding = j["endpoint"].get<std::string>();
    if (j.contains("client_ids") && !j["client_ids"].is_null())
      b.ClientIds = j["client_ids"].get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::Wrap(errors::Error(e.what()), "branding decoding error"));
  }
  return b;
}

namespace {

// ordered_json keeps the insertion order, where plain json would sort firmware_version first. With
// the replace handler invalid UTF-8 becomes the replacement character; by default dump would
// throw.
std::string EncodeDevices(const std::vector<FwVersionDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json o;
    o["serial_number"] = d.SerialNumber;
    o["firmware_version"] = d.FirmwareVersion;
    list.push_back(o);
  }
  return nlohmann::ordered_json{{"devices", list}}.dump(-1, ' ', false,
                                                        json::error_handler_t::replace);
}

}  // namespace

errors::Result<std::vector<FwVersionDevice>> Client::GetDevicesToListenCoredumpsOn(
    std::stop_token stop, const std::vector<FwVersionDevice>& devices) {
  auto r = SendRequest(stop, "GET", Endpoint(kCoredumpsFilter), EncodeDevices(devices),
                       cfg_.limits.request_timeout);
  if (!r) return errors::Fail(r.error());
  if (r->status_code != 200) {
    Failure(StatusError("", r->status_code));
    return errors::Fail("");
  }
  std::vector<FwVersionDevice> out;
  try {
    auto j = json::parse(r->body);
    // No list, or a null one, means no devices. Inside the list a missing field reads as empty
    // text, while a field of another type throws and fails the whole call.
    if (j.contains("devices") && !j["devices"].is_null()) {
      for (const auto& d : j.at("devices")) {
        out.push_back({d.value("serial_number", ""), d.value("firmware_version", "")});
      }
    }
  } catch (const std::exception& e) {
    return errors::Fail(
        errors::Error::Wrap(errors::Error(e.what()), "could not unmarshal response"));
  }
  return out;
}

errors::Status Client::ReportDevices(std::stop_token stop,
                                     const std::vector<std::string>& serials) {
  std::string body =
      json{{"serial_numbers", serials}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto r = SendRequest(stop, "POST", Endpoint(kDevices), body, cfg_.limits.request_timeout);
  if (!r) return errors::Fail(errors::Error::Wrap(r.error(), "failed to send"));
  // Only 204 counts as success here; even a 200 is reported and returned as an error.
  if (r->status_code == 204) return errors::Ok();
  Failure(StatusError("", r->status_code));
  return errors::Fail("got unknown error code");
}

errors::Result<presigner::Presigner> Client::CoredumpUploadUrl(
    std::stop_token stop, const std::map<std::string, std::string>& metadata) {
  nlohmann::ordered_json data;
  data["metadata"] = metadata;
  data["type"] = "coredump";
  std::string body =
      nlohmann::ordered_json{{"data", data}}.dump(-1, ' ', false, json::error_handler_t::replace);
  auto r = SendRequest(stop, "POST", Endpoint(kPresigner), body, cfg_.limits.presign_timeout);
  if (!r) return errors::Fail(r.error());
  // Rate limiting is an answer and not an error: callers must check rateLimited before using the
  // URLs, which are not filled in.
  if (r->status_code == 429) return presigner::Presigner{.rateLimited = true};
  if (r->status_code != 201)
    return errors::Fail(StatusError("CoredumpUploadUrl: ", r->status_code));
  presigner::Presigner p;
  try {
    auto j = json::parse(r->body).at("data");
    p.cepUrl = j.value("presignedCepUrl", "");
    p.s3Url = j.value("presignedS3Url", "");
    if (j.contains("signedHeaders") && !j["signedHeaders"].is_null()) {
      p.SignedHeaders = j["signedHeaders"].get<std::map<std::string, std::string>>();
    }
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error(e.what()));
  }
  // An empty address is refused here too: an upload to it could only fail later.
  for (const auto* u : {&p.cepUrl, &p.s3Url}) {
    if (auto parsed = http::client::ParseURL(*u); !parsed) return errors::Fail(parsed.error());
  }
  return p;
}

}  // namespace metrics::apigw
