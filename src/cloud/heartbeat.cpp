/*
 * Posts heartbeats to the cloud on a timer and turns their outcomes into a published connected
 * flag. A timer run either takes a waiting proxy change or has publishHeartbeat do one exchange,
 * whose outcome goes to record. After the constructor only record publishes the flag, and
 * publishHeartbeat changes no member, so a direct call to it leaves the connection state alone.
 * The value a run returns is the wait before the next one: zero after a proxy change, otherwise
 * the interval.
 */
#include "cloud/heartbeat.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log/log.h"

namespace cloud {

namespace {

// The 404 body's "siteId", matched without regard to case.
std::optional<resetSiteBody> DecodeResetSiteBody(const std::string& body, std::string& error) {
  // With exceptions off, a malformed or empty body comes back as a discarded value instead of a
  // throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "invalid character in the body";
    return std::nullopt;
  }
  resetSiteBody out;
  for (const auto& [k, v] : j.items()) {
    std::string lower = k;
    // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII key can
    // hold.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "siteid") continue;
    if (!v.is_string() && !v.is_null()) {
      error = fmt::format("member \"{}\": want a string, got {}", k, v.type_name());
      return std::nullopt;
    }
    // A null leaves SiteID as it was. Keys come in sorted order, capitals first, so with both
    // "SITEID":"site-2" and "siteId":"site-1" the latter is read last and wins.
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
  options_.timer = OrProcessTimers(std::move(options_.timer));
  // Gives the property a value from the start, so Connected() has something to read before the
  // first heartbeat.
  connectedProperty_.Publish(false);
}

HeartbeatConnection::~HeartbeatConnection() {
  // No wake once the timer is gone.
  if (proxyEventStream_) proxyEventStream_->SetListener({});
  task_.Stop();
}

void HeartbeatConnection::StartHeartbeatPublishing() {
  if (task_.Active()) return;
  task_ = options_.timer(std::chrono::nanoseconds::zero(),
                         [this](std::stop_token st) { return publishHeartbeatsRoutine(st); });
  // Set only after task_ is assigned, since the listener wakes that task.
  if (proxyEventStream_) proxyEventStream_->SetListener([this] { task_.Wake(); });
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
  // The headers callback stores the status first, because the data callback decides by it whether
  // to keep a piece.
  const http::client::Sink sink{.headers = [&](const http::client::Response& r) -> errors::Status {
                                  status = r.status_code;
                                  return {};
                                },
                                .data = [&](std::string_view piece) -> errors::Status {
                                  if (status != 404) return {};
                                  // Checked before appending, so body404 never grows past the cap:
                                  // with 65536 bytes allowed, a body of exactly that size passes
                                  // and one more byte ends the exchange with an error.
                                  if (body404.size() + piece.size() > options_.max404BodyBytes) {
                                    return errors::Fail(http::client::ErrResponseTooLarge);
                                  }
                                  body404.append(piece);
                                  return {};
                                }};
  auto resp =
      heartbeatPublisher_->TLS().PublishSignedRequestAndReturnBody(d, sink, std::move(stop));
  // The headers said 404 but the body failed, by its size or a broken exchange. Without the body
  // the site cannot be told, so this is a plain failure and not errSiteRemoved.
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
  // A 404 that names another site, or none, counts as a success and can therefore connect the
  // site.
  return {};
}

void HeartbeatConnection::record(const errors::Status& outcome, bool firstAttempt) {
  if (!outcome) {
    if (outcome.error().Is(errSiteRemoved)) {
      logging::Infof(
          "the reset of a heartbeat returning 404 with the sc id in the body is reverted for now");
    }
    if (firstAttempt) logging::Infof("could not connect to the cloud on its first attempt");
    // failures_ is tested before it is incremented: after a success the next failures see 0, 1, 2
    // and 3, so the fourth one disconnects.
    if (connected_ && failures_ == 3) {
      connected_ = false;
      connectedProperty_.Publish(false);
      logging::Infof("disconnected from cloud");
    }
    // Also counts while disconnected, so the message on reconnecting gives the whole run of
    // failures, including those before the disconnection.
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

bool HeartbeatConnection::takeProxyChange() {
  if (!proxyEventStream_ || !proxyEventStream_->TryNext()) return false;
  logging::Infof("proxy changed");
  sendNow_ = true;
  return true;
}

// A run that finds a proxy change only takes it and sends in the next run, at once; the
// regular interval then counts from that heartbeat's outcome.
utils::Scheduler::Next HeartbeatConnection::publishHeartbeatsRoutine(std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  // With sendNow_ set the stream is not looked at, so a series of proxy changes cannot keep
  // putting off the heartbeat.
  if (!sendNow_ && takeProxyChange()) return std::chrono::nanoseconds::zero();
  sendNow_ = false;
  auto outcome = publishHeartbeat(stop);
  // An exchange cut short by the stop says nothing about the cloud, so it is not recorded as a
  // failure.
  if (stop.stop_requested()) return std::nullopt;
  if (!outcome && !outcome.error().Is(errSiteRemoved))
    logging::Debugf("{}", outcome.error().what());
  record(outcome, firstAttempt_);
  firstAttempt_ = false;
  // A change that came during the exchange is taken at once, as one waiting would be.
  if (takeProxyChange()) return std::chrono::nanoseconds::zero();
  return options_.interval;
}

}  // namespace cloud
