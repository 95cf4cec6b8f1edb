#pragma once
// BootstrapData: everything the main window needs to draw the workspace at
// start, gathered in one call from the store handle's default workspace,
// device and inbox. It only reads, all of it in one read transaction, so
// that a writer on another connection never makes its parts disagree;
// callers hold the store mutex and have no transaction open. Its cost
// follows the number of documents, not their length: each summary is read
// from the document's row, and only the document the window opens with its
// blocks.

#include <string>
#include <vector>

#include "core/model/document.h"
#include "core/model/notebook.h"
#include "storage/repository/kept_copy_notices.h"
#include "storage/storage_error.h"
#include "storage/store_handle/store_handle.h"

namespace orvo::core::json {
class JsonWriter;
}  // namespace orvo::core::json

namespace orvo::storage {

struct BootstrapData {
  core::model::Workspace workspace;
  core::model::Device device;
  std::vector<core::model::Notebook> notebooks;         // active ones, by name then id
  std::vector<core::model::DocumentSummary> documents;  // every status, in listing order
  std::vector<std::string> lirra_document_ids;          // ascending
  std::vector<std::string> unread_lirra_document_ids;   // oldest marker first
  std::vector<std::string> shared_document_ids;         // ascending
  core::model::Document active_document;                // with its blocks
  std::string inbox_document_id;
  // Copies a pull made of unsynced text that the window has not told of yet.
  std::vector<KeptCopyNotice> kept_copies;
  friend bool operator==(const BootstrapData&, const BootstrapData&) = default;
};

// Compact object with the keys, all always present: "workspace", "device",
// "notebooks", "documents", "lirraDocumentIds", "unreadLirraDocumentIds",
// "sharedDocumentIds", "activeDocument", "inboxDocumentId", "keptCopies"
// (each {"copyId", "documentId", "title", "status"}).
void write_bootstrap_data(core::json::JsonWriter& out, const BootstrapData& data);
[[nodiscard]] std::string bootstrap_data_json(const BootstrapData& data);

// The active document is the inbox when it is active; else the first active
// document in listing order; else the inbox whatever its status. Errors, the
// first met: NotFound {"workspace" | "device", id}; InvalidData "invalid
// timestamp: {}"; the errors of a documents row; InvalidData "the workspace
// has no documents"; the document loader's errors for the active document;
// Sqlite.
[[nodiscard]] StorageResult<BootstrapData> bootstrap_data(StoreHandle& store);

}  // namespace orvo::storage
