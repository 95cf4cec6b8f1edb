/*
 * Replaces the content of one block in a stored document. The block's kind decides how the new
 * text is read, the old properties are put back on the result, and the replacement then goes to
 * the change log as a change with a single operation. Loading, building and applying all happen
 * inside one with_repository call, and an error while loading or building returns before the
 * change log is asked to apply anything.
 */
#include "desktop/workspace_commands/block_update.h"

#include <nlohmann/json.hpp>

#include "core/id/new_id.h"
#include "core/markdown/markdown_import.h"
#include "core/result.h"
#include "core/time/timestamp.h"
#include "desktop/workspace_commands/repository_access.h"
#include "desktop/workspace_commands/workspace_texts.h"
#include "storage/change_log/change_log_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::workspace_commands {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;

// The code itself, stored as typed; the language from the block's property
// when it is a JSON string.
BlockContent code_block_content(const Block& block, std::string text) {
  const nlohmann::json& properties = block.properties.value();
  // Stays empty when the property is missing or is not a string.
  std::string language;
  if (auto it = properties.find("language"); it != properties.end() && it->is_string())
    language = it->get<std::string>();
  BlockContent content;
  content.kind = BlockKind::CodeBlock;
  content.content = text;
  content.markdown_source = text;
  content.body = core::rich_text::CodeContent{std::move(text), std::move(language)};
  return content;
}

CommandResult<BlockContent> table_content(std::string_view text) {
  auto parsed = TRY(core::markdown::parse_markdown(text));
  // The text must be one table and nothing else; a paragraph after it, for instance, makes two
  // blocks and is refused.
  if (parsed.size() != 1 || parsed.front().kind != BlockKind::Table)
    return std::unexpected(CommandError::make(kInvalidMarkdownTableCode, kInvalidMarkdownTableMessage));
  BlockContent content = parsed.front().as_content();
  content.original_markdown.reset();
  return content;
}

CommandResult<BlockContent> content_for(const Block& block, std::string text) {
  // Goes by the kind of the existing block, not by what the text looks like: "# x" entered into a
  // code block stays those three characters of code.
  switch (block.kind) {
    case BlockKind::CodeBlock: return code_block_content(block, std::move(text));
    case BlockKind::Table: return table_content(text);
    default: return BlockContent::from_inline_markdown(block.kind, std::move(text));
  }
}

}  // namespace

CommandResult<BlockContent> update_block_replacement(const Block& block, std::string text) {
  BlockContent replacement = TRY(content_for(block, std::move(text)));
  // An update never adds, removes or changes a property.
  replacement.properties = block.properties;
  return replacement;
}

CommandResult<MutationResult> update_block(state::AppState& state, std::string document_id,
                                           std::string block_id, std::string content,
                                           std::string expected_hash) {
  // The lambda moves content, block_id and expected_hash out of its captures, so it can do its
  // work only once.
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<MutationResult> {
    core::model::Document document = TRY(store.get_document(document_id));
    // Comes from document, so its last use has to stay ahead of the move of document into
    // apply_change below.
    const Block* block = document.block(block_id);
    if (block == nullptr)
      return std::unexpected(CommandError::make(kBlockNotFoundCode, kBlockNotFoundMessage));
    core::patch::ChangeSet change;
    change.device_id = store.bootstrap_state().device_id;
    change.id = core::new_id();
    BlockContent replacement = TRY(update_block_replacement(*block, std::move(content)));
    change.workspace_id = document.workspace_id;
    change.document_id = document.id;
    change.base_revision = document.revision;
    change.actor = core::patch::ChangeActor::Human;
    // expected_hash is not compared here; it travels with the operation to apply_change.
    change.operations.push_back(
        core::patch::ReplaceBlock{std::move(block_id), std::move(expected_hash), std::move(replacement)});
    change.created_at = store.clock()();
    // The document was loaded just now under the same mutex: the change log
    // takes it instead of decoding every block again when the rows still hold it.
    storage::ApplyOutcome outcome = TRY(store.change_log().apply_change(change, std::move(document)));
    // The local document has been moved away, so the result takes the one in outcome.
    return MutationResult{std::move(outcome.document), std::move(change.id), std::nullopt};
  });
}

}  // namespace orvo::desktop::workspace_commands
