// The rules that turn a change of a device, policy or site record, or a proxy change, into
// system-log entries: which reason code, level, actor and details each change gives. Pure
// functions over the change's before and after values, safe from any thread.
#pragma once

#include <vector>

#include "base/errors/errors.h"
#include "eventsource/event.h"
#include "httpproxy/events.h"
#include "types/logentry.h"

namespace systemlog {

// The entries a change event gives, in the order they are to be appended, each with the
// event's entity type name and time stamp. "Device", "Policy" and "Site" have rules; every
// other type gives none. An event whose values are not of its named type is an error.
errors::Result<std::vector<types::LogEntry>> EntriesForChange(const eventsource::Event& e);

// The one entry of a proxy change; a password in either URL is masked.
types::LogEntry EntryForProxyChange(const httpproxy::ProxyEvent& e);

// The actors: the system itself, nobody, or a user.
types::LogEntryWho SystemActor();
types::LogEntryWho NoActor();
types::LogEntryWho UserActor(std::string user_id);

}  // namespace systemlog
