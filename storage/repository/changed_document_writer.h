#pragma once
// Writing a changed document back over its stored rows, touching only the
// block rows the change made different. The change log uses it in place of
// a full rewrite so that an edit's block writes do not grow with the blocks
// it left alone. Runs inside the caller's transaction.

#include <string>
#include <vector>

#include "core/model/document.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// Makes the stored rows of `after` exactly what persist_document would make
// them, given `before_ids`, the document's block ids in order as loaded in
// this same transaction, and `changed_ids`, every block the change may have
// made different (the patch engine's targeted blocks): the documents row is
// updated, removed blocks are deleted, new and changed blocks are written
// whole (the new ones in batches of rows, NewBlockRows::append_at), and a
// block outside `changed_ids` at another position gets its new
// position and nothing else, so that no search trigger fires for it (every
// written row's updated_at becomes now; rows left alone keep theirs). A
// block outside `changed_ids` at its old position is not looked at, so the
// cost follows the change, not the document. When the stored positions are
// not exactly 0..n-1 it falls back to persist_blocks. Errors: those of
// persist_document.
[[nodiscard]] StorageResult<void> persist_changed_document(Database& db,
                                                           const std::vector<std::string>& before_ids,
                                                           const core::model::Document& after,
                                                           const std::vector<std::string>& changed_ids,
                                                           core::Timestamp now);

}  // namespace orvo::storage
