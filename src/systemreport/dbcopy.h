// A consistent, redacted copy of the database for the support report: taken in one step of
// SQLite's backup from a read-only connection (which never creates a file), so that a service
// committing at the same time yields a committed state; then private keys and key sets are
// deleted from the key/value table and the records' personal fields (passwords, accounts,
// snapshots) are blanked as for the cloud, with secure_delete and a final VACUUM so that the
// removed bytes are gone from the file.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace systemreport {

// dst must not exist; it is created with mode 0600.
errors::Status CopyRedactedDatabase(const std::string& src, const std::string& dst);

}  // namespace systemreport
