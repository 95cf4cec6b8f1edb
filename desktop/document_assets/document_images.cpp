/*
 * Connects the window's image requests to the dialog, the attachment files and the profile store.
 * An insertion picks and reads a file, inspects its bytes, stores them under a new id, and then
 * commits block and row together; if that commit fails, the stored file is deleted. A read goes
 * the other way, from row to verified file to base64. Both take the profile transition lock in
 * read mode before looking up the source root and hold it until they finish. StoredImage carries
 * the ids and facts from the file step to the database step.
 */
#include "desktop/document_assets/document_images.h"

#include <nlohmann/json.hpp>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/model/block.h"
#include "core/patch/change_set.h"
#include "core/text/utf8.h"
#include "desktop/document_assets/attachment_files.h"
#include "desktop/document_assets/base64.h"
#include "desktop/document_assets/image_codec.h"
#include "desktop/document_assets/image_texts.h"
#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/attachments/attachment_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::document_assets {
namespace {

namespace fs = std::filesystem;
using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using workspace_commands::with_repository;

constexpr std::string_view kMainWindow = "main";

// Copies the path while the lock is held and releases it on return, so callers work with a stable
// value and do not keep the source root locked during file work.
CommandResult<fs::path> source_root(state::AppState& state) {
  auto guard = TRY(state::lock(state.source_root(), state::kSourceRootLockName));
  return fs::path(*guard);
}

// Bytes that are not UTF-8 become U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Recovery moves one byte at a time, so two stray bytes in a row give two replacement
    // characters, and decoding resumes at the next valid sequence.
    if (auto decoded = core::text::decode_utf8_at(bytes, at)) {
      out.append(bytes.substr(at, decoded->length));
      at += decoded->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++at;
    }
  }
  return out;
}

CommandResult<Block> image_block(const fs::path& picked, std::string_view attachment_id,
                                 const ImageFacts& facts, std::string block_id) {
  // The attachment id appears both in this link and in the attachmentId property below; keep the
  // two the same. A picked "a[1].png" starts the text with "![a\[1\]](".
  std::string markdown = "![" + alt_text(picked) + "](orvo-attachment:" + std::string(attachment_id) + ")";
  auto content = BlockContent::from_inline_markdown(BlockKind::Image, std::move(markdown));
  if (!content) return std::unexpected(image_error(kInvalidImageBlock, kInvalidImageBlockMessage));
  auto& properties = content->properties.mutable_value();
  properties["attachmentId"] = std::string(attachment_id);
  properties["mediaType"] = std::string(facts.media_type);
  properties["intrinsicWidth"] = facts.width;
  properties["intrinsicHeight"] = facts.height;
  properties["imageSize"] = "large";
  properties["imageAlign"] = "center";
  auto block = Block::with_id(std::move(block_id), *std::move(content));
  if (!block) return std::unexpected(image_error(kInvalidImageBlock, kInvalidImageBlockMessage));
  return *std::move(block);
}

// Everything about one insertion that is known before the document is loaded. The member order
// matters, since insert_image_bytes fills it by position.
struct StoredImage {
  fs::path picked;
  fs::path stored;
  std::string attachment_id;
  std::string block_id;
  ImageFacts facts;
  std::string content_hash;
  std::int64_t byte_size = 0;
};

CommandResult<MutationResult> apply_insertion(state::AppState& state, const InsertImageRequest& request,
                                              const StoredImage& image) {
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<MutationResult> {
    auto loaded = TRY(store.get_document(request.document_id));
    const core::model::Document& document = loaded;
    // The document may have moved on while the dialog was open, so the request's expectations are
    // compared only now. Revision, position and the neighbour's hash are all checked before a
    // change is built, and a mismatch returns with nothing applied.
    if (document.revision != request.expected_revision)
      return std::unexpected(CommandError::make("REVISION_CONFLICT", kImageRevisionConflictMessage));
    const Block* after = document.block(request.after_block_id);
    if (after == nullptr)
      return std::unexpected(CommandError::make("BLOCK_NOT_FOUND", kInsertPositionMissingMessage));
    if (after->content_hash != request.expected_after_hash)
      return std::unexpected(CommandError::make("STALE_BLOCK_HASH", kInsertPositionChangedMessage));
    Block block = TRY(image_block(image.picked, image.attachment_id, image.facts, image.block_id));

    core::patch::ChangeSet change;
    change.id = core::new_id();
    change.workspace_id = document.workspace_id;
    change.document_id = document.id;
    change.device_id = store.bootstrap_state().device_id;
    change.base_revision = document.revision;
    change.actor = core::patch::ChangeActor::Human;
    // The neighbour's id and hash travel with the operation too, so the change itself states which
    // content it was placed after.
    change.operations.push_back(
        core::patch::InsertBlock{request.after_block_id, request.expected_after_hash, std::move(block)});
    change.created_at = store.clock()();

    // The row points at the block through image.block_id, the same id given to the new block and
    // returned as the focus. A fresh id here would leave the row naming a block that does not
    // exist.
    storage::DocumentAttachment row;
    row.id = image.attachment_id;
    row.workspace_id = document.workspace_id;
    row.document_id = document.id;
    row.block_id = image.block_id;
    // The store keeps the bare file name, resolved inside the source root.
    row.local_path = utf8_lossy(image.stored.filename().native());
    row.content_hash = image.content_hash;
    row.media_type = std::string(image.facts.media_type);
    row.byte_size = image.byte_size;
    // Change and row go in through a single call, so splitting it would allow a block without its
    // row or the reverse.
    auto applied = TRY(store.attachments().apply_change_with_attachment(change, row));
    MutationResult result = mutation_result(std::move(applied));
    result.focus_block_id = image.block_id;
    return result;
  });
}

// Stores the checked bytes and inserts their block; `picked` names the file
// the alt text comes from.
CommandResult<MutationResult> insert_image_bytes(state::AppState& state, const InsertImageRequest& request,
                                                 const fs::path& picked, std::string_view bytes) {
  // Inspection comes before anything touches the disk, so bytes it rejects leave no file behind.
  // Type and dimensions come from the content, not from the picked name's extension.
  ImageFacts facts = TRY(inspect_image(bytes));
  StoredImage image{picked,
                    {},
                    core::new_id(),
                    core::new_id(),
                    facts,
                    core::hash::sha256_hex(bytes),
                    static_cast<std::int64_t>(bytes.size())};

  // Held until return, so the root lookup, the file write, the insertion and any cleanup all fall
  // under one hold. It is taken after the dialog has closed, so a person who leaves the dialog
  // open does not keep it.
  auto transition = TRY(state::read_lock(state.profile_transition(), state::kProfileTransitionLockName));
  fs::path root = TRY(source_root(state));
  // The file goes first: a stop between the two steps can leave a file without a row, but not a
  // row without its file. A failure here needs no removal, as persist_attachment_file does its
  // own.
  image.stored = TRY(persist_attachment_file(root, image.attachment_id, bytes));
  auto applied = apply_insertion(state, request, image);
  if (!applied) {
    remove_attachment_file(image.stored);
    return std::unexpected(std::move(applied).error());
  }
  return *std::move(applied);
}

}  // namespace

CommandResult<std::optional<MutationResult>> insert_document_image(state::AppState& state,
                                                                   platform::Dialogs& dialogs,
                                                                   std::string_view window_label,
                                                                   const InsertImageRequest& request) {
  // Refused before the dialog opens, so another window cannot even bring it up.
  if (window_label != kMainWindow)
    return std::unexpected(image_error(kImageWindowForbidden, kInsertWindowForbiddenMessage));
  auto answer = dialogs.open_file(platform::DialogRequest{{{"图片", {"png", "jpg", "jpeg"}}}, "", {}});
  if (!answer) return std::optional<MutationResult>();
  fs::path picked;
  // The answer is either a path or a URL. A URL counts only if it maps to a local path; otherwise
  // the call ends with a path error before any file is read.
  if (const auto* path = std::get_if<fs::path>(&*answer)) {
    picked = *path;
  } else {
    auto local = platform::local_path_of_url(std::get<platform::DialogUrl>(*answer).url);
    if (!local) return std::unexpected(image_error(kImagePathInvalid, kPickedPathInvalidMessage));
    picked = *local;
  }
  // The bytes are read once and passed on, so inspection, hash, size and stored file all describe
  // the same content even if the picked file changes later.
  std::string bytes = TRY(checked_selected_file(picked));
  return std::optional<MutationResult>(TRY(insert_image_bytes(state, request, picked, bytes)));
}

CommandResult<DocumentImageData> read_document_image(state::AppState& state, std::string_view window_label,
                                                     std::string_view document_id,
                                                     std::string_view attachment_id) {
  if (window_label != kMainWindow)
    return std::unexpected(image_error(kImageWindowForbidden, kReadWindowForbiddenMessage));
  auto transition = TRY(state::read_lock(state.profile_transition(), state::kProfileTransitionLockName));
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<DocumentImageData> {
    // The lookup takes the document id along with the attachment id, and the file is then located
    // from the row, not from the caller's text.
    auto row = TRY(store.attachments().get_document_attachment(attachment_id, document_id));
    fs::path root = TRY(source_root(state));
    std::string bytes = TRY(load_attachment_bytes(root, row));
    // Base64 turns 3 bytes into 4 characters, so an image at the 20 MiB limit becomes about 27 MiB
    // of text held alongside the raw bytes.
    return DocumentImageData{std::string(attachment_id), row.media_type, base64_encode(bytes)};
  });
}

std::string document_image_data_json(const DocumentImageData& data) {
  // Keys appear in the order of the calls, so moving a pair changes the order the header promises.
  core::json::JsonWriter out;
  out.begin_object();
  out.key("attachmentId");
  out.string(data.attachment_id);
  out.key("mediaType");
  out.string(data.media_type);
  out.key("dataBase64");
  out.string(data.data_base64);
  out.end_object();
  return out.take();
}

}  // namespace orvo::desktop::document_assets
