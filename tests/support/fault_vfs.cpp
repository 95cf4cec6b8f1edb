/*
 * Wraps SQLite's unix VFS so that a test can fail a chosen write, sync or lock call, or cut the
 * power and roll files back to their last synced content. x_open puts a FaultFile in front of the
 * base VFS's own file object, and the x_ methods consult the shared State before forwarding to it.
 * Old blocks are kept per path before a change goes through, and a successful sync drops them. A
 * crash test arms a fault, runs its workload, closes its connections, calls
 * restore_after_power_cut and reopens.
 */
#include "tests/support/fault_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace orvo::testing {

std::string_view fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Write: return "write";
    case FaultKind::Sync: return "sync";
    case FaultKind::Lock: return "lock";
    case FaultKind::PowerCut: return "power cut";
  }
  return "?";
}

std::string_view disk_trouble_name(DiskTrouble trouble) {
  return trouble == DiskTrouble::Full ? "full disk" : "failing disk";
}

namespace {

constexpr std::int64_t kBlock = 512;

// What one file held before the writes made since its last sync.
struct UnsyncedFile {
  // File size when the first change since the last sync arrived; the restore cuts or regrows the
  // file to it.
  std::int64_t synced_size = 0;
  // Block index -> the block's bytes before the first unsynced write to it
  // (shorter than kBlock at the end of the file, empty past it).
  std::map<std::int64_t, std::string> originals;
};

}  // namespace

struct FaultVfs::State {
  // SQLite keeps pointers to this and to methods, so State has to stay at one address while it is
  // registered or files are open.
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  sqlite3_vfs* previous_default = nullptr;
  sqlite3_io_methods methods{};

  // Guards the fields below, which connections on several threads may reach at once.
  std::mutex mutex;
  bool armed = false;
  FaultKind kind = FaultKind::Write;
  std::int64_t target = 0;
  // One slot per FaultKind, indexed by the enum's value; a new kind needs a larger array.
  std::int64_t counts[4] = {0, 0, 0, 0};
  bool fired = false;
  bool power_off = false;
  bool disk_full = false;
  bool disk_failing = false;
  std::int64_t statement_journals = 0;
  // Keyed by path, not by handle, so the record outlives a close and still serves the restore.
  std::map<std::string, UnsyncedFile> unsynced;
};

namespace {

struct FaultFile {
  // Has to stay the first member: SQLite hands back a sqlite3_file pointer that as_fault casts to
  // FaultFile.
  sqlite3_file base;
  FaultVfs::State* state;
  std::string* path;  // null for files without a name (temporary files)
  // The base VFS's file object lies directly behind this header, in the extra room the constructor
  // asks for through szOsFile.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

FaultFile* as_fault(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }
FaultVfs::State* state_of(sqlite3_vfs* vfs) { return static_cast<FaultVfs::State*>(vfs->pAppData); }

// Counts one call of `kind` (and, for writes and syncs, of a power cut); true
// when this call is the armed fault. Caller holds the mutex.
bool strike(FaultVfs::State& s, FaultKind kind) {
  // Counting goes on while nothing is armed, so a dry run can tell how many calls a workload
  // makes.
  const std::int64_t count = ++s.counts[static_cast<int>(kind)];
  // Equality makes the fault a single shot: with target 3 the third call fails and the fourth
  // passes again.
  bool hit = s.armed && s.kind == kind && count == s.target;
  if (kind == FaultKind::Write || kind == FaultKind::Sync) {
    // Writes and syncs share this second counter: after write, write, sync it stands at 3, so a
    // power cut armed for 3 hits the sync. Unlike the other kinds it lasts, through power_off.
    const std::int64_t cut = ++s.counts[static_cast<int>(FaultKind::PowerCut)];
    if (s.armed && s.kind == FaultKind::PowerCut && cut == s.target) {
      s.power_off = true;
      hit = true;
    }
  }
  if (hit) s.fired = true;
  return hit;
}

// Keeps the bytes of [offset, offset + amount) as they were before the
// first unsynced change to them. Caller holds the mutex.
void remember(FaultVfs::State& s, FaultFile& file, std::int64_t offset, std::int64_t amount) {
  if (file.path == nullptr || amount <= 0) return;
  sqlite3_file* real = file.real();
  auto [it, inserted] = s.unsynced.try_emplace(*file.path);
  UnsyncedFile& journal = it->second;
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return;
  if (inserted) journal.synced_size = size;
  // Example: 700 bytes written at 900 into a 1000-byte file touch blocks 1 to 3. Block 1 keeps its
  // 488 valid bytes; blocks 2 and 3 lie past the end and keep empty strings.
  for (std::int64_t block = offset / kBlock; block * kBlock < offset + amount; ++block) {
    // The first copy wins; a later one would already hold unsynced bytes.
    if (journal.originals.contains(block)) continue;
    const std::int64_t start = block * kBlock;
    const std::int64_t valid = std::max<std::int64_t>(0, std::min<std::int64_t>(kBlock, size - start));
    std::string bytes(static_cast<std::size_t>(valid), '\0');
    if (valid > 0) (void)real->pMethods->xRead(real, bytes.data(), static_cast<int>(valid), start);
    journal.originals.emplace(block, std::move(bytes));
  }
}

int x_close(sqlite3_file* file) {
  FaultFile* f = as_fault(file);
  sqlite3_file* real = f->real();
  // The base file has no methods when its open did not succeed, and then there is nothing to
  // close.
  const int rc = real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  delete f->path;
  f->path = nullptr;
  return rc;
}

int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xRead(real, buffer, amount, offset);
}

int x_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  FaultFile* f = as_fault(file);
  FaultVfs::State& s = *f->state;
  {
    std::lock_guard lock(s.mutex);
    // The order matters: once the power is off calls are no longer counted, while on a failing
    // disk strike still runs first and counts them. A refused write leaves the file untouched.
    if (s.power_off || strike(s, FaultKind::Write) || s.disk_failing) return SQLITE_IOERR_WRITE;
    if (s.disk_full) {
      sqlite3_file* real = f->real();
      sqlite3_int64 size = 0;
      // A full disk still takes overwrites in place. With 8192 bytes on disk, 4096 more at offset
      // 4096 pass, but at offset 8192 they would end at 12288 and are refused.
      if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || offset + amount > size) return SQLITE_FULL;
    }
    // Has to run before xWrite below, while the old bytes can still be read.
    remember(s, *f, offset, amount);
  }
  sqlite3_file* real = f->real();
  return real->pMethods->xWrite(real, buffer, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  FaultFile* f = as_fault(file);
  FaultVfs::State& s = *f->state;
  sqlite3_file* real = f->real();
  {
    std::lock_guard lock(s.mutex);
    if (s.power_off || s.disk_failing) return SQLITE_IOERR_TRUNCATE;
    sqlite3_int64 current = 0;
    // Shrinking loses the tail, so it is remembered like an overwrite. Truncations are not counted
    // by strike, but they do fail after a power cut.
    if (real->pMethods->xFileSize(real, &current) == SQLITE_OK && current > size)
      remember(s, *f, size, current - size);
  }
  return real->pMethods->xTruncate(real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  FaultFile* f = as_fault(file);
  FaultVfs::State& s = *f->state;
  {
    std::lock_guard lock(s.mutex);
    if (s.power_off || strike(s, FaultKind::Sync) || s.disk_failing) return SQLITE_IOERR_FSYNC;
  }
  // The VFS keeps track of what a sync made durable itself, so the disk is
  // never asked to flush: the tests stay fast on a busy machine.
  (void)flags;
  if (f->path != nullptr) {
    std::lock_guard lock(s.mutex);
    // The present content becomes the state a power cut returns to; the next write starts a new
    // record. A failed sync returns earlier and keeps the old one.
    s.unsynced.erase(*f->path);
  }
  return SQLITE_OK;
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xFileSize(real, size);
}

int x_lock(sqlite3_file* file, int level) {
  FaultFile* f = as_fault(file);
  {
    std::lock_guard lock(f->state->mutex);
    // A hit returns before the base VFS is asked, so no lock is taken and the file's lock level
    // stays as it was.
    if (strike(*f->state, FaultKind::Lock)) return SQLITE_IOERR_LOCK;
  }
  sqlite3_file* real = f->real();
  return real->pMethods->xLock(real, level);
}

int x_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xUnlock(real, level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xCheckReservedLock(real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xFileControl(real, op, arg);
}

int x_sector_size(sqlite3_file* file) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xSectorSize(real);
}

int x_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xDeviceCharacteristics(real);
}

// SQLite works on the returned memory directly, so changes made there are neither counted nor
// remembered.
int x_shm_map(sqlite3_file* file, int page, int page_size, int extend, void volatile** out) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xShmMap(real, page, page_size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = as_fault(file)->real();
  real->pMethods->xShmBarrier(real);
}

int x_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xShmUnmap(real, delete_flag);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xFetch(real, offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = as_fault(file)->real();
  return real->pMethods->xUnfetch(real, offset, page);
}

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  FaultVfs::State& s = *state_of(vfs);
  FaultFile* f = as_fault(file);
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the base
  // open has succeeded.
  f->base.pMethods = nullptr;
  f->state = &s;
  f->path = nullptr;
  sqlite3_file* real = f->real();
  // Passes s.base rather than vfs, because the pAppData of vfs points to State and not to the base
  // VFS's own data.
  const int rc = s.base->xOpen(s.base, name, real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  if (name != nullptr) f->path = new std::string(name);
  f->base.pMethods = &s.methods;
  // SQLite sets this flag for statement journals, which it opens to undo a single statement inside
  // a transaction.
  if ((flags & SQLITE_OPEN_SUBJOURNAL) != 0) {
    std::lock_guard lock(s.mutex);
    ++s.statement_journals;
  }
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  FaultVfs::State& s = *state_of(vfs);
  {
    std::lock_guard lock(s.mutex);
    if (s.power_off) return SQLITE_IOERR_DELETE;
    // Drops the record so that a later restore does not write old blocks into a new file of the
    // same name. A deletion itself is not undone.
    s.unsynced.erase(name);
  }
  return s.base->xDelete(s.base, name, sync_dir);
}

}  // namespace

FaultVfs::FaultVfs(bool make_default) : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.base = sqlite3_vfs_find("unix");
  if (s.base == nullptr) throw std::runtime_error("no unix VFS");
  // Read before registering, since afterwards the default may be this VFS itself.
  s.previous_default = sqlite3_vfs_find(nullptr);
  // Starts from a copy, so whatever is not replaced below, such as path and time functions, stays
  // the base's.
  s.vfs = *s.base;
  s.vfs.zName = kName;
  s.vfs.pNext = nullptr;
  s.vfs.pAppData = &s;
  // SQLite allocates szOsFile bytes per file, which must hold the FaultFile header and the base's
  // object behind it.
  s.vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + s.base->szOsFile;
  s.vfs.xOpen = x_open;
  s.vfs.xDelete = x_delete;
  s.methods = sqlite3_io_methods{3,
                                 x_close,
                                 x_read,
                                 x_write,
                                 x_truncate,
                                 x_sync,
                                 x_file_size,
                                 x_lock,
                                 x_unlock,
                                 x_check_reserved_lock,
                                 x_file_control,
                                 x_sector_size,
                                 x_device_characteristics,
                                 x_shm_map,
                                 x_shm_lock,
                                 x_shm_barrier,
                                 x_shm_unmap,
                                 x_fetch,
                                 x_unfetch};
  if (sqlite3_vfs_register(&s.vfs, make_default ? 1 : 0) != SQLITE_OK)
    throw std::runtime_error("cannot register the fault VFS");
}

FaultVfs::~FaultVfs() {
  // Connections opened through this VFS must be closed by now, as their files point into State.
  sqlite3_vfs_unregister(&m_state->vfs);
  if (m_state->previous_default != nullptr) sqlite3_vfs_register(m_state->previous_default, 1);
}

// Counts from 1: the n-th call of `kind` after this one fails. Present file contents become the
// baseline for a power cut; the disk full and failing switches and the statement journal count
// stay as they are.
void FaultVfs::arm(FaultKind kind, std::int64_t n) {
  std::lock_guard lock(m_state->mutex);
  m_state->armed = true;
  m_state->kind = kind;
  m_state->target = n;
  for (std::int64_t& count : m_state->counts) count = 0;
  m_state->fired = false;
  m_state->power_off = false;
  m_state->unsynced.clear();
}

// Counters, fired and a power cut already in force remain; arm or restore_after_power_cut turns
// the power back on.
void FaultVfs::disarm() {
  std::lock_guard lock(m_state->mutex);
  m_state->armed = false;
}

bool FaultVfs::fired() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->fired;
}

// Calls since the last arm, or since construction. For PowerCut this is the sum of writes and
// syncs.
std::int64_t FaultVfs::calls(FaultKind kind) const {
  std::lock_guard lock(m_state->mutex);
  return m_state->counts[static_cast<int>(kind)];
}

void FaultVfs::set_disk_full(bool full) {
  std::lock_guard lock(m_state->mutex);
  m_state->disk_full = full;
}

void FaultVfs::set_disk_failing(bool failing) {
  std::lock_guard lock(m_state->mutex);
  m_state->disk_failing = failing;
}

void FaultVfs::set_trouble(DiskTrouble trouble, bool on) {
  if (trouble == DiskTrouble::Full)
    set_disk_full(on);
  else
    set_disk_failing(on);
}

std::int64_t FaultVfs::statement_journals_opened() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->statement_journals;
}

// Close the connections first: this goes around SQLite, whose page caches would be stale, and
// closing a second descriptor drops the process's POSIX locks on that file.
void FaultVfs::restore_after_power_cut() {
  std::lock_guard lock(m_state->mutex);
  for (const auto& [path, journal] : m_state->unsynced) {
    // Without O_CREAT, a file that has disappeared is skipped rather than created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (const auto& [block, bytes] : journal.originals) {
      // Blocks go back before the size is set, as a block may reach past synced_size. If a
      // 1000-byte file grew to 2560 before block 2 was first written, that block was kept as 512
      // bytes at 1024, and the truncation to 1000 removes them.
      if (!bytes.empty()) (void)::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(block * kBlock));
    }
    (void)::ftruncate(fd, static_cast<off_t>(journal.synced_size));
    ::close(fd);
  }
  m_state->unsynced.clear();
  m_state->power_off = false;
  m_state->armed = false;
}

}  // namespace orvo::testing
