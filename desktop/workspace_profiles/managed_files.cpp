/*
 * Creates, copies, reads, lists, renames and removes the files and directories of the profile
 * store, and takes the lock that guards it. Paths are checked with lstat before use, so a symbolic
 * link or special file is refused rather than followed. Writers flush file contents first and
 * directory entries afterwards, which is what lets a finished state file or copied tree survive a
 * crash. Tree operations share one sorted listing and recurse with a depth limit. Failures come
 * back as values: errno wrapped as an io error, or an unsafe filesystem or invalid metadata error.
 */
#include "desktop/workspace_profiles/managed_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/id/new_id.h"
#include "core/os/unique_fd.h"
#include "core/text/utf8.h"
#include "desktop/platform/regular_file.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;

// Directories and files are created for the owner only; the umask can take bits away from these
// modes but never add any.
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::size_t kCopyBufferBytes = 64 * 1024;

// Reads errno when called, so it has to run before any cleanup that may overwrite errno. That is
// why acquire and read_sorted_entries build the error first and close the descriptor second.
WorkspaceProfileError io_error(std::string context) {
  return WorkspaceProfileError::io(errno, std::move(context));
}

// FIFOs, sockets and devices all become Other, which the tree functions refuse.
EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::Regular;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// A signal can interrupt fsync, so EINTR means try again; any other errno ends the loop as a
// failure.
WorkspaceProfileResult<void> flush_descriptor(int fd, const std::string& what) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(io_error("cannot flush " + what));
  }
  return {};
}

WorkspaceProfileResult<void> write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("cannot write " + what));
    }
    // A write may take fewer bytes than offered, so only the accepted part is dropped. If 40000 of
    // 65536 bytes are taken, the next round offers the remaining 25536.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Checks the direct parent only, and requires it to exist already.
WorkspaceProfileResult<void> parent_check(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as "stage" has an empty parent, and "/" is its own parent; neither gives a
  // directory to check.
  if (parent.empty() || parent == path) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("managed path has no parent"));
  }
  return ensure_existing_managed_directory(parent);
}

// Backslash is legal in a Linux file name but is refused here along with the slash, so no accepted
// name can read as a path under either separator convention.
bool is_valid_entry_name(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

}  // namespace

// Waits without a time limit until the exclusive lock is free. The lock belongs to this one open
// of the file, so a second acquire while the first lock is held blocks even within the same
// process.
WorkspaceProfileResult<ProfileLock> ProfileLock::acquire(const fs::path& directory) {
  fs::path lock_path = directory / kProfileLockFileName;
  bool exists = TRY(path_exists(lock_path));
  if (exists) TRY(ensure_regular_file(lock_path));
  // O_NOFOLLOW refuses a link placed here after the check above. O_CLOEXEC keeps a program started
  // later from inheriting the descriptor, which would keep the lock held after this process closes
  // its own.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(io_error("cannot open the profile lock file"));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    WorkspaceProfileError error = io_error("cannot take the profile lock");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return ProfileLock(fd);
}

ProfileLock::~ProfileLock() {
  // A moved-from lock holds -1 and has nothing to release.
  if (m_descriptor < 0) return;
  ::flock(m_descriptor, LOCK_UN);
  ::close(m_descriptor);
}

// Leaves -1 in the source, so exactly one object unlocks and closes the descriptor.
ProfileLock::ProfileLock(ProfileLock&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1)) {}

// Uses lstat, so a link is reported as Symlink even when its target is gone. Only ENOENT counts as
// absent; a permission failure, for example, is an error and not "no such file".
WorkspaceProfileResult<std::optional<EntryType>> lookup(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<EntryType>();
    return std::unexpected(io_error("cannot look up a managed path"));
  }
  return std::optional<EntryType>(type_of(info.st_mode));
}

WorkspaceProfileResult<bool> path_exists(const fs::path& path) {
  std::optional<EntryType> found = TRY(lookup(path));
  return found.has_value();
}

// A missing file is an error here, so callers for whom absence is normal ask lookup or path_exists
// first.
WorkspaceProfileResult<void> ensure_regular_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(io_error("cannot look up a managed file"));
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("managed file is a symbolic link"));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("managed file is not a regular file"));
  }
  return {};
}

// Like ensure_regular_file, this fails when nothing is there; ensure_managed_directory is the
// variant that creates.
WorkspaceProfileResult<void> ensure_existing_managed_directory(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(io_error("cannot look up a managed directory"));
  }
  if (S_ISLNK(info.st_mode)) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("managed directory is a symbolic link"));
  }
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("managed directory is not a directory"));
  }
  return {};
}

// Creates missing ancestors as well, unlike create_new_directory, and accepts a directory that
// already exists.
WorkspaceProfileResult<void> ensure_managed_directory(const fs::path& path) {
  std::optional<EntryType> found = TRY(lookup(path));
  if (found) return ensure_existing_managed_directory(path);
  fs::path partial;
  // Builds the path one component at a time: for "/data/a/b" it tries "/", "/data", "/data/a" and
  // "/data/a/b".
  for (const fs::path& component : path) {
    partial /= component;
    // EEXIST is expected for the ancestors already present. It does not prove that the entry is a
    // directory, so the check after the loop settles that for the final path.
    if (::mkdir(partial.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
      return std::unexpected(io_error("cannot create a managed directory"));
    }
  }
  return ensure_existing_managed_directory(path);
}

// Makes one level only, below an existing parent. Anything already at the path, even an empty
// directory, makes mkdir fail with EEXIST, so success means the directory is new.
WorkspaceProfileResult<void> create_new_directory(const fs::path& path) {
  TRY(parent_check(path));
  if (::mkdir(path.c_str(), kDirectoryMode) != 0) {
    return std::unexpected(io_error("cannot create a managed directory"));
  }
  return ensure_existing_managed_directory(path);
}

// Moves a finished directory to a name that must be free. The rename is not flushed here; a caller
// that needs it to survive a crash calls sync_directory on the parents.
WorkspaceProfileResult<void> rename_new_directory(const fs::path& source, const fs::path& target) {
  TRY(ensure_existing_managed_directory(source));
  TRY(parent_check(target));
  bool occupied = TRY(path_exists(target));
  if (occupied) return std::unexpected(WorkspaceProfileError::io(EEXIST, "profile target exists"));
  // RENAME_NOREPLACE makes the kernel refuse an entry that appeared after the
  // lookup, so a directory is never moved over another one.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Both codes mean the target was taken, so they are reported exactly like the earlier lookup's
    // refusal and callers need to recognise only EEXIST.
    if (errno == EEXIST || errno == ENOTEMPTY) {
      return std::unexpected(WorkspaceProfileError::io(EEXIST, "profile target exists"));
    }
    return std::unexpected(io_error("cannot rename a managed directory"));
  }
  return ensure_existing_managed_directory(target);
}

// Flushes the directory's entries, meaning which names exist in it, not the contents of the files.
// Those need their own flush beforehand.
WorkspaceProfileResult<void> sync_directory(const fs::path& path) {
  TRY(ensure_existing_managed_directory(path));
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(io_error("cannot open a managed directory"));
  TRY(flush_descriptor(fd.get(), "a managed directory"));
  // Closed by hand because close can report an error, which a destructor could not return to the
  // caller.
  if (fd.close() != 0) return std::unexpected(io_error("cannot close a managed directory"));
  return {};
}

// Flushes the contents but not the parent directory, so the new name is durable only once the
// caller syncs the parent, as write_json_replace does.
WorkspaceProfileResult<void> write_new_file(const fs::path& path, std::string_view bytes) {
  TRY(parent_check(path));
  // O_EXCL makes the open fail if the name is taken, so an existing file is never truncated or
  // overwritten.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd.valid()) return std::unexpected(io_error("cannot create a managed file"));
  TRY(write_all(fd.get(), bytes, "a managed file"));
  TRY(flush_descriptor(fd.get(), "a managed file"));
  if (fd.close() != 0) return std::unexpected(io_error("cannot close a managed file"));
  return {};
}

// Stays in the target's directory because rename cannot cross filesystems. "legacy-recovery.json"
// gives ".legacy-recovery.json.tmp-" followed by a new id.
fs::path temporary_sibling(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".tmp-" + core::new_id());
}

// Replaces a state file in one step: the new text is written and flushed under a temporary name,
// renamed over the old file, and the directory is then flushed. Readers see either the old text or
// the new, never a mixture, as long as this order is kept.
WorkspaceProfileResult<void> write_json_replace(const fs::path& path, std::string_view json_text) {
  TRY(parent_check(path));
  bool exists = TRY(path_exists(path));
  // Rename would silently replace a link or FIFO standing at the target, so anything but a regular
  // file is refused first.
  if (exists) TRY(ensure_regular_file(path));
  if (!core::text::is_valid_utf8(path.filename().string())) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("metadata filename is invalid"));
  }
  fs::path temporary = temporary_sibling(path);
  TRY(write_new_file(temporary, json_text));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(io_error("cannot move a state file into place"));
  }
  return sync_directory(path.parent_path());
}

// The lstat check gives the precise reason, such as a symbolic link; the open then checks again in
// case the entry was swapped in between. The text in what appears only in the message for other
// open failures.
WorkspaceProfileResult<core::UniqueFd> open_regular_for_reading(const fs::path& path, std::string_view what) {
  TRY(ensure_regular_file(path));
  platform::OsResult<core::UniqueFd> file = platform::open_regular_file(path);
  if (file) return std::move(*file);
  if (platform::is_not_regular_file(file.error())) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("managed file is not a regular file"));
  }
  return std::unexpected(
      WorkspaceProfileError::io(file.error().error_number, "cannot open " + std::string(what)));
}

// Copies the bytes only: the copy gets the private file mode, not the source's mode or times. The
// destination must not exist, and its directory entry is left for the caller to flush.
WorkspaceProfileResult<void> copy_regular_file(const fs::path& source, const fs::path& destination) {
  TRY(parent_check(destination));
  core::UniqueFd in = TRY(open_regular_for_reading(source, "a file to copy"));
  core::UniqueFd out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!out.valid()) return std::unexpected(io_error("cannot create a file copy"));
  std::vector<char> buffer(kCopyBufferBytes);
  while (true) {
    ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("cannot read a file to copy"));
    }
    // Zero means end of file, while a short read just continues. A 150000-byte file arrives, with
    // full reads, as 65536, 65536 and 18928 bytes, then 0.
    if (count == 0) break;
    TRY(write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)),
                  "a file copy"));
  }
  TRY(flush_descriptor(out.get(), "a file copy"));
  if (out.close() != 0) return std::unexpected(io_error("cannot close a file copy"));
  return {};
}

// Creates the destination before listing the source, so an empty directory is copied too. An error
// stops the copy and leaves what was already written in place.
WorkspaceProfileResult<void> copy_regular_tree(const fs::path& source, const fs::path& destination,
                                               int depth) {
  // The top directory has depth 0 and the limit itself is still allowed, so up to kMaxTreeDepth
  // levels may lie below the top.
  if (depth > kMaxTreeDepth) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("source directory nesting is too deep"));
  }
  TRY(ensure_existing_managed_directory(source));
  TRY(create_new_directory(destination));
  std::vector<DirectoryEntry> entries = TRY(read_sorted_entries(source));
  for (const DirectoryEntry& entry : entries) {
    fs::path child = destination / entry.name;
    switch (entry.type) {
      case EntryType::Directory: TRY(copy_regular_tree(entry.path, child, depth + 1)); break;
      case EntryType::Regular: TRY(copy_regular_file(entry.path, child)); break;
      case EntryType::Symlink:
        return std::unexpected(
            WorkspaceProfileError::unsafe_filesystem("symbolic links are not allowed in source storage"));
      case EntryType::Other:
        return std::unexpected(WorkspaceProfileError::unsafe_filesystem(
            "only regular files and directories are allowed in source storage"));
    }
  }
  // Runs after the children are done, so each subdirectory is flushed before the directory that
  // contains it.
  return sync_directory(destination);
}

// Lists one level, sorted by name, because readdir returns entries in no fixed order. One
// unacceptable name fails the whole listing instead of being skipped, so callers never work on a
// partial list.
WorkspaceProfileResult<std::vector<DirectoryEntry>> read_sorted_entries(const fs::path& directory) {
  TRY(ensure_existing_managed_directory(directory));
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("cannot open a managed directory"));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    // When fdopendir fails the descriptor still belongs to this function and has to be closed
    // here.
    WorkspaceProfileError error = io_error("cannot list a managed directory");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  // After fdopendir succeeds the stream owns the descriptor, so closedir on every return path
  // closes both; a separate close would be a double close.
  struct Closer {
    DIR* stream;
    ~Closer() { ::closedir(stream); }
  } closer{stream};

  std::vector<DirectoryEntry> entries;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because other calls in the loop may have set it.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(io_error("cannot list a managed directory"));
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!core::text::is_valid_utf8(name)) {
      return std::unexpected(WorkspaceProfileError::unsafe_filesystem("non-UTF-8 filename"));
    }
    if (!is_valid_entry_name(name)) {
      return std::unexpected(WorkspaceProfileError::unsafe_filesystem("invalid profile entry name"));
    }
    EntryType type = EntryType::Other;
    switch (entry->d_type) {
      case DT_REG: type = EntryType::Regular; break;
      case DT_DIR: type = EntryType::Directory; break;
      case DT_LNK: type = EntryType::Symlink; break;
      // Some filesystems do not fill in the type, so it is looked up relative to the open
      // directory, without following a link.
      case DT_UNKNOWN: {
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::unexpected(io_error("cannot read a directory entry's type"));
        }
        type = type_of(info.st_mode);
        break;
      }
      default: type = EntryType::Other; break;
    }
    // Must be built before the next line moves name away.
    fs::path path = directory / name;
    entries.push_back(DirectoryEntry{std::move(name), std::move(path), type});
  }
  // std::string compares as unsigned bytes, and a prefix sorts first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

// Walks the whole tree without changing it and fails at the first link, special file, bad name or
// excess depth. File contents are not read.
WorkspaceProfileResult<void> validate_regular_tree(const fs::path& directory, int depth) {
  if (depth > kMaxTreeDepth) {
    return std::unexpected(WorkspaceProfileError::unsafe_filesystem("profile directory nesting is too deep"));
  }
  TRY(ensure_existing_managed_directory(directory));
  std::vector<DirectoryEntry> entries = TRY(read_sorted_entries(directory));
  for (const DirectoryEntry& entry : entries) {
    switch (entry.type) {
      case EntryType::Directory: TRY(validate_regular_tree(entry.path, depth + 1)); break;
      case EntryType::Regular: break;
      case EntryType::Symlink:
        return std::unexpected(
            WorkspaceProfileError::unsafe_filesystem("symbolic links are not allowed in profiles"));
      case EntryType::Other:
        return std::unexpected(WorkspaceProfileError::unsafe_filesystem(
            "only regular files and directories are allowed in profiles"));
    }
  }
  return {};
}

WorkspaceProfileResult<void> remove_regular_tree(const fs::path& directory) {
  // The full check comes first, so a tree with a refused entry anywhere in it is left whole
  // instead of half deleted.
  TRY(validate_regular_tree(directory, 0));
  std::error_code error;
  fs::remove_all(directory, error);
  if (error) return std::unexpected(WorkspaceProfileError::io(error.value(), "cannot remove a managed tree"));
  return {};
}

// An absent stage counts as success, so cleanup can be repeated; remove_regular_tree alone would
// fail on a missing directory.
WorkspaceProfileResult<void> remove_incomplete_stage(const fs::path& path) {
  bool exists = TRY(path_exists(path));
  if (!exists) return {};
  return remove_regular_tree(path);
}

WorkspaceProfileResult<void> remove_regular_file_if_exists(const fs::path& path) {
  bool exists = TRY(path_exists(path));
  if (!exists) return {};
  // Without this check unlink would also remove a link or a FIFO standing at the path.
  TRY(ensure_regular_file(path));
  if (::unlink(path.c_str()) != 0) return std::unexpected(io_error("cannot remove a managed file"));
  return {};
}

// Returns the raw text, between 1 and kMaxStateFileBytes bytes long; parsing and validation are
// left to the caller.
WorkspaceProfileResult<std::string> read_json_file(const fs::path& path) {
  TRY(ensure_regular_file(path));
  // The check above names what stands there; the read opens without
  // following a link or waiting on a FIFO, so a swap in between is refused too.
  platform::OsResult<std::string> bytes = platform::read_regular_file(path, kMaxStateFileBytes);
  if (!bytes) {
    const platform::OsError& error = bytes.error();
    if (platform::is_not_regular_file(error)) {
      return std::unexpected(WorkspaceProfileError::unsafe_filesystem("managed file is not a regular file"));
    }
    // InvalidData from the bounded read is reported as bad metadata, not as an io error, so
    // callers can tell unacceptable content from a failing disk.
    if (error.kind == platform::OsErrc::InvalidData) {
      return std::unexpected(WorkspaceProfileError::invalid_metadata("metadata file size is invalid"));
    }
    return std::unexpected(WorkspaceProfileError::io(error.error_number, "cannot read a state file"));
  }
  // An empty file reads without error but cannot hold JSON, so it is refused here with the same
  // message as a wrong size.
  if (bytes->empty()) {
    return std::unexpected(WorkspaceProfileError::invalid_metadata("metadata file size is invalid"));
  }
  return std::move(*bytes);
}

std::string new_profile_id() { return core::new_id(); }

}  // namespace orvo::desktop::workspace_profiles
