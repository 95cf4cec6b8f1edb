#pragma once
// WorkspaceProfileError: the one error type of the workspace profiles (the
// profile directory, its state files, hashing and the profile manager). Each
// kind has a fixed diagnostic event code; the detail texts are internal and
// never shown to the person. Plain values, safe to copy between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage_error.h"

namespace orvo::desktop::workspace_profiles {

// Declaration order is part of the contract (it matches the event-code table).
enum class WorkspaceProfileErrc : std::uint8_t {
  Io,
  Storage,
  Sqlite,
  InvalidMetadata,
  InvalidIdentifier,
  UnsafeFilesystem,
  LegacyProfileConflict,
  LegacyWorkspaceChanged,
  AccountProfileMergeRequired,
  AccountProfileMissing,
  SourceGuestProfileMismatch,
  ProfileClaimIdConflict,
  ProfileClaimUnrecoverable,
};

inline constexpr int kWorkspaceProfileErrcCount = 13;

class WorkspaceProfileError {
 public:
  // The one lift from the store's error: kind Storage.
  WorkspaceProfileError(storage::StorageError lower);  // NOLINT(google-explicit-constructor)

  // An operating-system failure: `error_number` is the errno value (ENOENT
  // for not found, EEXIST for already exists); `context` says what failed.
  [[nodiscard]] static WorkspaceProfileError io(int error_number, std::string context);
  // A failure reported by SQLite outside the store's own operations.
  [[nodiscard]] static WorkspaceProfileError sqlite(storage::SqliteFailure failure);
  [[nodiscard]] static WorkspaceProfileError invalid_metadata(std::string_view detail);
  [[nodiscard]] static WorkspaceProfileError unsafe_filesystem(std::string_view detail);
  // A kind that carries nothing (InvalidIdentifier and the kinds after
  // UnsafeFilesystem). REQUIRES: such a kind.
  [[nodiscard]] static WorkspaceProfileError of_kind(WorkspaceProfileErrc kind);

  WorkspaceProfileErrc kind() const { return m_kind; }
  // The errno value of an Io error, 0 otherwise.
  int error_number() const { return m_error_number; }
  bool is_not_found() const;
  bool is_already_exists() const;
  // The fixed detail text of InvalidMetadata and UnsafeFilesystem; the
  // context of Io; empty for the others.
  const std::string& detail() const { return m_detail; }
  const storage::StorageError* storage_error() const { return m_storage ? &*m_storage : nullptr; }
  const storage::SqliteFailure* sqlite_failure() const { return m_sqlite ? &*m_sqlite : nullptr; }

  // The diagnostic event code of the kind ("profile_io_failed", ...).
  std::string_view event_code() const;
  // Kind and detail, for logs and test output; never shown to the person.
  std::string message() const;

  friend bool operator==(const WorkspaceProfileError&, const WorkspaceProfileError&) = default;

 private:
  explicit WorkspaceProfileError(WorkspaceProfileErrc kind) : m_kind(kind) {}

  WorkspaceProfileErrc m_kind;
  int m_error_number = 0;
  std::string m_detail;
  std::optional<storage::StorageError> m_storage;
  std::optional<storage::SqliteFailure> m_sqlite;
};

// The kind's name as declared ("UnsafeFilesystem").
std::string_view workspace_profile_errc_name(WorkspaceProfileErrc kind);
// The kind's fixed event code.
std::string_view workspace_profile_event_code(WorkspaceProfileErrc kind);

template <class T>
using WorkspaceProfileResult = std::expected<T, WorkspaceProfileError>;

}  // namespace orvo::desktop::workspace_profiles
