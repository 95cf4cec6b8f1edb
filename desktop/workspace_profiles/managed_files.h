#pragma once
// The file layer of the workspace profiles: small blocking operations on the
// managed area (the application data directory and everything under
// "profiles"). Each one refuses what is not an ordinary file or directory,
// never follows a symbolic link, creates directories 0700 and files 0600
// exclusively, and flushes what it creates before it reports success.
// Nothing here takes a lock except ProfileLock::acquire; callers hold the
// profile lock around every operation on profile directories.
//
// Checks used throughout, with their refusals:
//  - file check: lookup without following links; missing or failed lookup is
//    Io; "managed file is a symbolic link"; "managed file is not a regular file".
//  - directory check: the same with "managed directory is a symbolic link" and
//    "managed directory is not a directory".
//  - parent check: "managed path has no parent", then the directory check.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/unique_fd.h"
#include "desktop/workspace_profiles/workspace_profile_error.h"

namespace orvo::desktop::workspace_profiles {

inline constexpr std::string_view kProfileLockFileName = ".workspace-profiles.lock";
// Deepest directory level below its top that a tree walk accepts (top = 0).
inline constexpr int kMaxTreeDepth = 64;

enum class EntryType : std::uint8_t { Regular, Directory, Symlink, Other };

struct DirectoryEntry {
  std::string name;
  std::filesystem::path path;
  EntryType type;
  friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// The held profile lock: one open descriptor of ".workspace-profiles.lock"
// with an exclusive flock on it. Not re-entrant: a second acquisition waits
// until this one is dropped, also within one process.
class ProfileLock {
 public:
  // Waits without a time limit for the lock of `directory`. The lock file is
  // created 0600 when missing and never truncated, read, written or removed.
  // Errors: file check refusals on an existing lock path; Io.
  [[nodiscard]] static WorkspaceProfileResult<ProfileLock> acquire(const std::filesystem::path& directory);

  ~ProfileLock();
  ProfileLock(ProfileLock&& other) noexcept;
  ProfileLock& operator=(ProfileLock&&) = delete;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;

 private:
  explicit ProfileLock(int descriptor) : m_descriptor(descriptor) {}
  int m_descriptor;
};

// The type of what is at `path` (links not followed), nullopt when nothing is.
// Errors: Io for a failed lookup other than not-found.
[[nodiscard]] WorkspaceProfileResult<std::optional<EntryType>> lookup(const std::filesystem::path& path);
// Whether anything at all is at `path`, a dangling link included.
[[nodiscard]] WorkspaceProfileResult<bool> path_exists(const std::filesystem::path& path);
// The file check.
[[nodiscard]] WorkspaceProfileResult<void> ensure_regular_file(const std::filesystem::path& path);
// The directory check.
[[nodiscard]] WorkspaceProfileResult<void> ensure_existing_managed_directory(
    const std::filesystem::path& path);
// The path is a directory; when absent it is created with its missing
// ancestors (0700 each). The parent is not flushed.
[[nodiscard]] WorkspaceProfileResult<void> ensure_managed_directory(const std::filesystem::path& path);
// Creates one directory (0700) whose parent exists; already-exists is Io.
[[nodiscard]] WorkspaceProfileResult<void> create_new_directory(const std::filesystem::path& path);
// Moves a directory to a name that must not exist yet, atomically refusing to
// replace anything (renameat2 with RENAME_NOREPLACE): Io of kind
// already-exists "profile target exists". Neither parent is flushed.
[[nodiscard]] WorkspaceProfileResult<void> rename_new_directory(const std::filesystem::path& source,
                                                                const std::filesystem::path& target);
// Flushes a directory to stable storage (fsync on the directory).
[[nodiscard]] WorkspaceProfileResult<void> sync_directory(const std::filesystem::path& path);
// Creates a new file (O_EXCL, O_NOFOLLOW, 0600) with exactly `bytes` and
// flushes it. Anything at the path, a dangling link included, is Io of kind
// already-exists. A partly written file stays. The parent is not flushed.
[[nodiscard]] WorkspaceProfileResult<void> write_new_file(const std::filesystem::path& path,
                                                          std::string_view bytes);
// Replaces a small state file with `json_text` (compact JSON the caller
// encoded): a new sibling "." + name + ".tmp-" + UUIDv7, flushed, renamed over
// the target, then the parent directory flushed. A failure before the rename
// leaves the old content; a temporary file left by a failure stays.
// Errors: the parent and file checks; UnsafeFilesystem "metadata filename is
// invalid" for a name that is not UTF-8; Io.
[[nodiscard]] WorkspaceProfileResult<void> write_json_replace(const std::filesystem::path& path,
                                                              std::string_view json_text);
// The temporary sibling name write_json_replace would use, with a fresh UUID.
[[nodiscard]] std::filesystem::path temporary_sibling(const std::filesystem::path& path);
// Opens a regular file for reading: the file check, then an open that neither
// follows a link nor waits on a FIFO and re-checks the opened object.
// Errors: the file check; Io "cannot open " + `what`.
[[nodiscard]] WorkspaceProfileResult<core::UniqueFd> open_regular_for_reading(
    const std::filesystem::path& path, std::string_view what);
// Copies one regular file to a new file (0600), flushed. A partial copy stays.
[[nodiscard]] WorkspaceProfileResult<void> copy_regular_file(const std::filesystem::path& source,
                                                             const std::filesystem::path& destination);
// Copies a source-storage tree: refusals say "source directory nesting is too
// deep", "symbolic links are not allowed in source storage", "only regular
// files and directories are allowed in source storage". Every directory is
// flushed after its children. Callers pass depth 0.
[[nodiscard]] WorkspaceProfileResult<void> copy_regular_tree(const std::filesystem::path& source,
                                                             const std::filesystem::path& destination,
                                                             int depth);
// Lists a directory sorted by the bytes of the names. Names must be UTF-8
// ("non-UTF-8 filename"), not "." or "..", without "/" or "\" ("invalid
// profile entry name").
[[nodiscard]] WorkspaceProfileResult<std::vector<DirectoryEntry>> read_sorted_entries(
    const std::filesystem::path& directory);
// Checks a whole profile tree: only regular files and directories, valid
// names, at most 64 levels ("profile directory nesting is too deep",
// "symbolic links are not allowed in profiles", "only regular files and
// directories are allowed in profiles"). Callers pass depth 0.
[[nodiscard]] WorkspaceProfileResult<void> validate_regular_tree(const std::filesystem::path& directory,
                                                                 int depth);
// Validates the whole tree, then removes it; nothing is removed unless all of
// it passes. The parent is not flushed.
[[nodiscard]] WorkspaceProfileResult<void> remove_regular_tree(const std::filesystem::path& directory);
// Removes a left-over staging directory if there is one (nothing there:
// success; a file or link there: the directory check refuses it).
[[nodiscard]] WorkspaceProfileResult<void> remove_incomplete_stage(const std::filesystem::path& path);
// Removes a regular file if there is one. The parent is not flushed.
[[nodiscard]] WorkspaceProfileResult<void> remove_regular_file_if_exists(const std::filesystem::path& path);
// Reads a managed JSON state file: file check, size 1 to 16,384 bytes
// ("metadata file size is invalid"), then the whole content.
[[nodiscard]] WorkspaceProfileResult<std::string> read_json_file(const std::filesystem::path& path);
// A new profile identifier: a UUID version 7 in lower-case hyphenated text.
[[nodiscard]] std::string new_profile_id();

inline constexpr std::uint64_t kMaxStateFileBytes = 16 * 1024;

}  // namespace orvo::desktop::workspace_profiles
