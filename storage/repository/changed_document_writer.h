#pragma once
// Writing a changed document back over its stored rows, touching only the
// block rows the change made different. The change log uses it in place of
// a full rewrite so that an edit's block writes do not grow with the blocks
// it left alone. Runs inside the caller's transaction.

#include "core/model/document.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// Makes the stored rows of `after` exactly what persist_document would make
// them, given that `before` is the document as loaded in this same
// transaction: the documents row is updated, removed blocks are deleted, and
// only new blocks, changed blocks and blocks at another position are written
// (their updated_at becomes now; rows left alone keep theirs). When the
// stored positions are not exactly 0..n-1 it falls back to persist_blocks.
// Errors: those of persist_document.
[[nodiscard]] StorageResult<void> persist_changed_document(Database& db, const core::model::Document& before,
                                                           const core::model::Document& after,
                                                           core::Timestamp now);

}  // namespace orvo::storage
