// Counts the syncs of SQLite's write-ahead logs, so that a test can tell a durable commit from
// one that only reached the operating system's cache. While a WALSyncCounter lives, a VFS that
// wraps the default one (and forwards every call to it) is the default VFS: open the
// databases of the test after creating it. One at a time; not for concurrent tests.
#pragma once

namespace testing_support {

class WALSyncCounter {
 public:
  WALSyncCounter();
  ~WALSyncCounter();
  WALSyncCounter(const WALSyncCounter&) = delete;
  WALSyncCounter& operator=(const WALSyncCounter&) = delete;

  // Syncs of WAL files since the counter was made.
  int Syncs() const;
};

}  // namespace testing_support
