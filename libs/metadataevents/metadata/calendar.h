// One parsed iCalendar document of a schedule's periods (libical underneath).
//
// Thread-safety: ActiveAt may be called from any thread; libical's components keep iteration
// state, so the tests of one calendar take its lock. The answer at t is kept until the next
// start or end of an occurrence (at most an hour ahead).
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "metadataevents/metadata/schedules.h"

namespace metadataevents::metadata {

class Calendar {
 public:
  static errors::Result<std::shared_ptr<const Calendar>> Parse(std::string_view text);
  ~Calendar();
  // An occurrence of a VEVENT starts strictly before t and ends strictly after it.
  bool ActiveAt(SystemTime t) const;

  struct Impl;

 private:
  explicit Calendar(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  // The last answer and the span of times it holds for (no occurrence starts or ends inside),
  // so that the events of a stream do not expand the calendar again and again.
  struct Memo {
    bool valid = false;
    double from = 0, until = 0;
    bool active = false;
  };
  mutable Memo memo_;
};

// The shared cache: the parsed calendar of a text.
errors::Result<std::shared_ptr<const Calendar>> CachedCalendar(const std::string& text);

}  // namespace metadataevents::metadata
