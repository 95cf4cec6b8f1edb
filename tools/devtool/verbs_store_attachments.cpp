// `store attach-image`: records an image attachment from a real file so that
// its hash and size can be checked against sha256sum and stat.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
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
  // A directory opens as a stream but throws on the first read: only a
  // regular file is read.
  const std::filesystem::path path{std::string(args[1])};
  std::error_code type_error;
  if (!std::filesystem::is_regular_file(path, type_error)) {
    return std::unexpected("cannot read " + std::string(args[1]) + ": not a regular file");
  }
  std::ifstream file{path, std::ios::binary};
  if (!file) return std::unexpected("cannot read " + std::string(args[1]));
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::unexpected("cannot read " + std::string(args[1]));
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
