/*
 * Wraps SQLite's default VFS to count the syncs of write-ahead logs. The constructor copies the
 * default VFS, puts its own Open into the copy and registers it as the default. Open notes whether
 * a file is a WAL and installs a method table whose entries pass each call on to the base's file,
 * with Sync adding to the counter on the way. The counter and both VFS pointers are shared by the
 * whole process, which is why two counters cannot live side by side.
 */
#include "testing/walsync/walsync.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

namespace testing_support {

namespace {

// Atomic because connections on different threads may sync at the same time.
std::atomic<int> g_syncs{0};
sqlite3_vfs* g_base = nullptr;
// SQLite keeps the pointer it is given at registration, so this has static storage.
sqlite3_vfs g_vfs{};

// A file of the wrapper: its own method table first, the base VFS's file right behind it.
struct File {
  // Must stay the first member: SQLite passes a sqlite3_file pointer, and Of casts it back to the
  // whole File.
  sqlite3_file self;
  bool wal;
  // this + 1 is the first byte after File, padding included. The room for it comes from szOsFile,
  // set in the constructor.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* Real(sqlite3_file* f) { return Of(f)->real()->pMethods; }

int Close(sqlite3_file* f) { return Real(f)->xClose(Of(f)->real()); }
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return Real(f)->xRead(Of(f)->real(), b, n, o);
}
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return Real(f)->xWrite(Of(f)->real(), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 n) { return Real(f)->xTruncate(Of(f)->real(), n); }
int Sync(sqlite3_file* f, int flags) {
  // Counted before the base is called, so a sync that fails counts as well.
  if (Of(f)->wal) ++g_syncs;
  return Real(f)->xSync(Of(f)->real(), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* n) { return Real(f)->xFileSize(Of(f)->real(), n); }
int Lock(sqlite3_file* f, int l) { return Real(f)->xLock(Of(f)->real(), l); }
int Unlock(sqlite3_file* f, int l) { return Real(f)->xUnlock(Of(f)->real(), l); }
int CheckReservedLock(sqlite3_file* f, int* r) {
  return Real(f)->xCheckReservedLock(Of(f)->real(), r);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->xFileControl(Of(f)->real(), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->xSectorSize(Of(f)->real()); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->xDeviceCharacteristics(Of(f)->real());
}
int ShmMap(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return Real(f)->xShmMap(Of(f)->real(), i, sz, ext, p);
}
int ShmLock(sqlite3_file* f, int off, int n, int flags) {
  return Real(f)->xShmLock(Of(f)->real(), off, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->xShmBarrier(Of(f)->real()); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->xShmUnmap(Of(f)->real(), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return Real(f)->xFetch(Of(f)->real(), o, n, p);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return Real(f)->xUnfetch(Of(f)->real(), o, p);
}

// Version 3 tells SQLite that the shared memory methods and Fetch and Unfetch are present. The
// entries go by position and must keep the order of the struct.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

// SQLite calls xClose on a file whose pMethods is set even when the open failed, so the pointer
// starts as null and is set only after the base has opened its file. The base's xOpen gets g_base,
// not the wrapper.
int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = Of(f);
  file->self.pMethods = nullptr;
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  int rc = g_base->xOpen(g_base, name, file->real(), flags, out_flags);
  // The base's file must be version 3 like ours (the unix VFS's are).
  if (rc == SQLITE_OK && file->real()->pMethods != nullptr) file->self.pMethods = &kMethods;
  return rc;
}

}  // namespace

WALSyncCounter::WALSyncCounter() {
  // Registers the built-in VFSes, so that the lookup of the default one finds something to wrap.
  sqlite3_initialize();
  g_base = sqlite3_vfs_find(nullptr);
  g_vfs = *g_base;
  g_vfs.zName = "testing-walsync";
  // SQLite allocates this many bytes for each file: the wrapper's part and, behind it, what the
  // base needs.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
  g_vfs.xOpen = Open;  // the other members stay the base's, its pAppData too
  g_syncs = 0;
  // The 1 makes it the default VFS. Without it a test would read a count of zero that means
  // nothing, hence the abort.
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) std::abort();
}

WALSyncCounter::~WALSyncCounter() {
  sqlite3_vfs_unregister(&g_vfs);
  // Registering a VFS again is allowed, and with 1 it makes the base the default once more.
  sqlite3_vfs_register(g_base, 1);
}

int WALSyncCounter::Syncs() const { return g_syncs.load(); }

}  // namespace testing_support
