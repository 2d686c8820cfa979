// Doubles for the gateway's tests: a scripted doer, a recording clock. Test-only.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "metrics/apigw/common.h"

namespace metrics::apigw {

// Answers from a script (a status, or a transport failure), recording every request.
struct ScriptedDoer {
  struct Step {
    int status = 200;  // 0: transport failure
    std::string body;
  };
  std::mutex mu;
  std::deque<Step> script;
  Step fallback{200, ""};
  std::vector<http::client::Request> requests;

  Doer AsDoer() {
    return [this](const http::client::Request& r) -> errors::Result<http::client::Response> {
      std::lock_guard l(mu);
      requests.push_back(r);
      Step s = fallback;
      if (!script.empty()) {
        s = script.front();
        script.pop_front();
      }
      if (s.status == 0) return errors::Fail("connection refused");
      http::client::Response resp;
      resp.status_code = s.status;
      resp.body = s.body;
      return resp;
    };
  }
  size_t Count() {
    std::lock_guard l(mu);
    return requests.size();
  }
};

// A clock that only moves when sleep is called or the test advances it.
struct FakeClock {
  std::mutex mu;
  std::chrono::system_clock::time_point t{std::chrono::hours(24 * 365 * 50)};
  std::vector<std::chrono::milliseconds> sleeps;

  Clock AsClock() {
    return Clock{.now =
                     [this] {
                       std::lock_guard l(mu);
                       return t;
                     },
                 .sleep =
                     [this](std::chrono::milliseconds d, std::stop_token st) {
                       std::lock_guard l(mu);
                       sleeps.push_back(d);
                       t += d;
                       return !st.stop_requested();
                     }};
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu);
    t += d;
  }
};

}  // namespace metrics::apigw
