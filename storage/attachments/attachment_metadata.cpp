#include "storage/attachments/attachment_metadata.h"

#include <nlohmann/json.hpp>

#include <variant>

#include "core/text/utf8.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

constexpr std::string_view kAttachmentSuffix = ".attachment";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

const core::model::Block* inserted_image_block(const core::patch::ChangeSet& change_set,
                                               std::string_view block_id) {
  for (const core::patch::PatchOperation& operation : change_set.operations) {
    const auto* insert = std::get_if<core::patch::InsertBlock>(&operation);
    if (insert != nullptr && insert->block.id == block_id &&
        insert->block.kind == core::model::BlockKind::Image)
      return &insert->block;
  }
  return nullptr;
}

bool property_equals(const nlohmann::json& properties, const char* key, std::string_view expected) {
  const auto found = properties.find(key);
  return found != properties.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

bool fits(const core::patch::ChangeSet& change_set, const DocumentAttachment& a) {
  const core::model::Block* image = inserted_image_block(change_set, a.block_id);
  if (a.workspace_id != change_set.workspace_id || a.document_id != change_set.document_id) return false;
  if (core::text::is_blank(a.id) || core::text::is_blank(a.block_id)) return false;
  if (!is_attachment_file_name(a.local_path)) return false;
  if (a.content_hash.size() != 64) return false;
  for (char c : a.content_hash)
    if (!is_hex(c)) return false;
  if (a.byte_size < 1 || a.byte_size > kMaxAttachmentBytes) return false;
  if ((a.media_type != "image/png" && a.media_type != "image/jpeg") || image == nullptr) return false;
  const nlohmann::json& properties = image->properties.value();
  return property_equals(properties, "attachmentId", a.id) &&
         property_equals(properties, "mediaType", a.media_type);
}

}  // namespace

bool is_attachment_file_name(std::string_view name) {
  return name.size() == 36 + kAttachmentSuffix.size() && name.ends_with(kAttachmentSuffix) &&
         is_lower_uuid(name.substr(0, 36));
}

StorageResult<DocumentAttachment> checked_attachment(const core::patch::ChangeSet& change_set,
                                                     const DocumentAttachment& attachment) {
  if (!fits(change_set, attachment))
    return std::unexpected(StorageError::invalid_data("document attachment metadata is invalid"));
  DocumentAttachment stored = attachment;
  for (char& c : stored.content_hash)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return stored;
}

StorageResult<void> insert_attachment(Database& db, const DocumentAttachment& a, core::Timestamp now) {
  Statement insert = TRY(db.prepare(
      "INSERT INTO attachments (id,workspace_id,document_id,block_id,local_path,content_hash,byte_size,"
      "media_type,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)"));
  TRY(insert.bind_all(a.id, a.workspace_id, a.document_id, a.block_id, a.local_path, a.content_hash,
                      a.byte_size, a.media_type, format_timestamp(now)));
  return insert.run();
}

}  // namespace orvo::storage
