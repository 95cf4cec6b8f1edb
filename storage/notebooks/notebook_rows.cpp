#include "storage/notebooks/notebook_rows.h"

#include <set>

#include "core/text/utf8.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

using core::model::Notebook;

// Columns name, created_at, updated_at, deleted_at from `first`.
StorageResult<Notebook> read_notebook_columns(const Statement& row, int first, std::string id,
                                              std::string workspace_id) {
  Notebook notebook;
  notebook.id = std::move(id);
  notebook.workspace_id = std::move(workspace_id);
  notebook.name = TRY(row.column_text(first));
  const std::string created_at = TRY(row.column_text(first + 1));
  const std::string updated_at = TRY(row.column_text(first + 2));
  const std::optional<std::string> deleted_at = TRY(row.column_optional_text(first + 3));
  notebook.created_at = TRY(parse_timestamp(created_at));
  notebook.updated_at = TRY(parse_timestamp(updated_at));
  if (deleted_at) notebook.deleted_at = TRY(parse_timestamp(*deleted_at));
  return notebook;
}

StorageResult<std::vector<Notebook>> list_with(Database& db, std::string_view sql,
                                               std::string_view workspace_id) {
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(workspace_id));
  std::vector<Notebook> notebooks;
  while (TRY(query.step())) {
    std::string id = TRY(query.column_text(0));
    Notebook notebook = TRY(read_notebook_columns(query, 1, std::move(id), std::string(workspace_id)));
    notebooks.push_back(std::move(notebook));
  }
  return notebooks;
}

StorageResult<void> write_notebook_row(Database& db, std::string_view sql, const Notebook& notebook) {
  Statement statement = TRY(db.prepare(sql));
  std::optional<std::string> deleted_at;
  if (notebook.deleted_at) deleted_at = format_timestamp(*notebook.deleted_at);
  TRY(statement.bind_all(notebook.id, notebook.workspace_id, notebook.name,
                         format_timestamp(notebook.created_at), format_timestamp(notebook.updated_at),
                         deleted_at));
  return statement.run();
}

}  // namespace

StorageError not_found(std::string_view entity, std::string_view id) {
  return StorageError::not_found(std::string(entity), std::string(id));
}

StorageResult<void> ensure_workspace(Database& db, std::string_view workspace_id) {
  Statement query = TRY(db.prepare("SELECT 1 FROM workspaces WHERE id = ?1"));
  TRY(query.bind_all(workspace_id));
  const bool found = TRY(query.step());
  if (!found) return std::unexpected(not_found("workspace", workspace_id));
  return {};
}

StorageResult<bool> is_lirra_document(Database& db, std::string_view document_id) {
  Statement query = TRY(db.prepare(
      "SELECT 1 FROM ( SELECT document_id AS id FROM document_sources WHERE document_id = ?1 "
      "UNION ALL SELECT target_document_id AS id FROM source_versions WHERE target_document_id = ?1 ) "
      "LIMIT 1"));
  TRY(query.bind_all(document_id));
  return query.step();
}

StorageResult<std::optional<Notebook>> load_notebook(Database& db, std::string_view notebook_id) {
  Statement query = TRY(db.prepare(
      "SELECT workspace_id, name, created_at, updated_at, deleted_at FROM notebooks WHERE id = ?1"));
  TRY(query.bind_all(notebook_id));
  const bool found = TRY(query.step());
  if (!found) return std::optional<Notebook>();
  std::string workspace_id = TRY(query.column_text(0));
  Notebook notebook = TRY(read_notebook_columns(query, 1, std::string(notebook_id), std::move(workspace_id)));
  return std::optional<Notebook>(std::move(notebook));
}

StorageResult<void> insert_notebook(Database& db, const Notebook& notebook) {
  return write_notebook_row(
      db,
      "INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at, deleted_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      notebook);
}

StorageResult<void> upsert_notebook(Database& db, const Notebook& notebook) {
  return write_notebook_row(
      db,
      "INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at, deleted_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
      "name = CASE WHEN notebooks.deleted_at IS NULL THEN excluded.name ELSE notebooks.name END, "
      "updated_at = CASE WHEN notebooks.deleted_at IS NULL THEN excluded.updated_at ELSE "
      "notebooks.updated_at END, "
      "deleted_at = COALESCE(notebooks.deleted_at, excluded.deleted_at)",
      notebook);
}

StorageResult<void> ensure_active_notebook(Database& db, std::string_view workspace_id,
                                           std::string_view notebook_id) {
  if (core::text::is_blank(notebook_id))
    return std::unexpected(StorageError::invalid_data("notebook ID cannot be empty"));
  const std::optional<Notebook> notebook = TRY(load_notebook(db, notebook_id));
  if (!notebook) return std::unexpected(not_found("notebook", notebook_id));
  if (notebook->workspace_id != workspace_id)
    return std::unexpected(StorageError::invalid_data("notebook belongs to another workspace"));
  if (notebook->deleted_at) return std::unexpected(StorageError::invalid_data("notebook is deleted"));
  return {};
}

StorageResult<std::string> normalize_notebook_name(std::string name) {
  const std::string_view trimmed = core::text::trim_unicode_whitespace(name);
  if (trimmed.empty()) return std::unexpected(StorageError::invalid_data("notebook name cannot be empty"));
  if (core::text::count_code_points(trimmed) > kMaxNotebookNameChars ||
      trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(StorageError::invalid_data("notebook name exceeds the supported limit"));
  }
  return std::string(trimmed);
}

StorageResult<std::vector<std::string>> validate_document_batch(
    const std::vector<std::string>& document_ids) {
  if (document_ids.empty())
    return std::unexpected(StorageError::invalid_data("at least one document is required"));
  if (document_ids.size() > kMaxNotebookMoveDocuments)
    return std::unexpected(StorageError::invalid_data("too many documents in one notebook move"));
  std::set<std::string> ids;
  for (const std::string& id : document_ids) {
    if (core::text::is_blank(id))
      return std::unexpected(StorageError::invalid_data("document ID cannot be empty"));
    if (!ids.insert(id).second)
      return std::unexpected(
          StorageError::invalid_data("document IDs must be unique within a notebook move"));
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

StorageResult<std::vector<Notebook>> list_notebooks(Database& db, std::string_view workspace_id) {
  return list_with(db,
                   "SELECT id, name, created_at, updated_at, deleted_at FROM notebooks "
                   "WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY name COLLATE NOCASE, id",
                   workspace_id);
}

StorageResult<std::vector<Notebook>> list_all_notebooks(Database& db, std::string_view workspace_id) {
  return list_with(db,
                   "SELECT id, name, created_at, updated_at, deleted_at FROM notebooks "
                   "WHERE workspace_id = ?1 ORDER BY created_at, id",
                   workspace_id);
}

StorageResult<std::int64_t> count_notebook_documents(Database& db, std::string_view workspace_id,
                                                     std::string_view notebook_id) {
  Statement query =
      TRY(db.prepare("SELECT COUNT(*) FROM documents WHERE workspace_id = ?1 AND notebook_id = ?2"));
  TRY(query.bind_all(workspace_id, notebook_id));
  const bool has_row = TRY(query.step());
  if (!has_row) return std::int64_t{0};
  return query.column_int64(0);
}

}  // namespace orvo::storage
