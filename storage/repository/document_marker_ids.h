#pragma once
// Identifier lists of a workspace that the start-up data carries for the
// companion import and for document shares: read straight from their tables,
// so they stay empty until those features write rows. Each runs one statement
// on the caller's connection, without a transaction of its own.

#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// Documents of the workspace imported from the companion recording product
// and the documents their cloud updates were written to, each once, ascending;
// every status included. Errors: InvalidData "workspace ID cannot be empty";
// Sqlite.
[[nodiscard]] StorageResult<std::vector<std::string>> list_lirra_document_ids(Database& db,
                                                                              std::string_view workspace_id);

// Documents of the workspace that still carry a companion unread marker,
// oldest marker first, ties by id. Errors as above.
[[nodiscard]] StorageResult<std::vector<std::string>> list_unread_lirra_document_ids(
    Database& db, std::string_view workspace_id);

// Documents of the workspace with an active public share or a pending share
// operation, each once, ascending; a share row naming another workspace than
// its document's is left out. Errors as above.
[[nodiscard]] StorageResult<std::vector<std::string>> list_active_document_share_ids(
    Database& db, std::string_view workspace_id);

// Loads the document for the editor, then drops its unread marker: a
// document is unread until it is first opened; opening it again changes
// nothing. The load and the delete are two statements in autocommit, no
// transaction spans them. Errors: NotFound {"document", id} (nothing is
// deleted); Sqlite, the marker then stays.
[[nodiscard]] StorageResult<core::model::Document> open_document(Database& db, std::string_view document_id);

}  // namespace orvo::storage
