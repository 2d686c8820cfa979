// Tests: the metrics log's lines, captured from construction until the end of the scope (the
// process's logger then writes nowhere).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/qellogger/qellogger.h"

namespace metrics::qellogger {

struct Lines : Writer {
  std::mutex mu;
  std::string all;
  errors::Status Write(std::string_view l) override {
    std::lock_guard g(mu);
    all += l;
    return errors::Ok();
  }
  std::string All() {
    std::lock_guard g(mu);
    return all;
  }
};

struct LogCapture {
  std::shared_ptr<Lines> w = std::make_shared<Lines>();
  LogCapture() { SetLogger(std::make_shared<Logger>(std::vector<std::shared_ptr<Writer>>{w})); }
  ~LogCapture() { SetLogger(std::make_shared<Logger>(std::vector<std::shared_ptr<Writer>>{})); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace metrics::qellogger
