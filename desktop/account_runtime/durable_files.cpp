/*
 * Wraps the POSIX file calls from which a crash-tolerant rewrite is put together. A caller would
 * write a new file under a sibling name, rename it over the target and then flush the directory,
 * since flushing a file does not by itself make its name durable. Failures collapse into one
 * error, so errno does not reach the caller.
 */
#include "desktop/account_runtime/durable_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/id/new_id.h"
#include "core/os/unique_fd.h"
#include "desktop/platform/regular_file.h"

namespace orvo::desktop::account_runtime {

namespace fs = std::filesystem;
using E = AccountClientError;

namespace {

constexpr mode_t kFileMode = 0600;

std::unexpected<AccountClientError> unavailable() { return std::unexpected(E::CoordinationUnavailable); }

}  // namespace

// The name stays in the same directory, so a later rename does not cross file systems. Path
// "a/state" with label "tmp" gives "a/.state.tmp-" followed by the new id.
fs::path labelled_sibling(const fs::path& path, std::string_view label) {
  std::string name = ".";
  name += path.filename().string();
  name += '.';
  name += label;
  name += '-';
  name += core::new_id();
  return path.parent_path() / name;
}

AccountResult<EntryKind> DurableFiles::lookup(const fs::path& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only ENOENT counts as absent. Other errors, such as a denied search permission, must not
    // pass for a missing file.
    if (errno == ENOENT) return EntryKind::Absent;
    return unavailable();
  }
  return S_ISREG(info.st_mode) ? EntryKind::Regular : EntryKind::Other;
}

AccountResult<std::optional<std::string>> DurableFiles::read_guarded(const fs::path& path,
                                                                     std::size_t max_bytes) const {
  auto kind = lookup(path);
  if (!kind) return unavailable();
  // Absence is a success holding no value, distinct from an empty file, which yields an empty
  // string.
  if (*kind == EntryKind::Absent) return std::optional<std::string>();
  if (*kind != EntryKind::Regular) return unavailable();
  auto bytes = platform::read_regular_file(path, max_bytes);
  if (!bytes) return unavailable();
  return std::optional<std::string>(*std::move(bytes));
}

AccountResult<void> DurableFiles::write_new(const fs::path& path, std::string_view bytes) const {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  // Nothing is discarded here: O_EXCL also fails when the name already exists, and that file is
  // not this call's to remove.
  if (!fd) return unavailable();
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A short write advances the offset and loops; a zero return counts as failure, so the loop
    // cannot spin without progress.
    if (n <= 0) {
      discard(path);
      return unavailable();
    }
    written += static_cast<std::size_t>(n);
  }
  // The fault seam is asked once, before the loop; an injected fault skips fsync and takes the
  // same clean-up path as a real one.
  bool synced = !fails(FileStep::SyncFile, path);
  while (synced && ::fsync(fd.get()) != 0) {
    if (errno != EINTR) synced = false;
  }
  if (!synced) {
    discard(path);
    return unavailable();
  }
  return {};
}

AccountResult<void> DurableFiles::rename(const fs::path& from, const fs::path& to) const {
  // The seam sees the destination path, and an injected fault leaves both names untouched. An
  // existing file at the destination is replaced atomically.
  if (fails(FileStep::Rename, to) || ::rename(from.c_str(), to.c_str()) != 0) return unavailable();
  return {};
}

AccountResult<void> DurableFiles::remove(const fs::path& path) const {
  // A name that is already gone is a failure here, unlike in discard.
  if (fails(FileStep::Remove, path) || ::unlink(path.c_str()) != 0) return unavailable();
  return {};
}

void DurableFiles::discard(const fs::path& path) const { (void)::unlink(path.c_str()); }

AccountResult<void> DurableFiles::sync_directory(const fs::path& directory) const {
  if (fails(FileStep::SyncDirectory, directory)) return unavailable();
  core::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return unavailable();
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return unavailable();
  }
  return {};
}

AccountResult<void> DurableFiles::create_directories(const fs::path& directory) const {
  std::error_code error;
  fs::create_directories(directory, error);
  // The second check also rejects a path that exists but is not a directory.
  if (error || !fs::is_directory(directory, error)) return unavailable();
  return {};
}

}  // namespace orvo::desktop::account_runtime
