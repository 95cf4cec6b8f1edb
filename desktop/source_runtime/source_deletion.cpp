/*
 * A source's file and row are deleted so that a refusal can be undone: the file is renamed to a
 * quarantine name made from the id, the row is deleted, then the quarantine file is unlinked or,
 * on refusal, renamed back. A process that dies in between leaves the quarantine file, and its
 * name is all recovery has to find the row. Recovery settles such files by the state of their
 * rows; cleanup then deletes the removed sources that are still listed. Both settle functions run
 * the two passes in that order and differ in how they report a failure.
 */
#include "desktop/source_runtime/source_deletion.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/source_runtime/source_files.h"
#include "desktop/source_runtime/source_texts.h"
#include "desktop/workspace_commands/purge_documents.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"

namespace orvo::desktop::source_runtime {
namespace {

namespace fs = std::filesystem;
using core::source::SourceFile;
using core::source::SourceLifecycle;
using storage::StorageErrc;
using storage::StorageError;
using Recovery = std::expected<std::uint64_t, SourceDeleteRecoveryError>;

// Lets a test end the process between the rename and the row's deletion, the state recovery has to
// handle. Relaxed order is enough because no other data is published through the flag.
std::atomic<bool> g_exit_after_quarantine{false};

SourceDeleteRecoveryError recovery_io(std::string message) {
  return SourceDeleteRecoveryError(SourceDeleteRecoveryError::Io{std::move(message)});
}

// The caller passes errno as a value, because building the path's string here could change it.
SourceDeleteRecoveryError recovery_io_errno(const fs::path& path, int error_number) {
  return recovery_io(fmt::format("{}: {}", path.string(), std::strerror(error_number)));
}

SourceDeleteRecoveryError recovery_storage(StorageError error) {
  return SourceDeleteRecoveryError(std::move(error));
}

std::expected<void, SourceDeleteRecoveryError> remove_quarantine(const fs::path& quarantine) {
  if (::unlink(quarantine.c_str()) != 0) return std::unexpected(recovery_io_errno(quarantine, errno));
  return {};
}

// rename() would silently replace a file at the stored path, so that path is checked first. A file
// already there is kept, and the quarantined one is dropped.
std::expected<void, SourceDeleteRecoveryError> restore(const fs::path& quarantine, const fs::path& stored) {
  auto present = try_regular_file(stored);
  if (!present) return std::unexpected(recovery_io(present.error()));
  if (*present) return remove_quarantine(quarantine);
  if (::rename(quarantine.c_str(), stored.c_str()) != 0)
    return std::unexpected(recovery_io_errno(quarantine, errno));
  return {};
}

// The source id a directory entry's name stands for, when it is a
// quarantine name.
std::optional<std::string> quarantined_id(std::string_view name) {
  if (!core::text::is_valid_utf8(name)) return std::nullopt;
  // A short name could match both affixes with overlapping characters; the subtraction below would
  // then wrap around to a huge length.
  if (name.size() < kQuarantinePrefix.size() + kQuarantineSuffix.size()) return std::nullopt;
  if (!name.starts_with(kQuarantinePrefix) || !name.ends_with(kQuarantineSuffix)) return std::nullopt;
  return workspace_commands::canonical_uuid(name.substr(
      kQuarantinePrefix.size(), name.size() - kQuarantinePrefix.size() - kQuarantineSuffix.size()));
}

// Settles one quarantine file.
std::expected<void, SourceDeleteRecoveryError> settle(storage::ProfileStore& store, const fs::path& directory,
                                                      const fs::path& quarantine, const std::string& id) {
  // The questions run from the plainest evidence to the weakest: is the row gone, is the file back
  // at its path, and only then what the row says. The directory entry may be out of date, so the
  // quarantine file itself is looked at first.
  auto regular = try_regular_file(quarantine);
  if (!regular) return std::unexpected(recovery_io(regular.error()));
  if (!*regular)
    return std::unexpected(
        recovery_io(fmt::format("{} disappeared during source recovery", quarantine.string())));

  storage::SourceStore sources = store.sources();
  auto row = sources.get_source_file(id);
  if (!row) {
    // The row is gone: the deletion had committed.
    if (row.error().code() == StorageErrc::NotFound) return remove_quarantine(quarantine);
    // With any other error the row's state is unknown, so the quarantined file is left where it
    // is.
    return std::unexpected(recovery_storage(std::move(row).error()));
  }
  // Resolved before the file is moved or removed, so a row that points outside the directory stops
  // the pass with nothing changed.
  const std::optional<fs::path> stored = resolved_source_path(directory, row->local_path);
  if (!stored) return std::unexpected(SourceDeleteRecoveryError(SourceDeleteRecoveryError::InvalidPath{id}));
  auto present = try_regular_file(*stored);
  if (!present) return std::unexpected(recovery_io(present.error()));
  // With files at both places the row already has its file, so the quarantined one is surplus
  // whatever the lifecycle is.
  if (*present) return remove_quarantine(quarantine);

  // The file is only in quarantine: the row decides.
  if (row->lifecycle == SourceLifecycle::WorkspaceKnowledge) return restore(quarantine, *stored);
  // A removed source that nothing is bound to has its deletion completed, row first and file
  // second. If the process dies between the two, the next pass finds no row and removes the file.
  auto tombstone = sources.get_unbound_removed_workspace_knowledge_source(id);
  if (tombstone) {
    if (auto deleted = sources.delete_unbound_removed_workspace_knowledge_source(id); !deleted)
      return std::unexpected(recovery_storage(std::move(deleted).error()));
    return remove_quarantine(quarantine);
  }
  // InvalidData is read as "not a source of this kind" and leads on to the next test. Other codes
  // are real failures and end the pass with the file still in quarantine.
  if (tombstone.error().code() != StorageErrc::InvalidData)
    return std::unexpected(recovery_storage(std::move(tombstone).error()));
  // The same completion for a temporary source that nothing is bound to, again with the row before
  // the file.
  auto temporary = sources.get_unbound_temporary_source(id);
  if (temporary) {
    if (auto deleted = sources.delete_unbound_temporary_source(id); !deleted)
      return std::unexpected(recovery_storage(std::move(deleted).error()));
    return remove_quarantine(quarantine);
  }
  if (temporary.error().code() != StorageErrc::InvalidData)
    return std::unexpected(recovery_storage(std::move(temporary).error()));
  // Bound, or a tombstone a task still names: the deletion is undone.
  return restore(quarantine, *stored);
}

// Lets a unique_ptr close the directory on each way out of the scan.
struct DirCloser {
  void operator()(DIR* dir) const { (void)::closedir(dir); }
};

}  // namespace

// The id enters the name only as canonical_uuid returns it. quarantined_id puts the name's middle
// part through the same function, so both directions agree on the id.
CommandResult<fs::path> quarantine_path(const fs::path& directory, std::string_view id) {
  const std::optional<std::string> uuid = workspace_commands::canonical_uuid(id);
  if (!uuid)
    return std::unexpected(CommandError::make(texts::kInvalidSourceFileCode, texts::kBadDeletionIdMessage));
  return directory / fmt::format("{}{}{}", kQuarantinePrefix, *uuid, kQuarantineSuffix);
}

// Four starting states are possible. A file at its path is moved to quarantine; one already in
// quarantine, from an earlier attempt, is taken over; with neither, only the row is deleted; with
// both, it is unclear which to keep, so the call is refused before anything changes.
CommandResult<void> delete_source_with_isolation(const fs::path& directory, const fs::path& path,
                                                 std::string_view id, const SourceRowDeletion& delete_row) {
  const fs::path quarantine = TRY(quarantine_path(directory, id));
  if (!is_application_source_path(directory, path))
    return std::unexpected(CommandError::make(texts::kInvalidPathCode, texts::kInvalidPathMessage));
  auto at_path = try_regular_file(path);
  if (!at_path) return std::unexpected(local_source_error(at_path.error()));
  auto at_quarantine = try_regular_file(quarantine);
  if (!at_quarantine) return std::unexpected(local_source_error(at_quarantine.error()));
  if (*at_path && *at_quarantine)
    return std::unexpected(CommandError::make(texts::kDeleteConflictCode, texts::kDeleteConflictMessage));

  bool quarantined = *at_quarantine;
  if (*at_path) {
    if (::rename(path.c_str(), quarantine.c_str()) == 0) {
      quarantined = true;
      // _exit runs no destructors or exit handlers, so the process stops here much as in a crash.
      if (g_exit_after_quarantine.load(std::memory_order_relaxed)) ::_exit(86);
    } else {
      // Saved at once, because the checks below make system calls that can overwrite errno.
      const int rename_error = errno;
      if (rename_error != ENOENT) return std::unexpected(local_source_error(rename_error));
      // Something moved the file meanwhile: look again.
      auto again = try_regular_file(path);
      if (!again) return std::unexpected(local_source_error(again.error()));
      auto moved = try_regular_file(quarantine);
      if (!moved) return std::unexpected(local_source_error(moved.error()));
      // If the file is still at its path, the rename's own error stands. Otherwise it is either in
      // quarantine, and is handled as if moved here, or gone, and only the row remains to be
      // deleted.
      if (*again) return std::unexpected(local_source_error(rename_error));
      quarantined = *moved;
    }
  }

  // The row is deleted while the file can still be brought back. Unlinking the file first would
  // leave nothing to restore if the store refused.
  auto deleted = delete_row();
  if (deleted) {
    // A leftover is settled by the next recovery pass or the orphan sweep.
    if (quarantined) (void)::unlink(quarantine.c_str());
    return {};
  }
  CommandError converted = CommandError::from(deleted.error());
  // This also returns a file that an earlier attempt had left in quarantine to its path. If the
  // rename fails, the message carries both causes, the refusal and the rename's error, and the
  // file stays in quarantine for recovery.
  if (quarantined && ::rename(quarantine.c_str(), path.c_str()) != 0) {
    const int rollback_error = errno;
    return std::unexpected(CommandError::make(
        texts::kDeleteRollbackFailedCode, fmt::format(fmt::runtime(texts::kDeleteRollbackFailedMessage),
                                                      converted.message(), std::strerror(rollback_error))));
  }
  return std::unexpected(std::move(converted));
}

CommandResult<std::uint64_t> cleanup_pending_source_deletions(storage::ProfileStore& store,
                                                              const fs::path& directory) {
  storage::SourceStore sources = store.sources();
  auto tombstones = TRY(sources.list_unbound_removed_workspace_knowledge_sources());
  std::uint64_t deleted = 0;
  std::optional<CommandError> first_failure;
  // A failure does not stop the loop. If the second of three sources fails, the other two are
  // still deleted, but the caller gets that error and not the count.
  for (const SourceFile& tombstone : tombstones) {
    // A lambda called on the spot, so that TRY leaves only this source's turn and not the whole
    // function.
    auto done = [&]() -> CommandResult<void> {
      const fs::path path = TRY(checked_source_path(directory, tombstone.local_path));
      return delete_source_with_isolation(directory, path, tombstone.id, [&] {
        return sources.delete_unbound_removed_workspace_knowledge_source(tombstone.id);
      });
    }();
    if (done) {
      if (deleted < UINT64_MAX) ++deleted;
    } else if (!first_failure) {
      first_failure = std::move(done).error();
    }
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return deleted;
}

// The I/O and path cases give fixed codes here; the path or source id appears only in message().
std::string_view SourceDeleteRecoveryError::diagnostic_detail() const {
  if (std::holds_alternative<Io>(m_value)) return "source_recovery_io_failure";
  if (const auto* storage = std::get_if<StorageError>(&m_value)) return storage_event_code(*storage);
  return "source_recovery_invalid_path";
}

std::string SourceDeleteRecoveryError::message() const {
  if (const auto* io = std::get_if<Io>(&m_value)) return io->message;
  if (const auto* storage = std::get_if<StorageError>(&m_value)) return storage->message();
  // The remaining alternative by elimination; with a further one in the variant, std::get would
  // throw here.
  return fmt::format("source {} has a stored path outside the source directory",
                     std::get<InvalidPath>(m_value).source_id);
}

Recovery recover_interrupted_source_deletions(storage::ProfileStore& store, const fs::path& directory) {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(directory.c_str()));
  if (!listing) {
    // A directory removed by hand holds nothing to settle.
    if (errno == ENOENT) return 0;
    return std::unexpected(recovery_io_errno(directory, errno));
  }
  std::uint64_t settled = 0;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(recovery_io_errno(directory, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    const std::optional<std::string> id = quarantined_id(name);
    // Ordinary source files, "." and ".." are passed over here and are not counted.
    if (!id) continue;
    // Unlike the cleanup, this pass stops at the first failure; entries not yet reached stay for
    // the next run. The name is copied into the path because the next readdir may overwrite the
    // entry.
    if (auto done = settle(store, directory, directory / std::string(name), *id); !done)
      return std::unexpected(std::move(done).error());
    if (settled < UINT64_MAX) ++settled;
  }
  return settled;
}

CommandResult<void> settle_profile_source_deletions(storage::ProfileStore& store, const fs::path& directory) {
  // Recovery has to come first. A removed source with files at both places would be refused by the
  // cleanup as a conflict, whereas recovery drops the quarantined file and clears the way. If
  // recovery fails, the cleanup does not run.
  if (auto recovered = recover_interrupted_source_deletions(store, directory); !recovered) {
    return std::unexpected(CommandError::diagnosed_with_context(
        texts::kProfileRecoveryFailedCode, texts::kProfileRecoveryFailedMessage, "profile_source_recovery",
        recovered.error().diagnostic_detail(), DiagnosticFacts{}));
  }
  if (auto cleaned = cleanup_pending_source_deletions(store, directory); !cleaned) {
    return std::unexpected(CommandError::diagnosed_with_context(
        texts::kProfileCleanupFailedCode, texts::kProfileCleanupFailedMessage,
        "profile_removed_source_cleanup", cleaned.error().code(), DiagnosticFacts{}));
  }
  return {};
}

// Runs the same two passes but reports a step name and a detail instead of a CommandError. The
// detail is copied into a string because the error it is read from ends with the if statement.
std::expected<void, StartupSourceFailure> settle_startup_source_deletions(storage::ProfileStore& store,
                                                                          const fs::path& directory) {
  if (auto recovered = recover_interrupted_source_deletions(store, directory); !recovered)
    return std::unexpected(
        StartupSourceFailure{"startup_source_recovery", std::string(recovered.error().diagnostic_detail())});
  if (auto cleaned = cleanup_pending_source_deletions(store, directory); !cleaned)
    return std::unexpected(
        StartupSourceFailure{"startup_removed_source_cleanup", std::string(cleaned.error().code())});
  return {};
}

void set_exit_after_quarantine_for_tests(bool enabled) {
  g_exit_after_quarantine.store(enabled, std::memory_order_relaxed);
}

}  // namespace orvo::desktop::source_runtime
