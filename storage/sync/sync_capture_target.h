#pragma once
// Retiring the local Quick Capture target (the Inbox) when a pulled snapshot
// brings another device's Inbox: a fresh, untouched, empty Inbox on a store
// that holds nothing else is deleted; any other is demoted to an ordinary
// document with its content and history. Inside the caller's transaction.

#include <string_view>

#include "core/model/document.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// One empty paragraph (blank after trimming, version 1, no properties, no
// original Markdown), revision 0, no parent and no notebook.
[[nodiscard]] bool is_untouched_empty_document(const core::model::Document& document);

// Deletes or demotes the workspace's Inbox unless it is `pulled_document_id`
// or there is none. Errors: NotFound {"Quick Capture target", id};
// InvalidData "previous Quick Capture target could not be retired"; Sqlite.
[[nodiscard]] StorageResult<void> retire_previous_capture_target(Database& db, std::string_view workspace_id,
                                                                 std::string_view pulled_document_id);

}  // namespace orvo::storage
