// The metrics device application's data call: the document, or the faults a collector meets.
#include "testing/simdevice/impl.h"
#include "testing/simdevice/reframe.h"

namespace simdevice {

using Impl = SimDevice::Impl;

// Registers the metrics path. The answer is picked anew on each request from what
// SetMetricsDocument last stored, so a test can switch it without installing routes again.
void Impl::InstallOrvilexRoutes() {
  routes["/local/orvilex/getdata.cgi"] = [](Impl& d, const http::Request&, const auto&) {
    switch (static_cast<SimDevice::MetricsAnswer>(d.metrics_answer)) {
      case SimDevice::MetricsAnswer::kEmpty:
        return Text(200, "");
      case SimDevice::MetricsAnswer::kNotFound:
        return Text(404, "404 Not Found\n");
      case SimDevice::MetricsAnswer::kOversized:
        return Text(200, std::string(d.metrics_oversized, 'x'));
      case SimDevice::MetricsAnswer::kShort:
      case SimDevice::MetricsAnswer::kChunked: {
        auto r = Text(200, d.metrics_document);
        // The answer is only marked here and its body stays whole; Reframer halves or chunks it on
        // the way to the client and strips this header.
        r.headers.Set(kFramingHeader,
                      d.metrics_answer == static_cast<int>(SimDevice::MetricsAnswer::kShort)
                          ? "short"
                          : "chunked");
        return r;
      }
      default:
        return Text(200, d.metrics_document);
    }
  };
}

// True for the two answers that the route above marks. The caller holds mu, as the front's
// callback in SimDevice::Start does, since SetMetricsDocument writes the field from the test's
// thread.
bool Impl::ReframesLocked() const {
  return metrics_answer == static_cast<int>(SimDevice::MetricsAnswer::kShort) ||
         metrics_answer == static_cast<int>(SimDevice::MetricsAnswer::kChunked);
}

void SimDevice::SetMetricsDocument(std::string body, MetricsAnswer answer,
                                   std::size_t oversized_bytes) {
  std::lock_guard l(impl_->mu);
  impl_->metrics_document = std::move(body);
  impl_->metrics_answer = static_cast<int>(answer);
  impl_->metrics_oversized = oversized_bytes;
}

}  // namespace simdevice
