#pragma once
// NotebookMutation: the synced record of one notebook change (create,
// rename, delete, or documents moved between notebooks), its one JSON form,
// and the notebook_mutations row that records it. The JSON is compact with
// keys schemaVersion, mutationId, workspaceId, deviceId, createdAt,
// operation; the operation is an object tagged by "kind" ("create",
// "rename", "delete", "moveDocuments"). Sync queries stored payloads on
// $.operation.kind, $.operation.documentIds and $.operation.notebook.id, so
// the nesting is fixed. A mutation row is written in the transaction of the
// change it describes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_error.h"
#include "core/model/notebook.h"
#include "core/time/timestamp.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::storage {

struct NotebookCreated {
  core::model::Notebook notebook;
  friend bool operator==(const NotebookCreated&, const NotebookCreated&) = default;
};
struct NotebookRenamed {
  core::model::Notebook notebook;  // after the rename
  friend bool operator==(const NotebookRenamed&, const NotebookRenamed&) = default;
};
struct NotebookDeleted {
  core::model::Notebook notebook;  // with its deleted_at set
  friend bool operator==(const NotebookDeleted&, const NotebookDeleted&) = default;
};
struct DocumentsMoved {
  std::vector<std::string> document_ids;
  std::optional<std::string> notebook_id;  // none: the documents leave every notebook
  core::Timestamp moved_at;
  friend bool operator==(const DocumentsMoved&, const DocumentsMoved&) = default;
};

using NotebookMutationOperation =
    std::variant<NotebookCreated, NotebookRenamed, NotebookDeleted, DocumentsMoved>;

inline constexpr std::uint32_t kNotebookMutationSchemaVersion = 1;

struct NotebookMutation {
  std::uint32_t schema_version = kNotebookMutationSchemaVersion;
  std::string mutation_id;
  std::string workspace_id;
  std::string device_id;
  core::Timestamp created_at;
  NotebookMutationOperation operation;
  friend bool operator==(const NotebookMutation&, const NotebookMutation&) = default;
};

void write_notebook_mutation(core::json::JsonWriter& out, const NotebookMutation& mutation);
[[nodiscard]] std::string notebook_mutation_json(const NotebookMutation& mutation);

// Reads a payload back: exactly the six keys, each once; a kind among the
// four with exactly its own keys (a moveDocuments "notebookId" may be absent
// or null). Does not test schemaVersion beyond its range (0 to 2^32-1).
// Every record may also stand in its positional form, which no writer
// produces: the mutation as [schemaVersion, mutationId, workspaceId,
// deviceId, createdAt, operation]; the operation as [kind, notebook] or
// ["moveDocuments", documentIds, notebookId or null, movedAt]; the notebook
// as [id, workspaceId, name, createdAt, updatedAt, deletedAt] with deletedAt
// optional. An array of another length is refused ("invalid length").
[[nodiscard]] core::json::JsonResult<NotebookMutation> read_notebook_mutation(const core::json::Node& value);
[[nodiscard]] core::json::JsonResult<NotebookMutation> parse_notebook_mutation(std::string_view text);

// Records one mutation made now by `device_id` and answers it: the workspace
// is the carried notebook's, or for a move the first listed document's; a
// new mutation id; schemaVersion 1; sync_status 'local'. Errors: InvalidData
// "at least one document is required" for a move without documents; Sqlite
// (a moved document without a row, a device or workspace the table refuses).
[[nodiscard]] StorageResult<NotebookMutation> insert_notebook_mutation(Database& db,
                                                                       std::string_view device_id,
                                                                       NotebookMutationOperation operation,
                                                                       core::Timestamp created_at);

}  // namespace orvo::storage
