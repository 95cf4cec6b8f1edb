#pragma once
// Notebook rows and the checks the store's notebook operations run before
// they write. A notebook whose deleted_at is set is a tombstone: it stays in
// the table, is left out of the live listing, is never a valid target and is
// never revived. Every function runs on the caller's connection inside the
// caller's transaction and neither begins nor ends one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/notebook.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

inline constexpr std::size_t kMaxNotebookNameChars = 200;
inline constexpr std::size_t kMaxNotebookMoveDocuments = 1000;

// NotFound with `entity` and a copy of `id`.
[[nodiscard]] StorageError not_found(std::string_view entity, std::string_view id);

// Success when a workspaces row has this id; NotFound {"workspace", id}.
[[nodiscard]] StorageResult<void> ensure_workspace(Database& db, std::string_view workspace_id);

// Whether the document came from the companion recording product: it is
// named by a document_sources row or is the target of a source_versions row.
[[nodiscard]] StorageResult<bool> is_lirra_document(Database& db, std::string_view document_id);

// The notebook with this id, deleted or not; nullopt when there is no row.
// Errors: InvalidData "invalid timestamp: {}", Sqlite.
[[nodiscard]] StorageResult<std::optional<core::model::Notebook>> load_notebook(Database& db,
                                                                                std::string_view notebook_id);

// Inserts the row. A duplicate id, a missing workspace or a name the table
// refuses is Sqlite.
[[nodiscard]] StorageResult<void> insert_notebook(Database& db, const core::model::Notebook& notebook);

// Inserts the notebook, or updates a live local row with the incoming name
// and updated_at (and its deletion, if any). A local tombstone wins over
// anything incoming; workspace and created_at never change.
[[nodiscard]] StorageResult<void> upsert_notebook(Database& db, const core::model::Notebook& notebook);

// Success when the notebook exists, belongs to the workspace (byte for byte)
// and is live. Errors, in this order: InvalidData "notebook ID cannot be
// empty"; NotFound {"notebook", id}; InvalidData "notebook belongs to another
// workspace"; InvalidData "notebook is deleted". Writes nothing.
[[nodiscard]] StorageResult<void> ensure_active_notebook(Database& db, std::string_view workspace_id,
                                                         std::string_view notebook_id);

// The name without leading and trailing Unicode whitespace. Errors:
// InvalidData "notebook name cannot be empty"; "notebook name exceeds the
// supported limit" (more than 200 characters, or a NUL character).
[[nodiscard]] StorageResult<std::string> normalize_notebook_name(std::string name);

// The ids of a notebook move in ascending byte order, untrimmed. Errors
// (InvalidData): "at least one document is required"; "too many documents in
// one notebook move" (more than 1000); then, in list order, "document ID
// cannot be empty" and "document IDs must be unique within a notebook move".
[[nodiscard]] StorageResult<std::vector<std::string>> validate_document_batch(
    const std::vector<std::string>& document_ids);

// Live notebooks of the workspace by name (ASCII case ignored), then id.
[[nodiscard]] StorageResult<std::vector<core::model::Notebook>> list_notebooks(Database& db,
                                                                               std::string_view workspace_id);
// Every notebook of the workspace, tombstones included, by created_at, then id.
[[nodiscard]] StorageResult<std::vector<core::model::Notebook>> list_all_notebooks(
    Database& db, std::string_view workspace_id);

// The number of documents of the workspace filed in the notebook.
[[nodiscard]] StorageResult<std::int64_t> count_notebook_documents(Database& db,
                                                                   std::string_view workspace_id,
                                                                   std::string_view notebook_id);

}  // namespace orvo::storage
