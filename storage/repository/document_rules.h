#pragma once
// The document-level rules every new change set passes before it is applied:
// an archived or deleted document accepts only status changes, status changes
// follow a fixed transition table, the Inbox never moves, and a document's
// chain of parents stays inside its workspace, active and free of cycles.
// Reads the documents table inside the caller's transaction; writes nothing.

#include "core/model/document.h"
#include "core/patch/change_set.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// Admits or refuses `change_set` against `document` as loaded by the write
// path. Errors, the first refusal wins: InvalidData ("document {} has invalid
// Inbox state {}", "inactive document {} can only change lifecycle status",
// "document {} cannot transition from {} to {}", "the bootstrap Inbox cannot
// be moved", "parent document ID cannot be empty", "parent chain for
// document {} already contains a cycle", "moving document {} would create a
// hierarchy cycle", "parent document {} does not belong to workspace {}",
// "parent document {} is not active"); NotFound {"parent document", id};
// Serialization; Sqlite.
[[nodiscard]] StorageResult<void> validate_document_operations(Database& db,
                                                               const core::model::Document& document,
                                                               const core::patch::ChangeSet& change_set);

}  // namespace orvo::storage
