// The simulated device's core dumps and their metadata: the long poll
// "tarn-cgi/debug/debug.tgz?listen" (held until a dump is offered, else 504 after the hold),
// "tarn-cgi/featureflag.cgi" listAll, and the six identity lines of the parameter list.
#include <deque>
#include <nlohmann/json.hpp>

#include "testing/simdevice/impl.h"

namespace simdevice {

using Impl = SimDevice::Impl;
using nlohmann::json;

// Guarded by the device's mu: the setters and getter below lock it, and the routes run with it
// held.
struct CoreDumpState {
  struct Offer {
    std::string bytes, filename;
  };
  std::deque<Offer> offers;
  std::chrono::milliseconds hold{std::chrono::seconds(30)};
  int polls = 0;
  std::vector<SimDevice::FeatureFlag> flags;
};

namespace {

// Identity values a device lists when its parameters do not say otherwise.
const std::map<std::string, std::string> kIdentity = {
    {"root.Properties.EmbeddedDevelopment.Version", "3.1"},
    {"root.Properties.System.Architecture", "aarch64"},
    {"root.Brand.ProdNbr", "Q1615 Mk III"},
    {"root.Properties.System.HardwareID", "7A5"},
};

}  // namespace

// Run this after the plain parameter route is in place, since the last block wraps whatever
// handler param.cgi has at that moment.
void Impl::InstallCoreDumpRoutes() {
  coredumps = std::make_shared<CoreDumpState>();
  routes["/tarn-cgi/debug/debug.tgz"] = [](Impl& d, const http::Request& req, const auto&) {
    // Compared whole, so "listen=1" or a further argument gets the 400 too.
    if (req.raw_query != "listen") return Text(400, "400 Bad Request\n");
    CoreDumpState& c = *d.coredumps;
    // Counted before the wait, so CoreDumpPolls already shows a poll that is still being held.
    c.polls++;
    // The route runs under the device's lock: wait on it without giving up ownership.
    std::unique_lock<std::mutex> l(d.mu, std::adopt_lock);
    // The wait gives up mu, so a dump can be offered meanwhile. An offer already queued is
    // answered at once, and stopping ends the hold early.
    d.cv.wait_for(l, c.hold, [&] { return d.stopping || !c.offers.empty(); });
    // The caller still owns the mutex. Without the release, the destructor of l would unlock it
    // and the caller would then unlock it a second time.
    l.release();
    if (c.offers.empty()) return Text(504, "504 Gateway Timeout\n");
    auto offer = std::move(c.offers.front());
    c.offers.pop_front();
    http::Response r;
    r.status = 200;
    r.body = std::move(offer.bytes);
    r.headers.Set("Content-Type", "application/x-gzip");
    r.headers.Set("Content-Disposition",
                  fmt::format("attachment; filename=\"{}\"", offer.filename));
    return r;
  };
  routes["/tarn-cgi/featureflag.cgi"] = [](Impl& d, const http::Request& req, const auto&) {
    // Parsed without exceptions: a malformed body becomes a discarded value and gets the same
    // error object as a wrong method, with status 200.
    json in = json::parse(req.body, nullptr, false);
    if (req.method != "POST" || in.is_discarded() || in.value("method", "") != "listAll") {
      http::Response r =
          Text(200, json{{"apiVersion", "1.0"},
                         {"error", {{"code", 2002}, {"message", "Method not supported"}}}}
                        .dump());
      r.headers.Set("Content-Type", "application/json");
      return r;
    }
    json flags = json::array();
    for (const auto& f : d.coredumps->flags)
      flags.push_back({{"name", f.name}, {"value", f.value}, {"defaultValue", f.default_value}});
    http::Response r = Text(
        200,
        json{{"apiVersion", "1.0"}, {"method", "listAll"}, {"data", {{"flags", flags}}}}.dump());
    r.headers.Set("Content-Type", "application/json");
    return r;
  };
  Route listing = routes["/tarn-cgi/param.cgi"];
  routes["/tarn-cgi/param.cgi"] = [listing](Impl& d, const http::Request& req,
                                            const std::map<std::string, std::string>& args) {
    auto group = args.find("group");
    if (args.count("action") == 0 || args.at("action") != "list" || group == args.end() ||
        group->second.find("root.Properties.EmbeddedDevelopment.Version") == std::string::npos)
      return listing(d, req, args);
    std::string out;
    // Names are matched whole here, not as group prefixes, and a value in params wins over the
    // default. With no such parameter set, root.Brand.ProdNbr gives "root.Brand.ProdNbr=Q1615 Mk
    // III". A name found in neither place gets its own error line, and the status stays 200.
    for (const auto& name : Split(group->second, ',')) {
      auto p = d.params.find(name);
      auto dflt = kIdentity.find(name);
      if (p != d.params.end()) {
        out += name + "=" + p->second + d.param_line_end;
      } else if (dflt != kIdentity.end()) {
        out += name + "=" + dflt->second + d.param_line_end;
      } else {
        out +=
            fmt::format("# Error: Error -1 getting param in group '{}'", name) + d.param_line_end;
      }
    }
    return Text(200, out);
  };
}

void SimDevice::OfferCoreDump(std::string bytes, std::string filename) {
  {
    std::lock_guard l(impl_->mu);
    impl_->coredumps->offers.push_back({std::move(bytes), std::move(filename)});
  }
  // Wakes all waiters, but an offer goes to one poll: with two polls held and one dump, the second
  // finds the queue empty and waits on.
  impl_->cv.notify_all();
}

// Applies to polls that start afterwards; one already waiting keeps the deadline it began with.
void SimDevice::SetCoreDumpHold(std::chrono::milliseconds hold) {
  std::lock_guard l(impl_->mu);
  impl_->coredumps->hold = hold;
}

int SimDevice::CoreDumpPolls() const {
  std::lock_guard l(impl_->mu);
  return impl_->coredumps->polls;
}

void SimDevice::SetFeatureFlags(std::vector<FeatureFlag> flags) {
  std::lock_guard l(impl_->mu);
  impl_->coredumps->flags = std::move(flags);
}

}  // namespace simdevice
