// The UUID value of tasks, groups, organisations and sites, and the one parser of its text
// forms (from the cloud's answers, the database and the API alike). Thread-safe: plain
// functions of their arguments.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <string_view>

#include "base/errors/errors.h"

namespace types {

using UUID = boost::uuids::uuid;

// The text forms a peer may send: 36 characters with hyphens (either case), the same in
// braces or behind "urn:uuid:", and 32 hexadecimal digits. Fails with "invalid UUID length: N",
// "invalid urn prefix: ..." or "invalid UUID format".
errors::Result<UUID> ParseUUID(std::string_view text);

}  // namespace types
