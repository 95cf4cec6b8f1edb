#pragma once
// Crash-safe deletion of a source: its row and its file cannot go in one
// atomic step, so the file is first renamed to a quarantine name in the same
// directory, then the row is deleted in one store transaction, then the
// quarantine file is removed; when the row deletion fails the file is moved
// back. The quarantine name carries the record's id, so the recovery pass
// that runs when a profile opens can settle any file a crash left behind by
// the row alone: finish the deletion or undo it. A second pass deletes the
// library-removal tombstones that nothing needs any more.
//
// Callers hold the store mutex around a deletion (the commands) or run before
// the store is reachable by commands (profile opening, start-up).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/source/source_records.h"
#include "desktop/command_error.h"
#include "storage/storage_error.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::source_runtime {

// ".deleting-" + the id as a lower-case hyphenated UUID + ".source" (any
// textual form of the id is read, workspace_commands::canonical_uuid).
inline constexpr std::string_view kQuarantinePrefix = ".deleting-";
inline constexpr std::string_view kQuarantineSuffix = ".source";

// The quarantine file of source `id` in `directory`. Errors:
// INVALID_SOURCE_FILE "资料 ID 无效，无法创建安全删除隔离区".
[[nodiscard]] CommandResult<std::filesystem::path> quarantine_path(const std::filesystem::path& directory,
                                                                   std::string_view id);

// Deletes the source's row in its own transaction (answering the deleted
// record).
using SourceRowDeletion = std::function<storage::StorageResult<core::source::SourceFile>()>;

// The protocol. A missing stored file does not block the deletion (only the
// row goes); a quarantine file left by an interrupted deletion of the same
// source is taken over. Errors: INVALID_SOURCE_FILE (id), INVALID_SOURCE_PATH,
// LOCAL_SOURCE_IO_ERROR, SOURCE_DELETE_CONFLICT (both names present; nothing
// touched), the row deletion's converted error (the file moved back), or
// SOURCE_DELETE_ROLLBACK_FAILED when moving back failed too.
[[nodiscard]] CommandResult<void> delete_source_with_isolation(const std::filesystem::path& directory,
                                                               const std::filesystem::path& path,
                                                               std::string_view id,
                                                               const SourceRowDeletion& delete_row);

// Deletes every tombstone that no task names and no unfinished cloud upload
// needs, oldest removal first; a failure does not stop the pass. Answers the
// number deleted, or the first failure.
[[nodiscard]] CommandResult<std::uint64_t> cleanup_pending_source_deletions(
    storage::ProfileStore& store, const std::filesystem::path& directory);

// Why the recovery pass stopped.
class SourceDeleteRecoveryError {
 public:
  struct Io {
    std::string message;
  };
  struct InvalidPath {
    std::string source_id;
  };
  using Variant = std::variant<Io, storage::StorageError, InvalidPath>;

  explicit SourceDeleteRecoveryError(Variant value) : m_value(std::move(value)) {}

  const Variant& value() const { return m_value; }
  // "source_recovery_io_failure", the store error's event code, or
  // "source_recovery_invalid_path".
  [[nodiscard]] std::string_view diagnostic_detail() const;
  // A developer-facing text (never shown to the user).
  [[nodiscard]] std::string message() const;

 private:
  Variant m_value;
};

// Settles every quarantine file in `directory`, in listing order; stops at
// the first failure (later entries wait for the next opening). A missing
// directory counts as empty. Answers the number settled.
[[nodiscard]] std::expected<std::uint64_t, SourceDeleteRecoveryError> recover_interrupted_source_deletions(
    storage::ProfileStore& store, const std::filesystem::path& directory);

// What a profile opening runs after the store opened: recovery, then the
// tombstone clean-up. Failures as the profile opening reports them:
// PROFILE_SOURCE_RECOVERY_FAILED "工作区资料恢复失败" (area
// "profile_source_recovery", detail the recovery error's) and
// PROFILE_REMOVED_SOURCE_CLEANUP_FAILED "已移除资料清理失败" (area
// "profile_removed_source_cleanup", detail the failed error's code), each
// with a recorded diagnostic.
[[nodiscard]] CommandResult<void> settle_profile_source_deletions(storage::ProfileStore& store,
                                                                  const std::filesystem::path& directory);

// The same two passes at start-up with the guest profile: on failure, the
// start-up diagnostic's category ("startup_source_recovery" or
// "startup_removed_source_cleanup") and detail.
struct StartupSourceFailure {
  std::string_view category;
  std::string detail;
};
[[nodiscard]] std::expected<void, StartupSourceFailure> settle_startup_source_deletions(
    storage::ProfileStore& store, const std::filesystem::path& directory);

// Test-only: when set (the application sets it only when driven with
// --automation and asked to by its environment), the process ends with
// status 86 right after a deletion has renamed a file to its quarantine name.
void set_exit_after_quarantine_for_tests(bool enabled);

}  // namespace orvo::desktop::source_runtime
