/*
 * Supplies the steps that a block-editing command strings together. The Document returned by
 * current_document is later handed to apply_human_change, so the commit is made against the same
 * snapshot that was checked. In between, the content builders turn editor text into a
 * BlockContent, and make_block turns that into a Block. These functions keep no state and take no
 * lock themselves, so the caller must hold the store across the whole sequence. Expected refusals
 * come back as CommandError values.
 */
#include "desktop/document_mutations/frame.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/document_mutations/document_mutation_texts.h"
#include "desktop/state/app_state.h"
#include "storage/documents/document_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::document_mutations {
namespace {

using core::model::BlockContent;
using core::model::BlockKind;

}  // namespace

CommandResult<core::model::Document> current_document(storage::ProfileStore& store,
                                                      std::string_view document_id,
                                                      std::int64_t expected_revision) {
  auto document = TRY(store.get_document(document_id));
  // Any difference is refused, not just an older view: expecting 7 while the store has 5 fails as
  // well.
  if (document.revision != expected_revision) {
    return std::unexpected(CommandError::make(
        texts::kRevisionConflictCode,
        fmt::format("文档已变化：预期 revision {}，当前为 {}", expected_revision, document.revision)));
  }
  return document;
}

MutationOutcome apply_human_change(storage::ProfileStore& store, const core::model::Document& document,
                                   core::patch::PatchOperations operations,
                                   std::optional<std::string> focus_block_id) {
  auto applied = TRY(store.documents().apply_human_change(document, std::move(operations)));
  MutationResult result = mutation_result(std::move(applied));
  result.focus_block_id = std::move(focus_block_id);
  return result;
}

CommandResult<BlockContent> inline_content(const core::model::Block& block, BlockKind kind,
                                           std::string markdown) {
  auto content = BlockContent::from_inline_markdown(kind, std::move(markdown));
  if (!content) return std::unexpected(invalid_block(texts::kInvalidParagraphMessage));
  // Replaces whatever properties the parser set. When `kind` differs from the block's own kind,
  // the old kind's properties come along and the new kind's defaults are not added.
  content->properties = block.properties;
  return *std::move(content);
}

CommandResult<BlockContent> retained_content(const core::model::Block& block, std::string text) {
  // Code must stay literal, so it bypasses the inline Markdown parser.
  if (block.kind != BlockKind::CodeBlock) return inline_content(block, block.kind, std::move(text));
  const nlohmann::json& properties = block.properties.value();
  const auto language = properties.find("language");
  BlockContent content;
  content.kind = BlockKind::CodeBlock;
  content.content = text;
  content.markdown_source = text;
  content.properties = block.properties;
  // The move comes last because `text` was copied into both fields above. A "language" that is
  // missing or not a string gives an empty one here, while the copied properties keep the original
  // value.
  content.body = core::rich_text::CodeContent{
      std::move(text),
      language != properties.end() && language->is_string() ? language->get<std::string>() : std::string()};
  return content;
}

CommandResult<BlockContent> default_content(BlockKind kind, std::string text) {
  if (kind == BlockKind::CodeBlock) {
    BlockContent content;
    content.kind = kind;
    content.content = text;
    content.markdown_source = text;
    // The language lives in both the properties and the body, so the two are set alike.
    content.properties.mutable_value()["language"] = "";
    content.body = core::rich_text::CodeContent{std::move(text), ""};
    return content;
  }
  if (kind == BlockKind::ThematicBreak) {
    // Only an empty string passes; a single space is already refused.
    if (!text.empty()) return std::unexpected(invalid_block(texts::kThematicBreakTextMessage));
    BlockContent content;
    content.kind = kind;
    content.markdown_source = "---";
    return content;
  }
  if (kind == BlockKind::Table) return std::unexpected(invalid_block(texts::kTableByCommandMessage));
  auto content = BlockContent::from_inline_markdown(kind, std::move(text));
  if (!content) return std::unexpected(invalid_block(texts::kInvalidParagraphMessage));
  // Starts at 1 whatever the neighbouring items are, as no document is consulted here.
  if (kind == BlockKind::OrderedListItem) content->properties.mutable_value()["ordinal"] = 1;
  if (kind == BlockKind::Todo) content->properties.mutable_value()["checked"] = false;
  return *std::move(content);
}

CommandResult<core::model::Block> make_block(BlockContent content, std::string_view refusal) {
  auto block = core::model::Block::create(std::move(content));
  if (!block) return std::unexpected(invalid_block(refusal));
  return *std::move(block);
}

const std::string& editor_source(const core::model::Block& block) {
  // A Markdown source that is present but empty still wins over the content. The reference points
  // into `block`, which must outlive it.
  return block.markdown_source ? *block.markdown_source : block.content;
}

std::optional<std::size_t> block_index(const core::model::Document& document, std::string_view block_id) {
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    // Position 0 is a valid answer, distinct from nullopt. Inserting or deleting blocks can make a
    // returned position stale.
    if (document.blocks[i].id == block_id) return i;
  }
  return std::nullopt;
}

CommandError invalid_block(std::string_view message) {
  return CommandError::make(texts::kInvalidBlockCode, message);
}

CommandError block_not_found() {
  return CommandError::make(texts::kBlockNotFoundCode, texts::kBlockNotFoundMessage);
}

}  // namespace orvo::desktop::document_mutations
