// `store attach-image`: records an image attachment from a real file so that
// its hash and size can be checked against sha256sum and stat.

#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "desktop/document_assets/image_codec.h"
#include "desktop/platform/regular_file.h"
#include "storage/attachments/attachment_store.h"
#include "storage/profile_store/profile_store.h"
#include "tools/devtool/store_attachment_verbs.h"

namespace orvo::devtool {
namespace {

// The media type from the file's signature; empty for anything else.
std::string media_type_of(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  return "";
}

}  // namespace

VerbResult store_attach_image_verb(storage::ProfileStore& store, std::span<const std::string_view> args,
                                   std::string_view, std::string& out) {
  if (args.size() != 2) return std::unexpected(std::string("attach-image takes PATH DOCUMENT_ID FILE"));
  // Only a regular file is read, without following a link or waiting on a
  // FIFO, and only up to the largest image the application takes; a special
  // file that reads as a regular one (/proc/self/mem) fails with its read error.
  const std::filesystem::path path{std::string(args[1])};
  auto read = desktop::platform::read_regular_file(path, desktop::document_assets::kMaxImageFileBytes);
  if (!read) {
    const desktop::platform::OsError& error = read.error();
    std::string why = error.message;
    if (error.kind == desktop::platform::OsErrc::NotFound) why = "not found";
    return std::unexpected("cannot read " + std::string(args[1]) + ": " + why);
  }
  const std::string bytes = *std::move(read);
  auto document = store.get_document(args[0]);
  if (!document) return std::unexpected(document.error().message());
  if (document->blocks.empty()) return std::unexpected(std::string("the document has no blocks"));

  storage::DocumentAttachment attachment;
  attachment.id = core::new_id();
  attachment.workspace_id = document->workspace_id;
  attachment.document_id = document->id;
  attachment.local_path = core::new_id() + ".attachment";
  attachment.content_hash = core::hash::sha256_hex(bytes);
  attachment.byte_size = static_cast<std::int64_t>(bytes.size());
  attachment.media_type = media_type_of(bytes);

  core::model::BlockContent content;
  content.kind = core::model::BlockKind::Image;
  content.properties.mutable_value() = {{"attachmentId", attachment.id},
                                        {"mediaType", attachment.media_type}};
  auto block = core::model::Block::create(std::move(content));
  if (!block) return std::unexpected(block.error().message());
  attachment.block_id = block->id;

  core::patch::ChangeSet change;
  change.id = core::new_id();
  change.workspace_id = document->workspace_id;
  change.document_id = document->id;
  change.device_id = store.bootstrap_state().device_id;
  change.base_revision = document->revision;
  change.operations.push_back(
      core::patch::InsertBlock{document->blocks.back().id, document->blocks.back().content_hash, *block});
  change.created_at = core::Timestamp::now();
  auto outcome = store.attachments().apply_change_with_attachment(change, attachment);
  if (!outcome) return std::unexpected(outcome.error().message());
  auto stored = store.attachments().get_document_attachment(attachment.id, document->id);
  if (!stored) return std::unexpected(stored.error().message());
  out = storage::document_attachment_json(*stored) + "\n";
  return {};
}

}  // namespace orvo::devtool
