#pragma once
// StorageError: the one error type of the local store. It wraps the SQLite
// layer's failures and the JSON reader's, names the store's own refusals with
// the identifiers a caller needs, and carries a core DomainError unchanged.
// Values are plain data; copy them freely between threads.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/domain_error.h"
#include "core/result.h"

namespace orvo::storage {

// Declaration order is part of the contract (debug output, tables in tests).
enum class StorageErrc : std::uint8_t {
  Sqlite,
  Serialization,
  UnsupportedSchema,
  NotFound,
  AlreadyExists,
  ChangeIdCollision,
  RevisionConflict,
  NotLatestChange,
  NothingToUndo,
  InvalidTaskState,
  ProposalTaskMismatch,
  TaskContextTooLarge,
  TaskMessageTooLarge,
  InvalidData,
  Domain,
};

inline constexpr int kStorageErrcCount = 15;

// A failure reported by SQLite: its primary and extended result codes and its
// own message (for a trigger's RAISE, the trigger's text).
struct SqliteFailure {
  int code = 0;  // primary result code (extended & 0xff)
  int extended_code = 0;
  std::string message;
  friend bool operator==(const SqliteFailure&, const SqliteFailure&) = default;
};

// What kind of SQLite failure an error is, so that callers never need SQLite's
// result codes. Read with StorageError::failure_kind(); the primary and
// extended codes stay available through sqlite_failure().
enum class StorageFailureKind : std::uint8_t {
  None,           // not a SQLite failure (another variant), or one without a code
  Permission,     // PERM, READONLY, AUTH
  Busy,           // BUSY, LOCKED, PROTOCOL: another connection holds a lock
  ResourceLimit,  // NOMEM, TOOBIG
  Io,             // IOERR, CANTOPEN
  Corrupt,        // CORRUPT, NOTADB
  Full,           // FULL: the disk or the database size limit
  SchemaChanged,  // SCHEMA
  Constraint,     // CONSTRAINT
  Other,          // any other SQLite code (misuse, mismatch, ...)
};

// The kind of a SQLite primary or extended result code.
StorageFailureKind classify_sqlite_code(int code);

struct UnsupportedSchemaFields {
  std::uint32_t found = 0;
  std::uint32_t supported = 0;
  friend bool operator==(const UnsupportedSchemaFields&, const UnsupportedSchemaFields&) = default;
};

// NotFound and AlreadyExists: `entity` is a short lower-case noun ("document").
struct EntityFields {
  std::string entity;
  std::string id;
  friend bool operator==(const EntityFields&, const EntityFields&) = default;
};

struct StorageRevisionConflictFields {
  std::string document_id;
  std::int64_t expected = 0;
  std::int64_t actual = 0;
  friend bool operator==(const StorageRevisionConflictFields&,
                         const StorageRevisionConflictFields&) = default;
};

struct NotLatestChangeFields {
  std::string change_id;
  std::string latest_change_id;
  friend bool operator==(const NotLatestChangeFields&, const NotLatestChangeFields&) = default;
};

struct InvalidTaskStateFields {
  std::string task_id;
  std::string operation;  // a verb phrase that follows "cannot"
  std::string status;
  friend bool operator==(const InvalidTaskStateFields&, const InvalidTaskStateFields&) = default;
};

struct ProposalTaskMismatchFields {
  std::string task_id;
  std::string proposal_id;
  friend bool operator==(const ProposalTaskMismatchFields&, const ProposalTaskMismatchFields&) = default;
};

class StorageError {
 public:
  using Payload = std::variant<std::monostate, std::string, SqliteFailure, UnsupportedSchemaFields,
                               EntityFields, StorageRevisionConflictFields, NotLatestChangeFields,
                               InvalidTaskStateFields, ProposalTaskMismatchFields, core::DomainError>;

  // The one lift from the core model: the domain error is carried unchanged.
  StorageError(core::DomainError lower);  // NOLINT(google-explicit-constructor)

  [[nodiscard]] static StorageError sqlite(SqliteFailure failure);
  [[nodiscard]] static StorageError serialization(std::string json_error_text);
  [[nodiscard]] static StorageError unsupported_schema(std::uint32_t found, std::uint32_t supported);
  [[nodiscard]] static StorageError not_found(std::string entity, std::string id);
  [[nodiscard]] static StorageError already_exists(std::string entity, std::string id);
  [[nodiscard]] static StorageError change_id_collision(std::string change_id);
  [[nodiscard]] static StorageError revision_conflict(std::string document_id, std::int64_t expected,
                                                      std::int64_t actual);
  [[nodiscard]] static StorageError not_latest_change(std::string change_id, std::string latest_change_id);
  [[nodiscard]] static StorageError nothing_to_undo(std::string document_id);
  [[nodiscard]] static StorageError invalid_task_state(std::string task_id, std::string operation,
                                                       std::string status);
  [[nodiscard]] static StorageError proposal_task_mismatch(std::string task_id, std::string proposal_id);
  [[nodiscard]] static StorageError task_context_too_large(std::string context);
  [[nodiscard]] static StorageError task_message_too_large();
  // `text` is a short English lower-case phrase without a final full stop.
  [[nodiscard]] static StorageError invalid_data(std::string text);

  StorageErrc code() const { return m_code; }
  const Payload& payload() const { return m_payload; }

  // The wrapped SQLite failure (Sqlite only), else null.
  const SqliteFailure* sqlite_failure() const { return std::get_if<SqliteFailure>(&m_payload); }
  // The kind of the wrapped SQLite failure; None for every other variant.
  StorageFailureKind failure_kind() const;
  // The wrapped domain error (Domain only), else null.
  const core::DomainError* domain_error() const { return std::get_if<core::DomainError>(&m_payload); }
  // The text of the error that caused this one: SQLite's or the JSON reader's
  // message for Sqlite and Serialization; empty for every other variant.
  std::string source_text() const;

  // The display text; fields are never truncated or escaped.
  std::string message() const;
  // Variant name and fields in declaration order, for diagnostics.
  std::string debug_string() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageError(StorageErrc code, Payload payload) : m_code(code), m_payload(std::move(payload)) {}
  StorageErrc m_code;
  Payload m_payload;
};

// The variant's name as declared ("UnsupportedSchema").
std::string_view storage_errc_name(StorageErrc code);

template <class T>
using StorageResult = std::expected<T, StorageError>;

}  // namespace orvo::storage
