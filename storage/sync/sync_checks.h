#pragma once
// The checks a pulled or staged notebook mutation passes, and the two
// questions whether a pulled notebook mutation yields to local work not yet
// pushed.
// All run inside the caller's transaction and never begin or end one.

#include <string_view>

#include "storage/notebooks/notebook_mutation.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The first failing rule, as InvalidData: "unsupported notebook mutation
// schema", "{notebook mutation|workspace|device} ID cannot be empty"; for a
// move "notebook move document count is invalid" (not 1 to 1000), per id in
// order "document ID cannot be empty" then "notebook mutation repeats a
// document ID", "notebook ID cannot be empty" (a present blank target); for
// the other kinds "notebook ID cannot be empty", "notebook mutation metadata
// is invalid" (other workspace, blank name, over 200 characters or a NUL),
// "notebook mutation tombstone state is invalid" (deletedAt only on delete).
[[nodiscard]] StorageResult<void> validate_notebook_mutation(const NotebookMutation& mutation);

// A 'local' moveDocuments mutation lists the document. Errors: Sqlite.
[[nodiscard]] StorageResult<bool> has_pending_local_notebook_move(Database& db, std::string_view document_id);

// A 'local' create, rename or delete concerns the notebook. Errors: Sqlite.
[[nodiscard]] StorageResult<bool> has_pending_local_notebook_metadata(Database& db,
                                                                      std::string_view notebook_id);

}  // namespace orvo::storage
