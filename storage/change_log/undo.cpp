/*
 * Builds a new change set from the inverse operations stored with a document's latest undoable
 * change and sends it through apply_change_in_transaction like an ordinary change. The checks, the
 * reads and the final write share the caller's transaction, so the change found to be latest is
 * still the latest when its inverse is applied.
 */
#include "storage/change_log/undo.h"

#include "core/id/new_id.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/persisted_json.h"

namespace orvo::storage {

StorageResult<ApplyOutcome> undo_change_in_transaction(Database& db, std::string_view document_id,
                                                       std::string_view change_id, std::string_view device_id,
                                                       const ChangeClock& clock) {
  const std::optional<std::string> latest = TRY(latest_undoable_change_id(db, document_id));
  if (!latest) return std::unexpected(StorageError::nothing_to_undo(std::string(document_id)));
  // With changes A and then B both undoable, a request for A fails here and the error names A and
  // B; B has to be undone first.
  if (*latest != change_id)
    return std::unexpected(StorageError::not_latest_change(std::string(change_id), *latest));

  Statement query =
      TRY(db.prepare("SELECT payload_json, inverse_operations_json FROM changesets WHERE change_id = ?1 AND "
                     "document_id = ?2"));
  TRY(query.bind_all(change_id, document_id));
  const bool found = TRY(query.step());
  if (!found) return std::unexpected(StorageError::not_found("change", std::string(change_id)));
  const std::string payload = TRY(query.column_text(0));
  const std::string inverse_text = TRY(query.column_text(1));
  // Parsed only for its task id, yet a payload that does not parse ends the undo before anything
  // is written.
  const core::patch::ChangeSet undone = TRY(from_json_result(core::patch::parse_change_set(payload)));
  core::patch::PatchOperations inverse =
      TRY(from_json_result(core::patch::parse_patch_operations(inverse_text)));

  const std::optional<core::model::Document> document = TRY(load_existing_document(db, document_id));

  core::patch::ChangeSet undo;
  undo.id = core::new_id();
  undo.workspace_id = document->workspace_id;
  undo.document_id = document->id;
  undo.device_id = std::string(device_id);
  undo.actor = core::patch::ChangeActor::Undo;
  // The revision the document has now, read in this same transaction, and not the base the undone
  // change was made on.
  undo.base_revision = document->revision;
  undo.operations = std::move(inverse);
  undo.task_id = undone.task_id;
  undo.undoes_change_id = std::string(change_id);
  undo.created_at = clock();
  return apply_change_in_transaction(db, undo, clock);
}

}  // namespace orvo::storage
