/*
 * Layers a pass-through sqlite3_vfs over SQLite's default one and stops the process at a chosen
 * write or sync. Arming reads the two counts, fills the method tables in one static state object
 * and registers it; from then on opening a database goes through kill_vfs_open, which puts a
 * wrapper in front of the base VFS's own file. File calls unwrap that file and forward to the
 * base. Write and sync alone first advance a process-wide counter, which raises the signal when it
 * meets its target. Arming has to precede the first open, because a connection keeps the VFS it
 * was opened with.
 */
#include "tools/devtool/kill_vfs.h"

#include <sqlite3.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace orvo::devtool {
namespace {

// One process, one armed VFS: plain globals, set once before any open.
struct KillVfsState {
  // SQLite keeps the address of this struct after registration, so it must neither move nor be
  // destroyed while databases are in use.
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  sqlite3_io_methods methods{};
  // Zero switches a trigger off. Both may be set, and then whichever count is reached first ends
  // the process.
  std::int64_t kill_at_write = 0;
  std::int64_t kill_at_sync = 0;
  std::int64_t writes = 0;
  std::int64_t syncs = 0;
};

KillVfsState& kill_vfs_state() {
  static KillVfsState state;
  return state;
}

// The wrapped file: our header, then the base VFS's file.
struct KillVfsFile {
  // Must stay the first member: SQLite handles the wrapper as a plain sqlite3_file and finds
  // pMethods at its start.
  sqlite3_file header;
  // The base's file begins right behind the wrapper in the same allocation, which is large enough
  // because szOsFile is registered as the sum of both sizes.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

KillVfsFile* kill_vfs_file(sqlite3_file* file) { return reinterpret_cast<KillVfsFile*>(file); }

// The count moves only while its target is positive. With a target of 3, calls 1 and 2 return and
// call 3 raises; SIGKILL cannot be caught, so no destructor, exit handler or SQLite rollback runs.
void kill_vfs_strike(std::int64_t& count, std::int64_t target) {
  if (target > 0 && ++count == target) std::raise(SIGKILL);
}

// Closes only the base's file. SQLite allocated the block that holds both parts and releases it
// itself.
int kill_vfs_close(sqlite3_file* f) {
  return kill_vfs_file(f)->real()->pMethods->xClose(kill_vfs_file(f)->real());
}
int kill_vfs_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xRead(real, buffer, amount, offset);
}
// The strike comes before the forward, so with a target of 5 four writes have reached the base and
// the fifth changes nothing on disk.
int kill_vfs_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  KillVfsState& s = kill_vfs_state();
  kill_vfs_strike(s.writes, s.kill_at_write);
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xWrite(real, buffer, amount, offset);
}
// Truncations are not counted, so they don't shift the number at which a write or sync is hit.
int kill_vfs_truncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xTruncate(real, size);
}
// Dies before the base syncs. Data already written stays in the operating system's cache, since
// only the process ends and not the machine.
int kill_vfs_sync(sqlite3_file* f, int flags) {
  KillVfsState& s = kill_vfs_state();
  kill_vfs_strike(s.syncs, s.kill_at_sync);
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xSync(real, flags);
}
int kill_vfs_file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xFileSize(real, size);
}
int kill_vfs_lock(sqlite3_file* f, int lock) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xLock(real, lock);
}
int kill_vfs_unlock(sqlite3_file* f, int lock) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xUnlock(real, lock);
}
int kill_vfs_check_reserved(sqlite3_file* f, int* out) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xCheckReservedLock(real, out);
}
int kill_vfs_file_control(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xFileControl(real, op, arg);
}
int kill_vfs_sector_size(sqlite3_file* f) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xSectorSize(real);
}
// SQLite adapts its journaling and syncing to these flags, so passing on the base's answer keeps
// the write and sync sequence the same as without the wrapper.
int kill_vfs_device_characteristics(sqlite3_file* f) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xDeviceCharacteristics(real);
}
// Shared memory (the WAL index) passes through: its stores are memory
// writes, not file writes.
int kill_vfs_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xShmMap(real, page, size, extend, out);
}
int kill_vfs_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void kill_vfs_shm_barrier(sqlite3_file* f) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  real->pMethods->xShmBarrier(real);
}
int kill_vfs_shm_unmap(sqlite3_file* f, int delete_flag) {
  sqlite3_file* real = kill_vfs_file(f)->real();
  return real->pMethods->xShmUnmap(real, delete_flag);
}

// The VFS argument is ignored and s.base is passed on, because the base expects its own struct,
// which may hold its private data.
int kill_vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  KillVfsState& s = kill_vfs_state();
  KillVfsFile* wrapped = kill_vfs_file(file);
  // SQLite calls xClose even after a failed open if pMethods is non-null, so it is cleared before
  // the base is tried.
  wrapped->header.pMethods = nullptr;
  const int rc = s.base->xOpen(s.base, name, wrapped->real(), flags, out_flags);
  // The forwarders dereference the base's method table unchecked, so the wrapper gets its methods
  // only once that table exists.
  if (rc == SQLITE_OK && wrapped->real()->pMethods != nullptr) wrapped->header.pMethods = &s.methods;
  return rc;
}
int kill_vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return kill_vfs_state().base->xDelete(kill_vfs_state().base, name, sync_dir);
}
int kill_vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return kill_vfs_state().base->xAccess(kill_vfs_state().base, name, flags, out);
}
int kill_vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return kill_vfs_state().base->xFullPathname(kill_vfs_state().base, name, size, out);
}
int kill_vfs_randomness(sqlite3_vfs*, int size, char* out) {
  return kill_vfs_state().base->xRandomness(kill_vfs_state().base, size, out);
}
int kill_vfs_sleep(sqlite3_vfs*, int micros) {
  return kill_vfs_state().base->xSleep(kill_vfs_state().base, micros);
}
int kill_vfs_current_time(sqlite3_vfs*, double* out) {
  return kill_vfs_state().base->xCurrentTime(kill_vfs_state().base, out);
}
int kill_vfs_last_error(sqlite3_vfs*, int size, char* out) {
  return kill_vfs_state().base->xGetLastError(kill_vfs_state().base, size, out);
}
int kill_vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return kill_vfs_state().base->xCurrentTimeInt64(kill_vfs_state().base, out);
}

// Accepts a whole positive decimal: "12" gives 12, while an unset variable, "", "12x" and "-3"
// give 0, which means off. The copy into std::string supplies the terminator getenv needs.
std::int64_t kill_vfs_count_from(std::string_view variable) {
  const char* text = std::getenv(std::string(variable).c_str());
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && value > 0 ? value : 0;
}

}  // namespace

// Once a base is recorded, later calls return at once and neither reread the variables nor reset
// the counters. False covers both no count being set and SQLite refusing.
bool arm_kill_vfs_from_environment() {
  KillVfsState& s = kill_vfs_state();
  if (s.base != nullptr) return true;
  s.kill_at_write = kill_vfs_count_from(kKillAtWriteVariable);
  s.kill_at_sync = kill_vfs_count_from(kKillAtSyncVariable);
  if (s.kill_at_write == 0 && s.kill_at_sync == 0) return false;
  if (sqlite3_initialize() != SQLITE_OK) return false;
  // Looked up before registration; afterwards the default would be this wrapper and forwarding
  // would call itself forever.
  s.base = sqlite3_vfs_find(nullptr);
  if (s.base == nullptr) return false;

  // Version 2 announces the shared-memory methods WAL needs. Version 3 would promise xFetch and
  // xUnfetch, which are left null here.
  s.methods.iVersion = 2;
  s.methods.xClose = kill_vfs_close;
  s.methods.xRead = kill_vfs_read;
  s.methods.xWrite = kill_vfs_write;
  s.methods.xTruncate = kill_vfs_truncate;
  s.methods.xSync = kill_vfs_sync;
  s.methods.xFileSize = kill_vfs_file_size;
  s.methods.xLock = kill_vfs_lock;
  s.methods.xUnlock = kill_vfs_unlock;
  s.methods.xCheckReservedLock = kill_vfs_check_reserved;
  s.methods.xFileControl = kill_vfs_file_control;
  s.methods.xSectorSize = kill_vfs_sector_size;
  s.methods.xDeviceCharacteristics = kill_vfs_device_characteristics;
  s.methods.xShmMap = kill_vfs_shm_map;
  s.methods.xShmLock = kill_vfs_shm_lock;
  s.methods.xShmBarrier = kill_vfs_shm_barrier;
  s.methods.xShmUnmap = kill_vfs_shm_unmap;

  s.vfs.iVersion = 2;
  // If the base needs 120 bytes and the wrapper takes 8, SQLite allocates 128 per file and the
  // base's part starts at byte 8.
  s.vfs.szOsFile = static_cast<int>(sizeof(KillVfsFile)) + s.base->szOsFile;
  s.vfs.mxPathname = s.base->mxPathname;
  s.vfs.zName = "orvo-kill";
  s.vfs.xOpen = kill_vfs_open;
  s.vfs.xDelete = kill_vfs_delete;
  s.vfs.xAccess = kill_vfs_access;
  s.vfs.xFullPathname = kill_vfs_full_pathname;
  s.vfs.xRandomness = kill_vfs_randomness;
  s.vfs.xSleep = kill_vfs_sleep;
  s.vfs.xCurrentTime = kill_vfs_current_time;
  s.vfs.xGetLastError = kill_vfs_last_error;
  s.vfs.xCurrentTimeInt64 = kill_vfs_current_time_int64;
  // Dynamic loading stays off: the store loads no extensions.
  return sqlite3_vfs_register(&s.vfs, /*makeDflt=*/1) == SQLITE_OK;
}

}  // namespace orvo::devtool
