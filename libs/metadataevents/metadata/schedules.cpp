/*
 * Decides which device events go to the cloud. SchedulesGetter fetches a device's schedules and
 * turns the JSON into a DeviceSchedules list; Filter takes such a list with an event, looks it up
 * under up to three names, and passes the event to the sink at the first name that is scheduled. A
 * lookup answers yes, no or an error, and the last two both drop the event, an error with a
 * warning. Calendar text is not checked when the list is parsed but on first use, after which the
 * result is kept with the schedule under a lock.
 */
#include "metadataevents/metadata/schedules.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include "base/text/text.h"
#include "base/timeutil/time.h"
#include "fmt/format.h"
#include "metadataevents/metadata/calendar.h"

namespace metadataevents::metadata {

errors::Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto t = timeutil::Time::ParseRFC3339(s);
  if (!t) return tl::unexpected(t.error());
  return t->ToSys();
}

// An empty SnoozedUntil means not snoozed. The end is exclusive: at exactly that time the snooze
// is over.
errors::Result<bool> DeviceSchedule::isSnoozed(SystemTime now) const {
  if (SnoozedUntil.empty()) return false;
  auto until = ParseRFC3339(SnoozedUntil);
  if (!until) {
    return errors::Fail(errors::Error::WithText(
        until.error(), fmt::format("failed to parse snoozedUntil: {}, err: {}", SnoozedUntil,
                                   until.error().Message())));
  }
  return now < *until;
}

// Without the cache the text is parsed on each call, which gives an independent answer to compare
// with. With it, the parsed calendar is kept in the slot and shared through CachedCalendar.
errors::Result<bool> DeviceSchedule::isScheduled(SystemTime t, bool use_cache) const {
  if (!use_cache) {
    auto cal = Calendar::Parse(Periods);
    if (!cal) return tl::unexpected(cal.error());
    return (*cal)->ActiveAt(t);
  }
  std::shared_ptr<const Calendar> cal;
  {
    std::lock_guard l(slot->mu);
    // Comparing the text notices a Periods changed since the last call. The separate flag is
    // needed because an empty Periods would equal the text of a slot not yet filled. A parse error
    // is kept as well, so a bad calendar is not parsed again for each event.
    if (!slot->parsed || slot->text != Periods) {
      auto c = CachedCalendar(Periods);
      slot->parsed = true;
      slot->text = Periods;
      slot->calendar = c ? *c : nullptr;
      slot->error = c ? std::nullopt : std::optional<errors::Error>(c.error());
    }
    if (slot->error) return tl::unexpected(*slot->error);
    // Taking a shared pointer under the lock lets ActiveAt run without it, and keeps the calendar
    // alive even if another thread refills the slot meanwhile.
    cal = slot->calendar;
  }
  return cal->ActiveAt(t);
}

namespace {
// The key must be given in lower case, as only the object's own names are lowered. The result
// points into obj and must not outlive it; nullptr means the member is absent.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  // Keys are matched without regard to case; the last match wins, as a case-insensitive
  // decoder that reads the object in order would leave it.
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::ToLower(it.key()) == key) found = &it.value();
  }
  return found;
}
}  // namespace

// All or nothing: one item of the wrong type fails the whole list, so a caller never works with
// part of a device's schedules.
errors::Result<DeviceSchedules> DeviceSchedules::Parse(std::string_view json) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value instead.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return errors::Fail("invalid character in JSON");
  if (!j.is_object())
    return errors::Failf("device schedules: want an object, got {}", j.type_name());
  DeviceSchedules out;
  const nlohmann::json* list = FindKey(j, "schedules");
  // A missing or null list is a valid answer meaning no schedules, with which the filter drops
  // each event.
  if (!list || list->is_null()) return out;
  if (!list->is_array())
    return errors::Failf("member \"schedules\": want a list, got {}", list->type_name());
  for (const auto& item : *list) {
    // A null item still takes a place in the list, as an entry with default values.
    if (item.is_null()) {
      out.schedules.emplace_back();
      continue;
    }
    if (!item.is_object())
      return errors::Failf("an item of \"schedules\": want an object, got {}", item.type_name());
    DeviceSchedule s;
    // An absent or null member leaves the field at its default; another type is an error.
    auto str = [&](const char* key, std::string& field) -> errors::Status {
      const nlohmann::json* v = FindKey(item, key);
      if (!v || v->is_null()) return {};
      if (!v->is_string())
        return errors::Failf("schedule member \"{}\": want a string, got {}", key, v->type_name());
      field = v->get<std::string>();
      return {};
    };
    for (auto [key, field] : {std::pair{"topic", &s.Topic},
                              {"periods", &s.Periods},
                              {"snoozeduntil", &s.SnoozedUntil},
                              {"status", &s.Status}}) {
      if (auto r = str(key, *field); !r) return tl::unexpected(r.error());
    }
    if (const nlohmann::json* v = FindKey(item, "videosources"); v && !v->is_null()) {
      if (!v->is_array())
        return errors::Failf("schedule member \"videoSources\": want a list, got {}",
                             v->type_name());
      for (const auto& n : *v) {
        // A number written as 2.0 is a float to the parser and is refused, while 2 is accepted.
        if (!n.is_number_integer())
          return errors::Failf("an item of \"videoSources\": want an integer, got {}",
                               n.type_name());
        s.VideoSources.push_back(n.get<int64_t>());
      }
    }
    out.schedules.push_back(std::move(s));
  }
  return out;
}

// Entries are tried in order. The first one for the topic that is not enabled, excludes the source
// or is snoozed ends the search with no, even if a later entry would allow the event. Only an
// entry outside its periods lets the search go on.
errors::Result<bool> DeviceSchedules::IsScheduled(SystemTime t, const std::string& topic,
                                                  int64_t source, SystemTime now,
                                                  bool use_cache) const {
  for (const auto& s : schedules) {
    if (s.Topic != topic) continue;
    if (s.Status != "enabled") return false;
    // Sources are compared only if the topic has a number and the entry a list: source 2 against
    // {0, 1} gives no, but -1 or an empty list passes.
    if (source >= 0 && !s.VideoSources.empty() &&
        std::find(s.VideoSources.begin(), s.VideoSources.end(), source) == s.VideoSources.end()) {
      return false;
    }
    // Snoozing is judged by the current time and the periods by t, the event's own time, so a late
    // event is still measured against the period it happened in.
    auto snoozed = s.isSnoozed(now);
    if (!snoozed) return tl::unexpected(snoozed.error());
    if (*snoozed) return false;
    auto active = s.isScheduled(t, use_cache);
    if (!active) return tl::unexpected(active.error());
    if (*active) return true;
  }
  return false;
}

// Gives -1 where there is no usable number. "[ns]:A/Camera12Profile1" gives 12: the first match in
// the part after the last slash counts.
int64_t parseVideoSourceIndex(const std::string& topic) {
  size_t slash = topic.rfind('/');
  if (slash == std::string::npos) return -1;
  static const RE2 pattern("(Camera|Device)(\\d+)");
  std::string digits;
  if (!RE2::PartialMatch(std::string_view(topic).substr(slash + 1), pattern, nullptr, &digits))
    return -1;
  // Eighteen digits always fit in 64 bits; a longer number could make stoll throw.
  if (digits.size() > 18) return -1;
  return std::stoll(digits);
}

SchedulesGetter::SchedulesGetter(std::shared_ptr<CustomLogger> logger, Config config,
                                 std::shared_ptr<Doer> doer, std::shared_ptr<Signer> signer,
                                 GetterOptions options)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      doer_(std::move(doer)),
      signer_(std::move(signer)),
      options_(options) {}

errors::Result<DeviceSchedules> SchedulesGetter::getDeviceSchedules(std::stop_token stop,
                                                                    const std::string& deviceKey,
                                                                    bool& transient) const {
  // Cleared first, so that each return below is final unless it sets the flag. The getter does not
  // retry; it only tells the caller whether trying again may help.
  transient = false;
  auto token = signer_->GenerateSignedToken(config_.SiteID, config_.OrgID);
  if (!token) return errors::Wrap(token.error(), "could not generate signed token, err");
  http::client::Request req;
  req.method = "GET";
  req.url = fmt::format("{}/schedules/devices/{}", config_.BackendURL, deviceKey);
  const std::string corrID = NewUUID();
  req.header.Set(kSiteJWTHeader, *token);
  req.header.Set(kCorrelationIDHeader, corrID);
  req.stop = stop;
  req.timeout = options_.timeout;
  req.resend_once = true;  // a GET: safe to send again on a fresh connection
  req.max_response_body_bytes = config_.MaxAnswerBytes;
  auto resp = doer_->Do(req);
  // An answer over the bound would be as long the next time: final, not retried.
  if (!resp && resp.error().Is(http::client::ErrResponseTooLarge))
    return tl::unexpected(resp.error());
  // A connection cut part-way through the answer is passing, like one that never answered.
  if (!resp) {
    logger_->Info(
        fmt::format("Failed to get schedules from backend, err: {}", resp.error().Message()));
    transient = true;
    return tl::unexpected(resp.error());
  }
  const std::string status =
      resp->status.empty() ? std::to_string(resp->status_code) : resp->status;
  // A server error may pass, so it is transient. Other statuses, such as 404, fall through to the
  // final error at the end.
  if (resp->status_code >= 500) {
    logger_->Info(fmt::format("Failed to get schedules from backend, status: {}", status));
    transient = true;
    return errors::Failf("failed to get schedules from backend, status: {}", status);
  }
  if (resp->status_code == 200) {
    auto parsed = DeviceSchedules::Parse(resp->body);
    if (!parsed) {
      return errors::Fail(errors::Error::WithText(
          parsed.error(),
          fmt::format("failed to parse body: {}, err: {}", resp->body, parsed.error().Message())));
    }
    return parsed;
  }
  return errors::Failf("get schedules failed with status: {}, corrID: {}, body: {}", status, corrID,
                       resp->body);
}

Filter::Filter(std::shared_ptr<CustomLogger> logger,
               std::shared_ptr<const topics::NiceNames> niceNames,
               std::shared_ptr<EventSink> sender, std::function<SystemTime()> now)
    : logger_(std::move(logger)),
      niceNames_(std::move(niceNames)),
      sender_(std::move(sender)),
      now_(std::move(now)) {}

// Returns nothing: each way an event can be dropped ends in a log line and a plain return.
void Filter::postMetadataEvent(std::stop_token attempt, const std::string& deviceID,
                               const DeviceSchedules& schedules, const EventJSON& event) const {
  logger_->Debug("Post metadata event");
  const SystemTime now = now_();
  SystemTime t = now;
  if (auto parsed = ParseRFC3339(event.UtcTimeStamp)) {
    t = *parsed;
  } else {
    logger_->Debug(fmt::format("Error parsing time in event: {}, err: {}. Using time.Now instead.",
                               event.UtcTimeStamp, parsed.error().Message()));
  }
  std::string json;
  // The strict handler throws on text that is not valid UTF-8, so such an event is dropped with a
  // warning instead of being looked up with altered text.
  try {
    json = ToJSON(event).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    logger_->Warn(fmt::format("Could not marshal eventJSON: {}", e.what()));
    return;
  }
  std::string base, full;
  // On failure both names stay empty and only the topic itself is looked up below.
  if (auto names = niceNames_->GetTopicNiceName(json)) {
    base = names->first;
    full = names->second;
  } else {
    logger_->Warn(fmt::format("Error getting nice topic name, err: {}", names.error().Message()));
  }
  const int64_t source = parseVideoSourceIndex(event.Topic);
  // A no under one name does not end the search: an event whose base name is disabled can still
  // pass by its full name or topic. An error does end it, even if a later name would have passed.
  struct Test {
    const std::string& name;
    const char* what;
  } tests[] = {{base, "base name"}, {full, "full"}, {event.Topic, "topic"}};
  bool scheduled = false;
  for (const auto& test : tests) {
    // An empty name would match an entry without a topic, such as one made from a null item.
    if (test.name.empty()) continue;
    auto r = schedules.IsScheduled(t, test.name, source, now);
    if (!r) {
      logger_->Warn(fmt::format("Error checking if event is scheduled for {}, err: {}", test.what,
                                r.error().Message()));
      return;
    }
    if (*r) {
      scheduled = true;
      break;
    }
  }
  if (!scheduled) {
    logger_->Debug(
        fmt::format("Device {} is not subscribing to event topic {}", deviceID, event.Topic));
    return;
  }
  // The full name is passed on whichever name matched: a schedule for "kestrix" still sends
  // "kestrix.active".
  if (auto s = sender_->sendMetadataEvent(std::move(attempt), deviceID, event, full); !s) {
    logger_->Warn(fmt::format("Error sending metadata event, err: {}", s.error().Message()));
  }
}

}  // namespace metadataevents::metadata
