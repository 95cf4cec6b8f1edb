#pragma once
// DocumentAttachment: the record of one image stored beside the profile
// database (a row of `attachments`), and its row readers. A document or block
// that was deleted leaves its column NULL, read here as the empty text. The
// readers run on the caller's connection, inside its transaction if any.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::core::json {
class JsonWriter;
}  // namespace orvo::core::json

namespace orvo::storage {

struct DocumentAttachment {
  std::string id;
  std::string workspace_id;
  std::string document_id;  // "" when the document is gone
  std::string block_id;     // "" when the block is gone
  std::string local_path;
  std::string content_hash;
  std::int64_t byte_size = 0;
  std::string media_type;
  friend bool operator==(const DocumentAttachment&, const DocumentAttachment&) = default;
};

// Keys id, workspaceId, documentId, blockId, localPath, contentHash,
// byteSize, mediaType, all always present.
void write_document_attachment(core::json::JsonWriter& out, const DocumentAttachment& attachment);
[[nodiscard]] std::string document_attachment_json(const DocumentAttachment& attachment);

// The attachment with this id; nullopt when there is no row. Errors: Sqlite
// (a column of the wrong type).
[[nodiscard]] StorageResult<std::optional<DocumentAttachment>> read_attachment(
    Database& db, std::string_view attachment_id);

// The attachment with this id in this document; nullopt when no row matches.
[[nodiscard]] StorageResult<std::optional<DocumentAttachment>> read_document_attachment(
    Database& db, std::string_view attachment_id, std::string_view document_id);

// The attachments of a document or of a workspace, by id (byte order). The
// first row that fails to read ends the listing with its error (Sqlite).
[[nodiscard]] StorageResult<std::vector<DocumentAttachment>> list_attachments_of_document(
    Database& db, std::string_view document_id);
[[nodiscard]] StorageResult<std::vector<DocumentAttachment>> list_attachments_of_workspace(
    Database& db, std::string_view workspace_id);

}  // namespace orvo::storage
