// For tests: the host's zone 9 h east of UTC while the value lives, so that a time written as
// local time instead of UTC shows. Not thread-safe (the environment is the process's).
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace metrics::testzone {

class ZoneEastOfUTC {
 public:
  ZoneEastOfUTC() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", "JST-9", 1);
    tzset();
  }
  ~ZoneEastOfUTC() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneEastOfUTC(const ZoneEastOfUTC&) = delete;
  ZoneEastOfUTC& operator=(const ZoneEastOfUTC&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace metrics::testzone
