/*
 * Lists the documents of a workspace that have an import, an unread marker or a share, and loads a
 * document while clearing its marker. The three lists differ only in their SQL, which list_ids
 * runs. Each query joins documents, so a row without a document in the workspace drops out.
 * open_document deletes the rows that list_unread_lirra_document_ids reads, so an opened document
 * leaves that list.
 */
#include "storage/repository/document_marker_ids.h"

#include "storage/repository/document_checks.h"
#include "storage/repository/document_rows.h"

namespace orvo::storage {
namespace {

// `sql` must take the workspace id as ?1, its only parameter, and return the document id in column
// 0. The result keeps the order of the query, and no rows give an empty list, not an error.
StorageResult<std::vector<std::string>> list_ids(Database& db, std::string_view sql,
                                                 std::string_view workspace_id) {
  TRY(validate_id("workspace", workspace_id));
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(workspace_id));
  std::vector<std::string> ids;
  while (TRY(query.step())) {
    std::string id = TRY(query.column_text(0));
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

// UNION drops the repeat when a document is both an import and the target of a source version;
// ORDER BY 1 sorts the combined rows.
StorageResult<std::vector<std::string>> list_lirra_document_ids(Database& db, std::string_view workspace_id) {
  return list_ids(db,
                  "SELECT ds.document_id FROM document_sources ds JOIN documents d ON d.id = ds.document_id "
                  "WHERE ds.provider = 'lirra' AND d.workspace_id = ?1 "
                  "UNION SELECT sv.target_document_id FROM source_versions sv "
                  "JOIN document_sources ds ON ds.source_id = sv.source_id "
                  "JOIN documents d ON d.id = sv.target_document_id "
                  "WHERE ds.provider = 'lirra' AND d.workspace_id = ?1 ORDER BY 1",
                  workspace_id);
}

StorageResult<std::vector<std::string>> list_unread_lirra_document_ids(Database& db,
                                                                       std::string_view workspace_id) {
  return list_ids(
      db,
      "SELECT m.document_id FROM document_unread_markers m JOIN documents d ON d.id = m.document_id "
      "WHERE m.source = 'lirra' AND d.workspace_id = ?1 ORDER BY m.created_at, m.document_id",
      workspace_id);
}

// The second half keeps a document listed while its revoke is pending, even if its share row is no
// longer 'active'.
StorageResult<std::vector<std::string>> list_active_document_share_ids(Database& db,
                                                                       std::string_view workspace_id) {
  return list_ids(db,
                  "SELECT document_id FROM (SELECT s.document_id FROM document_shares s "
                  "JOIN documents d ON d.id = s.document_id AND d.workspace_id = s.workspace_id "
                  "WHERE s.workspace_id = ?1 AND s.status = 'active' "
                  "UNION SELECT p.document_id FROM pending_share_revokes p "
                  "JOIN documents d ON d.id = p.document_id AND d.workspace_id = p.workspace_id "
                  "WHERE p.workspace_id = ?1) ORDER BY document_id",
                  workspace_id);
}

StorageResult<core::model::Document> open_document(Database& db, std::string_view document_id) {
  core::model::Document document = TRY(load_existing_document(db, document_id));
  // Matches on the document alone, so markers of every source go, not just those listed above.
  Statement clear = TRY(db.prepare("DELETE FROM document_unread_markers WHERE document_id = ?1"));
  TRY(clear.bind_all(document_id));
  TRY(clear.run());
  return document;
}

}  // namespace orvo::storage
