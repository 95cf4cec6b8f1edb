#include "storage/attachments/document_attachment.h"

#include "core/json/json_writer.h"

namespace orvo::storage {
namespace {

constexpr std::string_view kColumns =
    "SELECT id,workspace_id,document_id,block_id,local_path,content_hash,byte_size,media_type FROM "
    "attachments ";

StorageResult<DocumentAttachment> read_row(const Statement& row) {
  DocumentAttachment a;
  a.id = TRY(row.column_text(0));
  a.workspace_id = TRY(row.column_text(1));
  const std::optional<std::string> document_id = TRY(row.column_optional_text(2));
  const std::optional<std::string> block_id = TRY(row.column_optional_text(3));
  a.document_id = document_id.value_or("");
  a.block_id = block_id.value_or("");
  a.local_path = TRY(row.column_text(4));
  a.content_hash = TRY(row.column_text(5));
  a.byte_size = TRY(row.column_int64(6));
  a.media_type = TRY(row.column_text(7));
  return a;
}

StorageResult<std::optional<DocumentAttachment>> read_first(
    Database& db, std::string_view where, std::initializer_list<std::string_view> parameters) {
  Statement query = TRY(db.prepare(std::string(kColumns) + std::string(where)));
  int index = 0;
  for (std::string_view parameter : parameters) TRY(query.bind_text(++index, parameter));
  const bool found = TRY(query.step());
  if (!found) return std::optional<DocumentAttachment>();
  DocumentAttachment attachment = TRY(read_row(query));
  return std::optional<DocumentAttachment>(std::move(attachment));
}

StorageResult<std::vector<DocumentAttachment>> read_all(Database& db, std::string_view where,
                                                        std::string_view owner_id) {
  Statement query = TRY(db.prepare(std::string(kColumns) + std::string(where)));
  TRY(query.bind_all(owner_id));
  std::vector<DocumentAttachment> out;
  while (TRY(query.step())) {
    DocumentAttachment attachment = TRY(read_row(query));
    out.push_back(std::move(attachment));
  }
  return out;
}

}  // namespace

void write_document_attachment(core::json::JsonWriter& out, const DocumentAttachment& a) {
  out.begin_object();
  out.key("id").string(a.id);
  out.key("workspaceId").string(a.workspace_id);
  out.key("documentId").string(a.document_id);
  out.key("blockId").string(a.block_id);
  out.key("localPath").string(a.local_path);
  out.key("contentHash").string(a.content_hash);
  out.key("byteSize").integer(a.byte_size);
  out.key("mediaType").string(a.media_type);
  out.end_object();
}

std::string document_attachment_json(const DocumentAttachment& attachment) {
  core::json::JsonWriter out;
  write_document_attachment(out, attachment);
  return out.take();
}

StorageResult<std::optional<DocumentAttachment>> read_attachment(Database& db,
                                                                 std::string_view attachment_id) {
  return read_first(db, "WHERE id=?1", {attachment_id});
}

StorageResult<std::optional<DocumentAttachment>> read_document_attachment(Database& db,
                                                                          std::string_view attachment_id,
                                                                          std::string_view document_id) {
  return read_first(db, "WHERE id=?1 AND document_id=?2", {attachment_id, document_id});
}

StorageResult<std::vector<DocumentAttachment>> list_attachments_of_document(Database& db,
                                                                            std::string_view document_id) {
  return read_all(db, "WHERE document_id=?1 ORDER BY id", document_id);
}

StorageResult<std::vector<DocumentAttachment>> list_attachments_of_workspace(Database& db,
                                                                             std::string_view workspace_id) {
  return read_all(db, "WHERE workspace_id=?1 ORDER BY id", workspace_id);
}

}  // namespace orvo::storage
