#include "storage/sqlite/folder_temp_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace orvo::storage {
namespace {

// The bytes a temporary file's name may take beyond the folder's path:
// "/.sqlite-temp-" and 16 hexadecimal digits, then the two NULs SQLite
// expects after a generated name (an empty list of URI parameters).
constexpr std::size_t kNameTail = 64;

struct FolderVfs {
  sqlite3_vfs vfs{};  // first, so that a sqlite3_vfs* is a FolderVfs*
  sqlite3_vfs* base = nullptr;
  std::string name;
  std::string folder;
};

FolderVfs& self(sqlite3_vfs* vfs) { return *reinterpret_cast<FolderVfs*>(vfs); }

// Opens a new temporary file in the folder through the default VFS into
// `file`, an allocation of at least the folder VFS's szOsFile bytes. Its name
// lives behind the default VFS's own file object, in the same allocation,
// which SQLite keeps until the close.
int open_temporary_file(FolderVfs& folder, sqlite3_file* file, int flags, int* out_flags) {
  char* slot = reinterpret_cast<char*>(file) + folder.base->szOsFile;
  const std::size_t capacity = folder.folder.size() + kNameTail;
  std::memset(slot, 0, capacity);
  std::uint64_t random = 0;
  sqlite3_randomness(sizeof random, &random);
  const std::string path = fmt::format("{}/.sqlite-temp-{:016x}", folder.folder, random);
  std::memcpy(slot, path.data(), path.size());
  return folder.base->xOpen(folder.base, slot, file,
                            flags | SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_CREATE,
                            out_flags);
}

// A statement journal: the pages one statement changes that the transaction
// had before it, kept so that the statement alone can be undone. SQLite
// holds its first 64 KiB in memory and hands the rest to the VFS; each
// statement of a transaction then writes its pages from the file's start
// again. In a file, a transaction of many writing statements (an import's
// batches of rows, a source's chunks, each with its search-index trigger)
// rewrites it over and over, gigabytes that never need to reach the disk.
// So the journal stays in memory up to kHeldStatementJournalBytes, and only
// a statement that changes more than that spills it into a temporary file
// of the folder. Crash safety does not rest on it: a statement journal only
// ever undoes a statement within a transaction that is still open.
struct HeldJournal {
  sqlite3_file file;  // first: SQLite's handle is this object
  FolderVfs* folder;
  int flags;
  std::vector<unsigned char>* held;  // until it spills
  sqlite3_file* disk;                // after it spilled
};
static_assert(std::is_standard_layout_v<HeldJournal>);

// The held bytes go to the file in pieces: the default VFS writes less than
// 128 KiB per call (it masks the length) and answers a longer write "full".
constexpr std::size_t kSpillPiece = std::size_t{1} << 16;

HeldJournal& journal(sqlite3_file* file) { return *reinterpret_cast<HeldJournal*>(file); }

int spill(HeldJournal& journal) {
  FolderVfs& folder = *journal.folder;
  const auto size = static_cast<std::size_t>(folder.vfs.szOsFile);
  auto* disk = static_cast<sqlite3_file*>(sqlite3_malloc64(size));
  if (disk == nullptr) return SQLITE_NOMEM;
  std::memset(disk, 0, size);
  int rc = open_temporary_file(folder, disk, journal.flags, nullptr);
  const std::vector<unsigned char>& bytes = *journal.held;
  for (std::size_t at = 0; rc == SQLITE_OK && at < bytes.size(); at += kSpillPiece) {
    const std::size_t piece = std::min(kSpillPiece, bytes.size() - at);
    rc = disk->pMethods->xWrite(disk, bytes.data() + at, static_cast<int>(piece),
                                static_cast<sqlite3_int64>(at));
  }
  if (rc != SQLITE_OK) {
    if (disk->pMethods != nullptr) disk->pMethods->xClose(disk);
    sqlite3_free(disk);
    return rc;
  }
  journal.disk = disk;
  delete journal.held;
  journal.held = nullptr;
  return SQLITE_OK;
}

int held_close(sqlite3_file* file) {
  HeldJournal& held = journal(file);
  int rc = SQLITE_OK;
  if (held.disk != nullptr) {
    if (held.disk->pMethods != nullptr) rc = held.disk->pMethods->xClose(held.disk);
    sqlite3_free(held.disk);
  }
  delete held.held;
  held.disk = nullptr;
  held.held = nullptr;
  return rc;
}

int held_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  HeldJournal& held = journal(file);
  if (held.disk != nullptr) return held.disk->pMethods->xRead(held.disk, out, amount, offset);
  const auto size = static_cast<sqlite3_int64>(held.held->size());
  const sqlite3_int64 available = offset >= size ? 0 : std::min<sqlite3_int64>(amount, size - offset);
  if (available > 0) std::memcpy(out, held.held->data() + offset, static_cast<std::size_t>(available));
  if (available == amount) return SQLITE_OK;
  // As a file reads: the bytes past its end are zeros.
  std::memset(static_cast<unsigned char*>(out) + available, 0, static_cast<std::size_t>(amount - available));
  return SQLITE_IOERR_SHORT_READ;
}

int held_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  HeldJournal& held = journal(file);
  if (held.disk == nullptr && offset + amount > static_cast<sqlite3_int64>(kHeldStatementJournalBytes)) {
    if (const int rc = spill(held); rc != SQLITE_OK) return rc;
  }
  if (held.disk != nullptr) return held.disk->pMethods->xWrite(held.disk, data, amount, offset);
  std::vector<unsigned char>& bytes = *held.held;
  const auto end = static_cast<std::size_t>(offset + amount);
  try {
    if (end > bytes.size()) bytes.resize(end);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  std::memcpy(bytes.data() + offset, data, static_cast<std::size_t>(amount));
  return SQLITE_OK;
}

int held_truncate(sqlite3_file* file, sqlite3_int64 size) {
  HeldJournal& held = journal(file);
  if (held.disk != nullptr) return held.disk->pMethods->xTruncate(held.disk, size);
  if (size < static_cast<sqlite3_int64>(held.held->size())) held.held->resize(static_cast<std::size_t>(size));
  return SQLITE_OK;
}

int held_sync(sqlite3_file* file, int flags) {
  HeldJournal& held = journal(file);
  return held.disk != nullptr ? held.disk->pMethods->xSync(held.disk, flags) : SQLITE_OK;
}

int held_file_size(sqlite3_file* file, sqlite3_int64* size) {
  HeldJournal& held = journal(file);
  if (held.disk != nullptr) return held.disk->pMethods->xFileSize(held.disk, size);
  *size = static_cast<sqlite3_int64>(held.held->size());
  return SQLITE_OK;
}

// A statement journal is private to its connection: nothing to lock.
int held_lock(sqlite3_file*, int) { return SQLITE_OK; }
int held_check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}

int held_file_control(sqlite3_file* file, int op, void* argument) {
  HeldJournal& held = journal(file);
  return held.disk != nullptr ? held.disk->pMethods->xFileControl(held.disk, op, argument) : SQLITE_NOTFOUND;
}

int held_sector_size(sqlite3_file* file) {
  HeldJournal& held = journal(file);
  return held.disk != nullptr ? held.disk->pMethods->xSectorSize(held.disk) : 4096;
}

int held_device_characteristics(sqlite3_file* file) {
  HeldJournal& held = journal(file);
  return held.disk != nullptr ? held.disk->pMethods->xDeviceCharacteristics(held.disk) : 0;
}

const sqlite3_io_methods kHeldJournalMethods = {
    .iVersion = 1,
    .xClose = held_close,
    .xRead = held_read,
    .xWrite = held_write,
    .xTruncate = held_truncate,
    .xSync = held_sync,
    .xFileSize = held_file_size,
    .xLock = held_lock,
    .xUnlock = held_lock,
    .xCheckReservedLock = held_check_reserved_lock,
    .xFileControl = held_file_control,
    .xSectorSize = held_sector_size,
    .xDeviceCharacteristics = held_device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int folder_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FolderVfs& folder = self(vfs);
  if (name != nullptr) return folder.base->xOpen(folder.base, name, file, flags, out_flags);
  if ((flags & SQLITE_OPEN_SUBJOURNAL) == 0) return open_temporary_file(folder, file, flags, out_flags);
  auto* held = new (std::nothrow) std::vector<unsigned char>();
  if (held == nullptr) return SQLITE_NOMEM;
  HeldJournal& opened = journal(file);
  opened.folder = &folder;
  opened.flags = flags;
  opened.held = held;
  opened.disk = nullptr;
  opened.file.pMethods = &kHeldJournalMethods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

int folder_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return self(vfs).base->xDelete(self(vfs).base, name, sync_dir);
}
int folder_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return self(vfs).base->xAccess(self(vfs).base, name, flags, out);
}
int folder_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return self(vfs).base->xFullPathname(self(vfs).base, name, size, out);
}
void* folder_dl_open(sqlite3_vfs* vfs, const char* name) {
  return self(vfs).base->xDlOpen(self(vfs).base, name);
}
void folder_dl_error(sqlite3_vfs* vfs, int size, char* out) {
  self(vfs).base->xDlError(self(vfs).base, size, out);
}
void (*folder_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return self(vfs).base->xDlSym(self(vfs).base, handle, symbol);
}
void folder_dl_close(sqlite3_vfs* vfs, void* handle) { self(vfs).base->xDlClose(self(vfs).base, handle); }
int folder_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return self(vfs).base->xRandomness(self(vfs).base, size, out);
}
int folder_sleep(sqlite3_vfs* vfs, int micros) { return self(vfs).base->xSleep(self(vfs).base, micros); }
int folder_current_time(sqlite3_vfs* vfs, double* out) {
  return self(vfs).base->xCurrentTime(self(vfs).base, out);
}
int folder_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return self(vfs).base->xGetLastError(self(vfs).base, size, out);
}
int folder_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return self(vfs).base->xCurrentTimeInt64(self(vfs).base, out);
}

std::mutex g_mutex;
// Registered VFSs are never unregistered: a connection may use one until it
// closes, and a process serves a handful of profile folders.
std::map<std::string, std::unique_ptr<FolderVfs>, std::less<>>& registry() {
  static auto* folders = new std::map<std::string, std::unique_ptr<FolderVfs>, std::less<>>();
  return *folders;
}

}  // namespace

StorageResult<std::string> folder_temp_vfs(const std::filesystem::path& folder) {
  const std::string& key = folder.native();
  std::lock_guard lock(g_mutex);
  auto& folders = registry();
  if (auto found = folders.find(key); found != folders.end()) return found->second->name;
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr || base->iVersion < 2) {
    return std::unexpected(StorageError::sqlite({SQLITE_CANTOPEN, SQLITE_CANTOPEN, "no default SQLite VFS"}));
  }
  auto made = std::make_unique<FolderVfs>();
  made->base = base;
  made->folder = key;
  made->name = fmt::format("orvo-folder-temp-{}", folders.size() + 1);
  sqlite3_vfs& vfs = made->vfs;
  vfs.iVersion = 2;
  vfs.szOsFile = std::max(base->szOsFile + static_cast<int>(key.size() + kNameTail),
                          static_cast<int>(sizeof(HeldJournal)));
  vfs.mxPathname = base->mxPathname;
  vfs.zName = made->name.c_str();
  vfs.xOpen = folder_open;
  vfs.xDelete = folder_delete;
  vfs.xAccess = folder_access;
  vfs.xFullPathname = folder_full_pathname;
  vfs.xDlOpen = folder_dl_open;
  vfs.xDlError = folder_dl_error;
  vfs.xDlSym = folder_dl_sym;
  vfs.xDlClose = folder_dl_close;
  vfs.xRandomness = folder_randomness;
  vfs.xSleep = folder_sleep;
  vfs.xCurrentTime = folder_current_time;
  vfs.xGetLastError = folder_last_error;
  vfs.xCurrentTimeInt64 = folder_current_time_int64;
  if (const int rc = sqlite3_vfs_register(&vfs, 0); rc != SQLITE_OK) {
    return std::unexpected(StorageError::sqlite({rc, rc, "cannot register the temporary-folder VFS"}));
  }
  std::string name = made->name;
  folders.emplace(key, std::move(made));
  return name;
}

}  // namespace orvo::storage
