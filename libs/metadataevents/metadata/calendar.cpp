/*
 * Parses iCalendar text into a libical tree and answers whether a time falls inside an event.
 * ActiveAt expands the events over a window of an hour, collects the result in a Probe and
 * remembers it until the next edge. CachedCalendar shares parsed calendars by their full text, so
 * callers with the same text can also share that remembered answer.
 */
#include "metadataevents/metadata/calendar.h"

#include <libical/ical.h>

#include <algorithm>
#include <deque>
#include <map>

#include "fmt/format.h"

namespace metadataevents::metadata {

struct Calendar::Impl {
  icalcomponent* root = nullptr;
  ~Impl() {
    if (root) icalcomponent_free(root);
  }
};

Calendar::Calendar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Calendar::~Calendar() = default;

errors::Result<std::shared_ptr<const Calendar>> Calendar::Parse(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  // Read line by line, lines of up to 64 KiB.
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t len = (nl == std::string_view::npos ? text.size() : nl) - start;
    if (len > 64 * 1024)
      return errors::Fail("failed to parse calendar: bufio.Scanner: token too long");
    // Leaving here matters: npos + 1 wraps to 0 and would start the scan again.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Empty or all-whitespace text is a valid calendar with no root, for which ActiveAt is false at
  // every time.
  bool blank = true;
  for (char c : text) blank = blank && (c == ' ' || c == '\r' || c == '\n' || c == '\t');
  if (!blank) {
    // A string_view need not end in a NUL, which the parser relies on, hence the copy.
    std::string owned(text);
    // Stored in impl at once, so that the error returns below free the tree through ~Impl.
    impl->root = icalparser_parse_string(owned.c_str());
    if (!impl->root) return errors::Fail("failed to parse calendar: no calendar");
    if (icalcomponent_isa(impl->root) != ICAL_VCALENDAR_COMPONENT) {
      return errors::Failf("failed to parse calendar: expected VCALENDAR, got {}",
                           icalcomponent_kind_to_string(icalcomponent_isa(impl->root)));
    }
    // libical marks what it could not read with X-LIC-ERROR properties.
    for (icalcomponent* ev = icalcomponent_get_first_component(impl->root, ICAL_VEVENT_COMPONENT);
         ev; ev = icalcomponent_get_next_component(impl->root, ICAL_VEVENT_COMPONENT)) {
      if (icalproperty* err = icalcomponent_get_first_property(ev, ICAL_XLICERROR_PROPERTY)) {
        return errors::Failf("failed to parse calendar: {}", icalproperty_get_xlicerror(err));
      }
      if (icaltime_is_null_time(icalcomponent_get_dtstart(ev))) {
        return errors::Fail("failed to parse calendar: event without DTSTART");
      }
    }
  }
  return std::shared_ptr<const Calendar>(new Calendar(std::move(impl)));
}

namespace {
constexpr int64_t kHorizon = 3600;  // seconds looked ahead for the next start or end

// Accumulates over all occurrences of all events: active is only ever set, and next only moves
// earlier from the end of the window.
struct Probe {
  double t;
  double next;  // the first start or end after t
  bool active = false;
  bool on_boundary = false;
};
// For an occurrence from 900 to 1200, t = 1000.5 gives active and next = 1200, while t = 900 gives
// on_boundary and not active. Keeping that last answer until 1200 would be wrong already at 900.1.
void OnOccurrence(icalcomponent*, icaltime_span* span, void* data) {
  auto* p = static_cast<Probe*>(data);
  const double s = static_cast<double>(span->start), e = static_cast<double>(span->end);
  if (s < p->t && e > p->t) p->active = true;
  if (s == p->t || e == p->t) p->on_boundary = true;
  if (s > p->t) p->next = std::min(p->next, s);
  if (e > p->t) p->next = std::min(p->next, e);
}
}  // namespace

bool Calendar::ActiveAt(SystemTime t) const {
  if (!impl_->root) return false;
  // Fractions are kept for the strict comparisons; only the window handed to libical uses whole
  // seconds.
  const double secs = std::chrono::duration<double>(t.time_since_epoch()).count();
  const time_t whole = static_cast<time_t>(secs);
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  icaltimetype from = icaltime_from_timet_with_zone(whole, 0, utc);
  icaltimetype to = icaltime_from_timet_with_zone(whole + kHorizon, 0, utc);
  // Held for the memo as well as for the walk over the events, since both change under a const
  // method.
  std::lock_guard l(mu_);
  // The span is half-open: until is itself an edge and is worked out afresh, as is a time before
  // from.
  if (memo_.valid && secs >= memo_.from && secs < memo_.until) return memo_.active;
  Probe probe{secs, static_cast<double>(whole + kHorizon)};
  for (icalcomponent* ev = icalcomponent_get_first_component(impl_->root, ICAL_VEVENT_COMPONENT);
       ev; ev = icalcomponent_get_next_component(impl_->root, ICAL_VEVENT_COMPONENT)) {
    icalcomponent_foreach_recurrence(ev, from, to, &OnOccurrence, &probe);
  }
  // At a start or end itself the answer differs from the one just after it: not kept.
  memo_ = probe.on_boundary ? Memo{} : Memo{true, secs, probe.next, probe.active};
  return probe.active;
}

namespace {
// Guards cache_max, Cache() and Order(). The two containers hold the same keys, Order() from
// oldest insertion to newest, and are never destroyed, so they stay usable during static
// destruction.
std::mutex cache_mu;
std::size_t cache_max = 4096;
std::map<std::string, std::shared_ptr<const Calendar>>& Cache() {
  static auto* m = new std::map<std::string, std::shared_ptr<const Calendar>>();
  return *m;
}
std::deque<std::string>& Order() {
  static auto* d = new std::deque<std::string>();
  return *d;
}
}  // namespace

errors::Result<std::shared_ptr<const Calendar>> CachedCalendar(const std::string& text) {
  {
    std::lock_guard l(cache_mu);
    if (auto it = Cache().find(text); it != Cache().end()) return it->second;
  }
  // Parsing runs without the lock, so a long text does not hold up other lookups. Two threads may
  // parse the same text; only the one whose emplace succeeds adds to Order(), which keeps its keys
  // unique. Failures are not cached.
  auto parsed = Calendar::Parse(text);
  if (!parsed) return parsed;
  std::lock_guard l(cache_mu);
  if (Cache().emplace(text, *parsed).second) {
    Order().push_back(text);
    // Eviction goes by insertion, and a hit does not renew an entry. Callers holding an evicted
    // calendar keep it alive through their shared_ptr. With a maximum of 0 the new entry is
    // dropped at once but still returned.
    while (Order().size() > cache_max) {
      Cache().erase(Order().front());
      Order().pop_front();
    }
  }
  return parsed;
}

void SetCalendarCacheSize(std::size_t max_entries) {
  std::lock_guard l(cache_mu);
  cache_max = max_entries;
  while (Order().size() > cache_max) {
    Cache().erase(Order().front());
    Order().pop_front();
  }
}

std::size_t CalendarCacheEntries() {
  std::lock_guard l(cache_mu);
  return Cache().size();
}

}  // namespace metadataevents::metadata
