#include "cloud/heartbeat.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"

namespace cloud {

namespace {

Wake RealWait(std::stop_token stop, httpproxy::ProxyEventStream* events,
              std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  // The stream wakes on a time-out only; slices keep a stop request noticed soon.
  while (!stop.stop_requested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return Wake::kTimer;
    auto slice = std::min(left, std::chrono::milliseconds(200));
    if (events) {
      if (events->Next(slice)) return Wake::kProxyChange;
    } else {
      std::this_thread::sleep_for(slice);
    }
  }
  return Wake::kStop;
}

// The 404 body's "siteId", matched without regard to case.
std::optional<resetSiteBody> DecodeResetSiteBody(const std::string& body, std::string& error) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "invalid character in the body";
    return std::nullopt;
  }
  resetSiteBody out;
  for (const auto& [k, v] : j.items()) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "siteid") continue;
    if (!v.is_string() && !v.is_null()) {
      error = "json: cannot unmarshal into field resetSiteBody.siteId of type string";
      return std::nullopt;
    }
    if (v.is_string()) out.SiteID = v.get<std::string>();
  }
  return out;
}

}  // namespace

HeartbeatConnection::HeartbeatConnection(std::shared_ptr<const Publisher> publisher,
                                         std::shared_ptr<httpproxy::ProxyEventStream> proxyEvents,
                                         std::function<errors::Status()> resetFunc,
                                         HeartbeatOptions options)
    : heartbeatPublisher_(std::move(publisher)),
      proxyEventStream_(std::move(proxyEvents)),
      resetFunc_(std::move(resetFunc)),
      options_(std::move(options)) {
  if (!options_.wait) options_.wait = RealWait;
  connectedProperty_.Publish(false);
}

HeartbeatConnection::~HeartbeatConnection() = default;

void HeartbeatConnection::StartHeartbeatPublishing() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token st) { publishHeartbeatsRoutine(st); });
}

bool HeartbeatConnection::Connected() const {
  auto s = connectedProperty_.Observe();
  return s.Value() && *s.Value();
}

eventsource::Stream<bool> HeartbeatConnection::StatusStream() const {
  return connectedProperty_.Observe();
}

errors::Status HeartbeatConnection::publishHeartbeat(std::stop_token stop) const {
  const PublishData d{.Data = "",
                      .Digest = "",
                      .URL = options_.url,
                      .HTTPRequestMethod = "POST",
                      .ContentType = "application/json",
                      .ContentEncoding = ""};
  // Only a 404's body is of use: it is kept up to its cap; any other is read and dropped.
  int status = 0;
  std::string body404;
  const http::client::Sink sink{.headers = [&](const http::client::Response& r) -> errors::Status {
                                  status = r.status_code;
                                  return {};
                                },
                                .data = [&](std::string_view piece) -> errors::Status {
                                  if (status != 404) return {};
                                  if (body404.size() + piece.size() > options_.max404BodyBytes) {
                                    return errors::Fail(http::client::ErrResponseTooLarge);
                                  }
                                  body404.append(piece);
                                  return {};
                                }};
  auto resp =
      heartbeatPublisher_->TLS().PublishSignedRequestAndReturnBody(d, sink, std::move(stop));
  if (!resp && status == 404) {
    logging::Warnf("could not read the heartbeat 404 response body {}", resp.error().what());
    return errors::Fail(resp.error());
  }
  if (!resp)
    return errors::Fail(errors::Error::Wrap(resp.error(), "could not publish heartbeat due to"));
  const int code = resp->status_code;
  if (code == 200 || code == 202 || code == 204) return {};
  if (code != 404)
    return errors::Fail(
        fmt::format("clould not publish heartbeat, status code : {} returned", code));
  std::string err;
  auto body = DecodeResetSiteBody(body404, err);
  if (!body) {
    logging::Warnf("could not unmarshal the heartbeat 404 response body {}", err);
    return errors::Fail(err);
  }
  if (body->SiteID == heartbeatPublisher_->SiteID()) return errors::Fail(errSiteRemoved);
  logging::Warnf("the sc siteID ({}) does not match with the one in the reset site body ({})",
                 heartbeatPublisher_->SiteID(), body->SiteID);
  return {};
}

void HeartbeatConnection::record(const errors::Status& outcome, bool firstAttempt) {
  if (!outcome) {
    if (outcome.error().Is(errSiteRemoved)) {
      logging::Infof(
          "the reset of a heartbeat returning 404 with the sc id in the body is reverted for now");
    }
    if (firstAttempt) logging::Infof("could not connect to the cloud on its first attempt");
    if (connected_ && failures_ == 3) {
      connected_ = false;
      connectedProperty_.Publish(false);
      logging::Infof("disconnected from cloud");
    }
    ++failures_;
    return;
  }
  if (!connected_) {
    connected_ = true;
    connectedProperty_.Publish(true);
    logging::Infof("connected to cloud after {} failing attempts", failures_);
  }
  // Only failures in a row count towards a disconnection.
  failures_ = 0;
}

void HeartbeatConnection::publishHeartbeatsRoutine(std::stop_token stop) {
  bool first = true;
  std::chrono::nanoseconds next{0};
  while (!stop.stop_requested()) {
    switch (options_.wait(stop, proxyEventStream_.get(), next)) {
      case Wake::kStop:
        return;
      case Wake::kProxyChange:
        logging::Infof("proxy changed");
        next = std::chrono::nanoseconds{0};
        continue;
      case Wake::kTimer:
        break;
    }
    auto outcome = publishHeartbeat(stop);
    if (stop.stop_requested()) return;
    if (!outcome && !outcome.error().Is(errSiteRemoved))
      logging::Debugf("{}", outcome.error().what());
    record(outcome, first);
    first = false;
    next = options_.interval;
  }
}

}  // namespace cloud
