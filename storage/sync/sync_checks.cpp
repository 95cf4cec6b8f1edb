/*
 * Checks a notebook mutation's form without touching the database, and asks the store whether
 * local notebook work is still waiting under the 'local' status. Validation tests the schema
 * version and the envelope ids first, then branches on the kind of operation: a move is checked as
 * a list of document ids, any other kind through the notebook record it carries. The first failing
 * rule ends the check. The two questions search the JSON payloads in notebook_mutations and only
 * read.
 */
#include "storage/sync/sync_checks.h"

#include <algorithm>
#include <string>
#include <variant>

#include "core/text/utf8.h"

namespace orvo::storage {
namespace {

constexpr std::size_t kMaxMovedDocuments = 1000;
constexpr std::size_t kMaxNotebookNameLength = 200;

StorageError invalid(std::string_view text) { return StorageError::invalid_data(std::string(text)); }

StorageResult<void> require_id(std::string_view entity, std::string_view id) {
  if (core::text::is_blank(id)) return std::unexpected(invalid(std::string(entity) + " ID cannot be empty"));
  return {};
}

StorageResult<void> validate_move(const DocumentsMoved& move) {
  if (move.document_ids.empty() || move.document_ids.size() > kMaxMovedDocuments) {
    return std::unexpected(invalid("notebook move document count is invalid"));
  }
  for (auto it = move.document_ids.begin(); it != move.document_ids.end(); ++it) {
    TRY(require_id("document", *it));
    // Searches only the ids before the current one, so a first occurrence passes and a repeat is
    // caught: for a, b, a the third id is found at position 0. The scan is quadratic, but the
    // limit of 1000 checked above bounds it.
    if (std::find(move.document_ids.begin(), it, *it) != it) {
      return std::unexpected(invalid("notebook mutation repeats a document ID"));
    }
  }
  if (move.notebook_id) TRY(require_id("notebook", *move.notebook_id));
  return {};
}

StorageResult<void> validate_notebook_record(const core::model::Notebook& notebook,
                                             std::string_view workspace_id, bool deleted) {
  TRY(require_id("notebook", notebook.id));
  // The length is counted in code points, not bytes, so a name of 200 Chinese characters passes
  // although it takes 600 bytes in UTF-8.
  const bool metadata_ok = notebook.workspace_id == workspace_id && !core::text::is_blank(notebook.name) &&
                           core::text::count_code_points(notebook.name) <= kMaxNotebookNameLength &&
                           notebook.name.find('\0') == std::string::npos;
  if (!metadata_ok) return std::unexpected(invalid("notebook mutation metadata is invalid"));
  // Fails in both directions: a delete without deleted_at, and a create or rename that carries
  // one.
  if (notebook.deleted_at.has_value() != deleted) {
    return std::unexpected(invalid("notebook mutation tombstone state is invalid"));
  }
  return {};
}

StorageResult<bool> query_exists(Database& db, std::string_view sql, std::string_view id) {
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(id));
  // SELECT EXISTS gives exactly one row holding 0 or 1, so there is a column to read even when
  // nothing matches.
  TRY(query.step());
  const std::int64_t exists = TRY(query.column_int64(0));
  return exists != 0;
}

}  // namespace

StorageResult<void> validate_notebook_mutation(const NotebookMutation& mutation) {
  if (mutation.schema_version != kNotebookMutationSchemaVersion) {
    return std::unexpected(invalid("unsupported notebook mutation schema"));
  }
  TRY(require_id("notebook mutation", mutation.mutation_id));
  TRY(require_id("workspace", mutation.workspace_id));
  TRY(require_id("device", mutation.device_id));
  return std::visit(
      [&](const auto& operation) -> StorageResult<void> {
        using Operation = std::decay_t<decltype(operation)>;
        // Chosen at compile time, because a move has no notebook member and the other kinds have
        // no document list. Only NotebookDeleted passes true for the tombstone.
        if constexpr (std::is_same_v<Operation, DocumentsMoved>) {
          return validate_move(operation);
        } else {
          return validate_notebook_record(operation.notebook, mutation.workspace_id,
                                          std::is_same_v<Operation, NotebookDeleted>);
        }
      },
      mutation.operation);
}

StorageResult<bool> has_pending_local_notebook_move(Database& db, std::string_view document_id) {
  // json_each turns the documentIds array into one row per id, so a document is found at whatever
  // place it has in a move of many.
  return query_exists(
      db,
      "SELECT EXISTS(SELECT 1 FROM notebook_mutations AS mutation, "
      "json_each(mutation.payload_json,'$.operation.documentIds') AS document WHERE "
      "mutation.sync_status='local' "
      "AND json_extract(mutation.payload_json,'$.operation.kind')='moveDocuments' AND document.value=?1)",
      document_id);
}

StorageResult<bool> has_pending_local_notebook_metadata(Database& db, std::string_view notebook_id) {
  return query_exists(db,
                      "SELECT EXISTS(SELECT 1 FROM notebook_mutations WHERE sync_status='local' AND "
                      "json_extract(payload_json,'$.operation.kind') IN ('create','rename','delete') AND "
                      "json_extract(payload_json,'$.operation.notebook.id')=?1)",
                      notebook_id);
}

}  // namespace orvo::storage
