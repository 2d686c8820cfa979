// Nice names of device event topics: a base name for the kind of event ("kestrix", "relay")
// and a full name that adds the event's state where the kind has one ("kestrix.active",
// "callstate.terminated"). The cloud's schedules and event types use them. Topics are matched
// by prefix, byte for byte, in the bracketed form of the event JSON
// ("[<namespace uri>]:Device/Trigger/Relay").
//
// Thread-safety: the table is filled at construction and only read afterwards; any number of
// threads may look up at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace metadataevents::topics {

inline const errors::Sentinel ErrEmptyTopic{"event topic is empty"};

class NiceNames {
 public:
  enum class Kind { kActiveInactive, kCallState, kBase };
  struct Row {
    std::string prefix;
    std::string base;
    Kind kind;
  };

  // The 15 rows of the system.
  NiceNames();

  // The base and the full nice name of an event given as its JSON text; two empty names for
  // a topic outside the table.
  errors::Result<std::pair<std::string, std::string>> GetTopicNiceName(
      std::string_view event_json) const;
  // The base name of the row whose prefix begins text, or text itself when it is a base name,
  // or "".
  std::string GetTopicBaseNiceName(std::string_view text) const;
  bool IsNiceName(std::string_view text) const;

  const std::vector<Row>& Rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

}  // namespace metadataevents::topics
