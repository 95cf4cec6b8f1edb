#include "storage/repository/document_rules.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <variant>

#include "core/json/json_reader.h"
#include "core/text/utf8.h"
#include "storage/repository/persisted_json.h"

namespace orvo::storage {
namespace {

using core::model::DocumentStatus;
using core::patch::ChangeActor;

StorageResult<bool> read_is_inbox(Database& db, std::string_view document_id) {
  Statement query = TRY(db.prepare("SELECT is_inbox FROM documents WHERE id = ?1"));
  TRY(query.bind_all(document_id));
  const bool found = TRY(query.step());
  if (!found) return std::unexpected(StorageError::not_found("document", std::string(document_id)));
  const std::int64_t value = TRY(query.column_int64(0));
  if (value != 0 && value != 1) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("document {} has invalid Inbox state {}", document_id, value)));
  }
  return value == 1;
}

// Rows: current status; columns: new status. Leaving Deleted for Archived is
// only the reversal of an archived document's deletion.
bool transition_admitted(DocumentStatus from, DocumentStatus to, ChangeActor actor) {
  if (from == DocumentStatus::Deleted && to == DocumentStatus::Archived) return actor == ChangeActor::Undo;
  return true;
}

StorageResult<void> validate_parent_chain(Database& db, const core::model::Document& document,
                                          const std::string& requested_parent) {
  std::set<std::string> visited;
  std::string current = requested_parent;
  for (;;) {
    if (core::text::is_blank(current))
      return std::unexpected(StorageError::invalid_data("parent document ID cannot be empty"));
    if (visited.contains(current)) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("parent chain for document {} already contains a cycle", document.id)));
    }
    if (current == document.id) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("moving document {} would create a hierarchy cycle", document.id)));
    }
    visited.insert(current);

    Statement query =
        TRY(db.prepare("SELECT workspace_id, parent_document_id, status_json FROM documents WHERE id = ?1"));
    TRY(query.bind_all(current));
    const bool found = TRY(query.step());
    if (!found) return std::unexpected(StorageError::not_found("parent document", current));
    const std::string workspace = TRY(query.column_text(0));
    const std::optional<std::string> parent = TRY(query.column_optional_text(1));
    const std::string status_json = TRY(query.column_text(2));
    if (workspace != document.workspace_id) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("parent document {} does not belong to workspace {}", current, document.workspace_id)));
    }
    const DocumentStatus status = TRY(from_json_result(core::model::parse_document_status(status_json)));
    if (status != DocumentStatus::Active) {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("parent document {} is not active", current)));
    }
    if (!parent) return {};
    current = *parent;
  }
}

}  // namespace

StorageResult<void> validate_document_operations(Database& db, const core::model::Document& document,
                                                 const core::patch::ChangeSet& change_set) {
  const bool is_inbox = TRY(read_is_inbox(db, document.id));
  DocumentStatus working = document.status;
  for (const core::patch::PatchOperation& operation : change_set.operations) {
    const auto* status_change = std::get_if<core::patch::SetDocumentStatus>(&operation);
    if (working != DocumentStatus::Active && status_change == nullptr) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("inactive document {} can only change lifecycle status", document.id)));
    }
    if (status_change != nullptr) {
      // A stale expectation is left for the patch engine to refuse.
      if (status_change->expected_status != working) continue;
      if (!transition_admitted(working, status_change->status, change_set.actor)) {
        return std::unexpected(StorageError::invalid_data(
            fmt::format("document {} cannot transition from {} to {}", document.id,
                        core::model::document_status_name(working),
                        core::model::document_status_name(status_change->status))));
      }
      working = status_change->status;
      continue;
    }
    const auto* move = std::get_if<core::patch::MoveDocument>(&operation);
    if (move == nullptr) continue;
    if (is_inbox) return std::unexpected(StorageError::invalid_data("the bootstrap Inbox cannot be moved"));
    if (move->parent_document_id) TRY(validate_parent_chain(db, document, *move->parent_document_id));
  }
  return {};
}

}  // namespace orvo::storage
