// Retirement of the previous Quick Capture target.
//
// Invariant kept here: the previous Inbox is deleted only in the state of a
// fresh installation (it is the only document, empty and untouched, and the
// store holds no change, task, source file, staged item or receipt).

#include "storage/sync/sync_capture_target.h"

#include <string>

#include "core/text/utf8.h"
#include "storage/repository/document_rows.h"

namespace orvo::storage {
namespace {

// Each query passed here is a COUNT(*), which yields exactly one row even on an empty table, so
// the answer of step needs no test before column 0 is read. An empty bound binds nothing, which
// suits the queries without a parameter.
StorageResult<std::int64_t> count_of(Database& db, std::string_view sql, std::string_view bound = {}) {
  Statement query = TRY(db.prepare(sql));
  if (!bound.empty()) TRY(query.bind_all(bound));
  TRY(query.step());
  return query.column_int64(0);
}

// Stops at the first count that rules a fresh store out. The document count must be exactly 1, the
// Inbox itself, so one further document already answers false and the Inbox is then demoted, not
// deleted.
StorageResult<bool> store_holds_only(Database& db, std::string_view inbox_id) {
  if (TRY(count_of(db, "SELECT COUNT(*) FROM documents")) != 1) return false;
  for (std::string_view table : {"SELECT COUNT(*) FROM changesets", "SELECT COUNT(*) FROM tasks",
                                 "SELECT COUNT(*) FROM source_files"}) {
    if (TRY(count_of(db, table)) != 0) return false;
  }
  if (TRY(count_of(db, "SELECT COUNT(*) FROM sync_outbox WHERE object_id=?1", inbox_id)) != 0) return false;
  return TRY(count_of(db, "SELECT COUNT(*) FROM sync_receipts")) == 0;
}

}  // namespace

bool is_untouched_empty_document(const core::model::Document& document) {
  if (document.blocks.size() != 1 || document.revision != 0 || document.parent_document_id ||
      document.notebook_id) {
    return false;
  }
  const core::model::Block& block = document.blocks.front();
  // A paragraph holding only spaces still counts as empty, but a blank one at version 2 does not.
  return block.kind == core::model::BlockKind::Paragraph && block.version == 1 &&
         core::text::trim_unicode_whitespace(block.content).empty() && block.properties.empty() &&
         !block.original_markdown;
}

StorageResult<void> retire_previous_capture_target(Database& db, std::string_view workspace_id,
                                                   std::string_view pulled_document_id) {
  Statement find = TRY(db.prepare("SELECT id FROM documents WHERE workspace_id=?1 AND is_inbox=1 LIMIT 1"));
  TRY(find.bind_all(workspace_id));
  if (!TRY(find.step())) return {};
  const std::string previous = TRY(find.column_text(0));
  // The pulled document is already the Inbox here, so retiring it would take the flag from, or
  // delete, the very target being installed.
  if (previous == pulled_document_id) return {};
  const bool only = TRY(store_holds_only(db, previous));
  Statement status =
      TRY(db.prepare("SELECT sync_status FROM documents WHERE id=?1 AND workspace_id=?2 AND is_inbox=1"));
  TRY(status.bind_all(previous, workspace_id));
  // The column is read only when step found a row, since && stops at the first false.
  const bool local = TRY(status.step()) && TRY(status.column_text(0)) == "local";
  const std::optional<core::model::Document> inbox = TRY(load_document(db, previous));
  if (!inbox) return std::unexpected(StorageError::not_found("Quick Capture target", previous));
  // Each condition must hold before content is deleted; a single false one chooses the UPDATE
  // below, which only clears the flag and keeps the row.
  const bool fresh = only && local && inbox->revision == 0 &&
                     inbox->status == core::model::DocumentStatus::Active && !inbox->is_favorite &&
                     is_untouched_empty_document(*inbox);
  Statement retire =
      TRY(db.prepare(fresh ? "DELETE FROM documents WHERE id=?1 AND workspace_id=?2 AND is_inbox=1"
                           : "UPDATE documents SET is_inbox=0 WHERE id=?1 AND workspace_id=?2 AND "
                             "is_inbox=1"));
  TRY(retire.bind_all(previous, workspace_id));
  TRY(retire.run());
  // Both statements repeat the workspace and is_inbox=1, so a count other than 1 means the Inbox
  // was not retired, and the error lets the caller's transaction undo the rest.
  if (db.last_changes() != 1) {
    return std::unexpected(StorageError::invalid_data("previous Quick Capture target could not be retired"));
  }
  return {};
}

}  // namespace orvo::storage
