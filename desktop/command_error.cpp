/*
 * Builds the error value that commands answer with, maps store and domain failures to fixed codes
 * and texts, and writes the result as JSON. Both converting constructors lead to
 * CommandError::from, which chooses between a plain error and one with a diagnostic. For the
 * latter it names the event through storage_event_code and records it at once, so the moment of
 * conversion is also the moment of logging.
 */
#include "desktop/command_error.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "desktop/storage_error_texts.h"
#include "storage/storage_error.h"

namespace orvo::desktop {
// The code is kept as a view and the message is copied, so only the code has to outlive the error.
CommandError CommandError::make(std::string_view code, std::string_view message) {
  return CommandError(code, std::string(message), std::nullopt);
}

CommandError CommandError::diagnosed_with_context(std::string_view code, std::string_view message,
                                                  std::string_view category, std::string_view event_code,
                                                  DiagnosticFacts facts) {
  // Has to be set before `facts` is moved into the report below.
  facts.user_facing_code = std::string(code);
  std::string id = record_diagnostic(DiagnosticReport{
      .category = category,
      .event_code = event_code,
      .source = kSourceNativeCommand,
      .severity = kSeverityError,
      .facts = std::move(facts),
  });
  // Built before `id` is moved into the error. With the identifier "d1" the message ends in
  // "（诊断编号：d1）" and diagnostic_id() answers "d1".
  std::string text = std::string(message) + "（诊断编号：" + id + "）";
  return CommandError(code, std::move(text), std::move(id));
}

CommandError CommandError::with_message_suffix(std::string_view tail) const {
  // Goes through the private constructor, so the existing identifier is carried over and no second
  // diagnostic is recorded.
  return CommandError(m_code, m_message + std::string(tail), m_diagnostic_id);
}

// Converting the same StorageError twice records two diagnostics if its code is one that `from`
// diagnoses.
CommandError::CommandError(const storage::StorageError& error) : CommandError(from(error)) {}

// Wrapping it first lets the Domain case of `from` choose the text, so a title that is too long
// keeps its own code on this path too.
CommandError::CommandError(const core::DomainError& error)
    : CommandError(from(storage::StorageError(error))) {}

CommandError CommandError::from(const storage::StorageError& error) {
  using storage::StorageErrc;
  namespace t = storage_texts;
  // Passes empty facts; the event code is the only detail taken from the store's error.
  auto diagnosed = [&error](std::string_view code, std::string_view message) {
    return diagnosed_with_context(code, message, t::kCategory, storage_event_code(error), DiagnosticFacts{});
  };
  // There is no default label, so a compiler can warn when a new StorageErrc value is not handled
  // here.
  switch (error.code()) {
    case StorageErrc::Sqlite:
    case StorageErrc::Serialization:
      // SQLite and serialisation failures look the same to the user; the event code in the
      // diagnostic tells them apart.
      return diagnosed(t::kLocalStorageErrorCode, t::kLocalStorageErrorMessage);
    case StorageErrc::UnsupportedSchema:
      return diagnosed(t::kUnsupportedSchemaCode, t::kUnsupportedSchemaMessage);
    case StorageErrc::NotFound: return make(t::kNotFoundCode, t::kNotFoundMessage);
    // Shows the same code and text as a SQLite failure, but without a diagnostic.
    case StorageErrc::AlreadyExists: return make(t::kLocalStorageErrorCode, t::kLocalStorageErrorMessage);
    case StorageErrc::ChangeIdCollision: return make(t::kChangeIdCollisionCode, t::kChangeIdCollisionMessage);
    case StorageErrc::RevisionConflict: return make(t::kRevisionConflictCode, t::kRevisionConflictMessage);
    case StorageErrc::NotLatestChange: return make(t::kNotLatestChangeCode, t::kNotLatestChangeMessage);
    case StorageErrc::NothingToUndo: return make(t::kNothingToUndoCode, t::kNothingToUndoMessage);
    case StorageErrc::InvalidTaskState: return make(t::kInvalidTaskStateCode, t::kInvalidTaskStateMessage);
    case StorageErrc::ProposalTaskMismatch:
      return make(t::kProposalTaskMismatchCode, t::kProposalTaskMismatchMessage);
    case StorageErrc::TaskContextTooLarge: {
      // get_if gives null when the payload holds something else, so a missing or different context
      // falls back to the document text.
      const auto* context = std::get_if<std::string>(&error.payload());
      if (context != nullptr && *context == t::kWorkspaceContext) {
        return make(t::kWorkspaceContextTooLargeCode, t::kWorkspaceContextTooLargeMessage);
      }
      return make(t::kDocumentContextTooLargeCode, t::kDocumentContextTooLargeMessage);
    }
    case StorageErrc::TaskMessageTooLarge:
      return make(t::kTaskMessageTooLargeCode, t::kTaskMessageTooLargeMessage);
    case StorageErrc::InvalidData: return make(t::kInvalidChangeCode, t::kInvalidChangeMessage);
    case StorageErrc::Domain: {
      // Only a title that is too long has a text of its own; other domain errors, or a payload
      // without one, are shown as an invalid change.
      const auto* domain = std::get_if<core::DomainError>(&error.payload());
      if (domain != nullptr && domain->code() == core::DomainErrc::DocumentTitleTooLong) {
        return make(t::kDocumentTitleTooLongCode, t::kDocumentTitleTooLongMessage);
      }
      return make(t::kInvalidChangeCode, t::kInvalidChangeMessage);
    }
  }
  // Reached only by a code that matches no case above; it is treated as a local storage failure,
  // with a diagnostic.
  return diagnosed(t::kLocalStorageErrorCode, t::kLocalStorageErrorMessage);
}

// Names every code, although `from` asks only for those it diagnoses.
std::string_view storage_event_code(const storage::StorageError& error) {
  using storage::StorageErrc;
  switch (error.code()) {
    case StorageErrc::Sqlite:
      switch (error.failure_kind()) {
        case storage::StorageFailureKind::None: return "sqlite_api_failure";
        case storage::StorageFailureKind::Permission: return "sqlite_permission_denied";
        case storage::StorageFailureKind::Busy: return "sqlite_locking_failure";
        case storage::StorageFailureKind::ResourceLimit: return "sqlite_resource_limit";
        case storage::StorageFailureKind::Io: return "sqlite_io_failure";
        case storage::StorageFailureKind::Corrupt: return "sqlite_database_corrupt";
        case storage::StorageFailureKind::Full: return "sqlite_disk_full";
        case storage::StorageFailureKind::SchemaChanged: return "sqlite_schema_changed";
        case storage::StorageFailureKind::Constraint: return "sqlite_constraint_violation";
        case storage::StorageFailureKind::Other: return "sqlite_failure";
      }
      // Keeps a failure kind outside the listed ones from falling through into the serialisation
      // case.
      return "sqlite_failure";
    case StorageErrc::Serialization: return "serialization_failure";
    case StorageErrc::UnsupportedSchema: return "unsupported_schema";
    case StorageErrc::NotFound: return "entity_not_found";
    case StorageErrc::AlreadyExists: return "entity_already_exists";
    case StorageErrc::ChangeIdCollision: return "change_id_collision";
    case StorageErrc::RevisionConflict: return "revision_conflict";
    case StorageErrc::NotLatestChange: return "not_latest_change";
    case StorageErrc::NothingToUndo: return "nothing_to_undo";
    case StorageErrc::InvalidTaskState: return "invalid_task_state";
    case StorageErrc::ProposalTaskMismatch: return "proposal_task_mismatch";
    case StorageErrc::TaskContextTooLarge: return "task_context_too_large";
    case StorageErrc::TaskMessageTooLarge: return "task_message_too_large";
    case StorageErrc::InvalidData: return "invalid_persisted_data";
    case StorageErrc::Domain: return "domain_validation_failure";
  }
  return "sqlite_failure";
}

// Writes compact JSON on one line. With the `replace` handler, bytes that are not UTF-8 become the
// replacement character; the library's default handler would throw, and the error would not reach
// the front-end.
std::string CommandError::to_json() const {
  nlohmann::json object = nlohmann::json::object();
  object["code"] = std::string(m_code);
  object["message"] = m_message;
  if (m_diagnostic_id) object["diagnosticId"] = *m_diagnostic_id;
  // A message may quote a caller's text (a file name) that is not UTF-8.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvo::desktop
