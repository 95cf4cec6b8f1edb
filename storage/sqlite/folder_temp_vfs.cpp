#include "storage/sqlite/folder_temp_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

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

int folder_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FolderVfs& folder = self(vfs);
  if (name != nullptr) return folder.base->xOpen(folder.base, name, file, flags, out_flags);
  // A temporary file. Its name lives behind the default VFS's own file
  // object, in the same allocation, which SQLite keeps until the close.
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
  vfs.szOsFile = base->szOsFile + static_cast<int>(key.size() + kNameTail);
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
