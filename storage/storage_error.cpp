/*
 * Builds storage errors and turns them into a failure kind, a readable message or a debug text.
 * Each factory pairs a code with the payload type that belongs to it, and the readers rely on that
 * pairing when they take the payload out of the variant. Several codes share a plain string
 * payload, so there the code alone tells what the string means. message() chooses its wording by
 * code, while debug_string() chooses its layout by payload type.
 */
#include "storage/storage_error.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>

namespace orvo::storage {
namespace {

// Looked up by the numeric value of the code, so the order here must follow the enumerators of
// StorageErrc. A name put in the wrong place still compiles and mislabels errors; a missing one
// leaves an empty name at the end.
constexpr std::array<std::string_view, kStorageErrcCount> kNames{
    "Sqlite",
    "Serialization",
    "UnsupportedSchema",
    "NotFound",
    "AlreadyExists",
    "ChangeIdCollision",
    "RevisionConflict",
    "NotLatestChange",
    "NothingToUndo",
    "InvalidTaskState",
    "ProposalTaskMismatch",
    "TaskContextTooLarge",
    "TaskMessageTooLarge",
    "InvalidData",
    "Domain",
};

// Used for debug texts; characters inside the text are left as they are.
std::string quoted(const std::string& text) { return fmt::format("\"{}\"", text); }

}  // namespace

// at() throws std::out_of_range for a value outside the table instead of reading past its end.
std::string_view storage_errc_name(StorageErrc code) { return kNames.at(static_cast<std::size_t>(code)); }

// Wraps an error of the core layer whole, so message() and debug_string() can pass on its own
// wording.
StorageError::StorageError(core::DomainError lower)
    : m_code(StorageErrc::Domain), m_payload(std::move(lower)) {}

// The code and payload type set here must match what message() reads: std::get throws
// std::bad_variant_access when the variant holds another type.
StorageError StorageError::sqlite(SqliteFailure failure) { return {StorageErrc::Sqlite, std::move(failure)}; }
StorageError StorageError::serialization(std::string json_error_text) {
  return {StorageErrc::Serialization, std::move(json_error_text)};
}
// Both numbers have the same type, so swapping them would compile and reverse the message: the
// version found in the database comes first.
StorageError StorageError::unsupported_schema(std::uint32_t found, std::uint32_t supported) {
  return {StorageErrc::UnsupportedSchema, UnsupportedSchemaFields{found, supported}};
}
StorageError StorageError::not_found(std::string entity, std::string id) {
  return {StorageErrc::NotFound, EntityFields{std::move(entity), std::move(id)}};
}
StorageError StorageError::already_exists(std::string entity, std::string id) {
  return {StorageErrc::AlreadyExists, EntityFields{std::move(entity), std::move(id)}};
}
StorageError StorageError::change_id_collision(std::string change_id) {
  return {StorageErrc::ChangeIdCollision, std::move(change_id)};
}
// Expected comes before actual. Both are 64-bit integers, so the compiler cannot notice a swap.
StorageError StorageError::revision_conflict(std::string document_id, std::int64_t expected,
                                             std::int64_t actual) {
  return {StorageErrc::RevisionConflict,
          StorageRevisionConflictFields{std::move(document_id), expected, actual}};
}
// The change asked for comes first, then the one that can be undone now; message() depends on this
// order.
StorageError StorageError::not_latest_change(std::string change_id, std::string latest_change_id) {
  return {StorageErrc::NotLatestChange,
          NotLatestChangeFields{std::move(change_id), std::move(latest_change_id)}};
}
StorageError StorageError::nothing_to_undo(std::string document_id) {
  return {StorageErrc::NothingToUndo, std::move(document_id)};
}
StorageError StorageError::invalid_task_state(std::string task_id, std::string operation,
                                              std::string status) {
  return {StorageErrc::InvalidTaskState,
          InvalidTaskStateFields{std::move(task_id), std::move(operation), std::move(status)}};
}
StorageError StorageError::proposal_task_mismatch(std::string task_id, std::string proposal_id) {
  return {StorageErrc::ProposalTaskMismatch,
          ProposalTaskMismatchFields{std::move(task_id), std::move(proposal_id)}};
}
StorageError StorageError::task_context_too_large(std::string context) {
  return {StorageErrc::TaskContextTooLarge, std::move(context)};
}
// The code says everything here, so the payload is the empty std::monostate.
StorageError StorageError::task_message_too_large() {
  return {StorageErrc::TaskMessageTooLarge, std::monostate{}};
}
StorageError StorageError::invalid_data(std::string text) {
  return {StorageErrc::InvalidData, std::move(text)};
}

// The low byte of an extended SQLite code is its primary code, so masking makes both forms
// classify alike. SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY, which gives Busy.
StorageFailureKind classify_sqlite_code(int code) {
  switch (code & 0xff) {
    case 0: return StorageFailureKind::None;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH: return StorageFailureKind::Permission;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL: return StorageFailureKind::Busy;
    // Running out of memory and exceeding a size limit count as one kind; a full disk is kept
    // apart as Full.
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG: return StorageFailureKind::ResourceLimit;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return StorageFailureKind::Io;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return StorageFailureKind::Corrupt;
    case SQLITE_FULL: return StorageFailureKind::Full;
    case SQLITE_SCHEMA: return StorageFailureKind::SchemaChanged;
    case SQLITE_CONSTRAINT: return StorageFailureKind::Constraint;
    // SQLITE_MISUSE and SQLITE_MISMATCH, the codes Statement uses for its own refusals, end here.
    default: return StorageFailureKind::Other;
  }
}

// None covers two cases: an error that carries no SQLite failure, and a failure whose code is 0.
StorageFailureKind StorageError::failure_kind() const {
  const SqliteFailure* failure = sqlite_failure();
  return failure != nullptr ? classify_sqlite_code(failure->code) : StorageFailureKind::None;
}

// Gives the underlying text without the prefix message() adds. Kinds other than Sqlite and
// Serialization give an empty string, Domain included.
std::string StorageError::source_text() const {
  if (const auto* failure = sqlite_failure()) return failure->message;
  // The code is tested rather than the payload type, because other codes, such as NotFound's
  // neighbour ChangeIdCollision, also hold a plain string.
  if (m_code == StorageErrc::Serialization) return std::get<std::string>(m_payload);
  return {};
}

std::string StorageError::message() const {
  // Called only in the cases whose payload is a string. Keeping it a lambda delays std::get until
  // then; run up front, it would throw for the other payloads.
  const auto text = [&]() -> const std::string& { return std::get<std::string>(m_payload); };
  switch (m_code) {
    case StorageErrc::Sqlite: return fmt::format("SQLite error: {}", sqlite_failure()->message);
    case StorageErrc::Serialization:
      return fmt::format("failed to encode or decode persisted data: {}", text());
    case StorageErrc::UnsupportedSchema: {
      const auto& f = std::get<UnsupportedSchemaFields>(m_payload);
      // With found 7 and supported 5: "database schema version 7 is newer than supported version
      // 5".
      return fmt::format("database schema version {} is newer than supported version {}", f.found,
                         f.supported);
    }
    case StorageErrc::NotFound: {
      const auto& f = std::get<EntityFields>(m_payload);
      // The entity is printed as given, so it should be a noun that can open the sentence: "task
      // t1 was not found".
      return fmt::format("{} {} was not found", f.entity, f.id);
    }
    case StorageErrc::AlreadyExists: {
      const auto& f = std::get<EntityFields>(m_payload);
      return fmt::format("{} {} already exists", f.entity, f.id);
    }
    case StorageErrc::ChangeIdCollision:
      return fmt::format("change ID {} was already used with a different payload", text());
    case StorageErrc::RevisionConflict: {
      // The text names the actual revision first although the fields declare it last.
      const auto& f = std::get<StorageRevisionConflictFields>(m_payload);
      return fmt::format("document {} is at revision {}, expected {}", f.document_id, f.actual, f.expected);
    }
    case StorageErrc::NotLatestChange: {
      const auto& f = std::get<NotLatestChangeFields>(m_payload);
      return fmt::format("change {} cannot be undone because latest undoable change is {}", f.change_id,
                         f.latest_change_id);
    }
    case StorageErrc::NothingToUndo: return fmt::format("document {} has no change to undo", text());
    case StorageErrc::InvalidTaskState: {
      const auto& f = std::get<InvalidTaskStateFields>(m_payload);
      // The operation fills the place after "cannot", so it must be a bare verb: "resume" gives
      // "task t1 cannot resume while it is done".
      return fmt::format("task {} cannot {} while it is {}", f.task_id, f.operation, f.status);
    }
    case StorageErrc::ProposalTaskMismatch: {
      const auto& f = std::get<ProposalTaskMismatchFields>(m_payload);
      // The proposal is named first here, although the factory takes the task first.
      return fmt::format("proposal {} does not belong to task {}", f.proposal_id, f.task_id);
    }
    case StorageErrc::TaskContextTooLarge:
      return fmt::format("{} task context exceeds the bounded local execution limit", text());
    case StorageErrc::TaskMessageTooLarge:
      return "task message or message history exceeds the bounded local persistence limit";
    case StorageErrc::InvalidData: return fmt::format("invalid local content: {}", text());
    case StorageErrc::Domain: return domain_error()->message();
  }
  // Reached only by a value that matches no case. The switch has no default, so compilers that
  // check enum switches can point out a newly added code.
  return {};
}

// Works from the payload type, so a new code that reuses an existing payload needs only its entry
// in kNames. Doubled braces in the formats print as single ones: NotFound { entity: "task", id:
// "t1" }.
std::string StorageError::debug_string() const {
  const std::string_view name = storage_errc_name(m_code);
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return std::string(name);
        } else if constexpr (std::is_same_v<P, std::string>) {
          return fmt::format("{}({})", name, quoted(p));
        } else if constexpr (std::is_same_v<P, SqliteFailure>) {
          // Shows both codes, since the extended one holds detail that the classification masks
          // away: code 5 with extended_code 517, for instance.
          return fmt::format("{}(SqliteFailure {{ code: {}, extended_code: {}, message: {} }})", name, p.code,
                             p.extended_code, quoted(p.message));
        } else if constexpr (std::is_same_v<P, UnsupportedSchemaFields>) {
          return fmt::format("{} {{ found: {}, supported: {} }}", name, p.found, p.supported);
        } else if constexpr (std::is_same_v<P, EntityFields>) {
          return fmt::format("{} {{ entity: {}, id: {} }}", name, quoted(p.entity), quoted(p.id));
        } else if constexpr (std::is_same_v<P, StorageRevisionConflictFields>) {
          return fmt::format("{} {{ document_id: {}, expected: {}, actual: {} }}", name,
                             quoted(p.document_id), p.expected, p.actual);
        } else if constexpr (std::is_same_v<P, NotLatestChangeFields>) {
          return fmt::format("{} {{ change_id: {}, latest_change_id: {} }}", name, quoted(p.change_id),
                             quoted(p.latest_change_id));
        } else if constexpr (std::is_same_v<P, InvalidTaskStateFields>) {
          return fmt::format("{} {{ task_id: {}, operation: {}, status: {} }}", name, quoted(p.task_id),
                             quoted(p.operation), quoted(p.status));
        } else if constexpr (std::is_same_v<P, ProposalTaskMismatchFields>) {
          return fmt::format("{} {{ task_id: {}, proposal_id: {} }}", name, quoted(p.task_id),
                             quoted(p.proposal_id));
        } else {
          // Stops the build when a payload type is added to the variant without a branch above,
          // instead of treating it as a domain error.
          static_assert(std::is_same_v<P, core::DomainError>);
          return fmt::format("{}({})", name, p.debug_string());
        }
      },
      m_payload);
}

}  // namespace orvo::storage
