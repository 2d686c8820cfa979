// A consistent, redacted copy of the database for the support report. The pages are copied by
// SQLite's backup from a read-only connection (which never creates a file) inside one read
// transaction, so that a service committing at the same time yields one committed state. Then
// the secrets are taken out where they sit (redact.h): the key/value entries, every record
// table's MessagePack objects (and the legacy "snapshots" table's), the task payloads and the
// queued user events; with secure_delete and a final VACUUM the old bytes are gone from the
// file. Everything else stays as it was, readable with the sqlite3 shell.
#pragma once

#include <stop_token>
#include <string>

#include "base/errors/errors.h"
#include "systemreport/systemreport.h"

namespace systemreport {

// dst must not exist; it is created with mode 0600. A stop request ends the copy soon with
// ErrInterrupted; the caller removes dst.
errors::Status CopyRedactedDatabase(const std::string& src, const std::string& dst,
                                    std::stop_token stop = {});

}  // namespace systemreport
