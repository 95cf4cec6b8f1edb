/*
 * Turns a gesture on whole blocks into a short list of patch operations against the document it
 * has just read. The plain functions pass a lambda to with_repository, and their `_in_repository`
 * twins do the work on the store. There, current_document gets the revision the caller expects,
 * the request is checked, the operations are built in order, and apply_human_change receives them
 * with the block to focus. Hashes from the request travel inside the operations, so each edit
 * names the state of the block it was based on. A failing step returns its error through TRY
 * before apply_human_change is reached.
 */
#include "desktop/document_mutations/block_structure.h"

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "desktop/document_mutations/document_mutation_texts.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::document_mutations {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::patch::PatchOperations;

// A range test, so Heading1 to Heading6 must stay adjacent and in order in BlockKind; another kind
// placed between them would count as a heading.
bool is_heading(BlockKind kind) { return kind >= BlockKind::Heading1 && kind <= BlockKind::Heading6; }

}  // namespace

CommandResult<BlockContent> split_content(const Block& block, std::string text) {
  const BlockKind kind = is_heading(block.kind) ? BlockKind::Paragraph : block.kind;
  BlockContent content = TRY(inline_content(block, kind, std::move(text)));
  // Has to follow inline_content, which carries the old properties over: splitting a ticked to-do
  // would otherwise give a ticked second half.
  if (kind == BlockKind::Todo) content.properties.mutable_value()["checked"] = false;
  return content;
}

// The template is stored three times (content, markdown_source, body) and the language twice
// (body, properties), so a change to one copy has to be made in the others too.
BlockContent mermaid_content() {
  BlockContent content;
  content.kind = BlockKind::CodeBlock;
  content.content = std::string(kMermaidTemplate);
  content.markdown_source = std::string(kMermaidTemplate);
  content.body = core::rich_text::CodeContent{std::string(kMermaidTemplate), "mermaid"};
  content.properties.mutable_value()["language"] = "mermaid";
  return content;
}

MutationOutcome split_block(state::AppState& state, const SplitRequest& request) {
  return with_repository(
      state, [&](storage::ProfileStore& store) { return split_block_in_repository(store, request); });
}

MutationOutcome split_block_in_repository(storage::ProfileStore& store, const SplitRequest& request) {
  const core::model::Document document =
      TRY(current_document(store, request.document_id, request.expected_revision));
  const Block* block = document.block(request.block_id);
  if (block == nullptr) return std::unexpected(block_not_found());
  BlockContent first = TRY(retained_content(*block, request.before_content));
  // Hash of the block as the replace below leaves it. The insert names this one for its anchor,
  // not request.expected_hash, and it must be computed before first is moved away.
  std::string first_hash = first.content_hash();
  // Code takes no inline body: both halves of a split code block are code of its language.
  BlockContent tail = block->kind == BlockKind::CodeBlock
                          ? TRY(retained_content(*block, request.after_content))
                          : TRY(split_content(*block, request.after_content));
  Block second = TRY(make_block(std::move(tail), texts::kInvalidParagraphMessage));
  // Copied while second still owns its id; second is moved into the insert below.
  std::string focus = second.id;
  PatchOperations operations;
  // The replace has to come before the insert, whose anchor hash matches the block only once its
  // content is the text before the caret.
  operations.emplace_back(
      core::patch::ReplaceBlock{request.block_id, request.expected_hash, std::move(first)});
  operations.emplace_back(
      core::patch::InsertBlock{request.block_id, std::move(first_hash), std::move(second)});
  return apply_human_change(store, document, std::move(operations), std::move(focus));
}

MutationOutcome merge_block_backward(state::AppState& state, const MergeRequest& request) {
  return with_repository(state, [&](storage::ProfileStore& store) {
    return merge_block_backward_in_repository(store, request);
  });
}

MutationOutcome merge_block_backward_in_repository(storage::ProfileStore& store,
                                                   const MergeRequest& request) {
  const core::model::Document document =
      TRY(current_document(store, request.document_id, request.expected_revision));
  const std::optional<std::size_t> index = block_index(document, request.block_id);
  if (!index) return std::unexpected(block_not_found());
  // Testing for zero first keeps *index - 1 from wrapping. The first block has nothing above it
  // and gets the same error as a block whose neighbour is no longer the one the request names.
  if (*index == 0 || document.blocks[*index - 1].id != request.previous_block_id)
    return std::unexpected(
        CommandError::make(texts::kStaleBlockPositionCode, texts::kPreviousBlockChangedMessage));
  const Block& previous = document.blocks[*index - 1];
  // The merge reads the stored text of the previous block, so its hash is compared before that
  // text is used. The hash of the block being removed goes along in its DeleteBlock.
  if (previous.content_hash != request.previous_expected_hash)
    return std::unexpected(
        CommandError::make(texts::kStaleBlockHashCode, texts::kPreviousBlockChangedMessage));
  // Joined with no separator: "ab" above and "cd" below give "abcd". The upper text comes from the
  // document, the lower one from the request.
  BlockContent merged = TRY(retained_content(previous, editor_source(previous) + request.current_content));
  PatchOperations operations;
  operations.emplace_back(core::patch::ReplaceBlock{request.previous_block_id, request.previous_expected_hash,
                                                    std::move(merged)});
  operations.emplace_back(core::patch::DeleteBlock{request.block_id, request.expected_hash});
  return apply_human_change(store, document, std::move(operations), request.previous_block_id);
}

MutationOutcome insert_block(state::AppState& state, const InsertRequest& request) {
  return with_repository(
      state, [&](storage::ProfileStore& store) { return insert_block_in_repository(store, request); });
}

// The anchor is optional, and its id and hash are passed on as given, with no look-up here.
MutationOutcome insert_block_in_repository(storage::ProfileStore& store, const InsertRequest& request) {
  const core::model::Document document =
      TRY(current_document(store, request.document_id, request.expected_revision));
  // A kind that default_content refuses ends the call here, before a block is made.
  BlockContent content = TRY(default_content(request.kind, std::string()));
  Block block = TRY(make_block(std::move(content), texts::kNewBlockInvalidMessage));
  std::string focus = block.id;
  PatchOperations operations;
  operations.emplace_back(
      core::patch::InsertBlock{request.after_block_id, request.expected_after_hash, std::move(block)});
  return apply_human_change(store, document, std::move(operations), std::move(focus));
}

MutationOutcome insert_mermaid_block(state::AppState& state, const MermaidRequest& request) {
  return with_repository(state, [&](storage::ProfileStore& store) {
    return insert_mermaid_block_in_repository(store, request);
  });
}

MutationOutcome insert_mermaid_block_in_repository(storage::ProfileStore& store,
                                                   const MermaidRequest& request) {
  const core::model::Document document =
      TRY(current_document(store, request.document_id, request.expected_revision));
  const Block* anchor = document.block(request.after_block_id);
  // Two failures are told apart: an anchor that is gone and one whose content has changed since
  // the caller saw it. Both messages speak of the insert position instead of a target block.
  if (anchor == nullptr)
    return std::unexpected(CommandError::make(texts::kBlockNotFoundCode, texts::kInsertAnchorMissingMessage));
  if (anchor->content_hash != request.expected_after_hash)
    return std::unexpected(
        CommandError::make(texts::kStaleBlockHashCode, texts::kInsertAnchorChangedMessage));
  Block block = TRY(make_block(mermaid_content(), texts::kMermaidInvalidMessage));
  std::string focus = block.id;
  PatchOperations operations;
  operations.emplace_back(
      core::patch::InsertBlock{request.after_block_id, request.expected_after_hash, std::move(block)});
  return apply_human_change(store, document, std::move(operations), std::move(focus));
}

MutationOutcome move_block(state::AppState& state, const MoveRequest& request) {
  return with_repository(
      state, [&](storage::ProfileStore& store) { return move_block_in_repository(store, request); });
}

// target_index is the block's position in the finished list, not a gap in the present one.
MutationOutcome move_block_in_repository(storage::ProfileStore& store, const MoveRequest& request) {
  const core::model::Document document =
      TRY(current_document(store, request.document_id, request.expected_revision));
  const std::optional<std::size_t> index = block_index(document, request.block_id);
  if (!index) return std::unexpected(block_not_found());
  // With three blocks, targets 0 to 2 pass and 3 is refused. The anchor search below relies on
  // this bound.
  if (request.target_index >= document.blocks.size())
    return std::unexpected(
        CommandError::make(texts::kInvalidBlockPositionCode, texts::kInvalidBlockPositionMessage));
  if (request.target_index == *index)
    return std::unexpected(
        CommandError::make(texts::kUnchangedBlockPositionCode, texts::kUnchangedBlockPositionMessage));
  // Both anchor fields stay empty for target 0, since a block moved to the front has none before
  // it.
  core::patch::MoveBlock move{request.block_id, request.expected_hash, std::nullopt, std::nullopt};
  // The guard also keeps target_index - 1 from wrapping, as the index is unsigned.
  if (request.target_index > 0) {
    // The anchor is the block that ends up directly before the moved one:
    // among the other blocks, the one at target_index - 1.
    std::size_t others = 0;
    for (const Block& block : document.blocks) {
      // Leaving the moved block uncounted makes one rule serve both directions. In A B C D, moving
      // A to 2 looks at B C D, picks C and gives B C A D; moving D to 1 looks at A B C, picks A
      // and gives A D B C.
      if (block.id == request.block_id) continue;
      // Compares the count before raising it. There are size - 1 other blocks and target_index - 1
      // is at most size - 2, so a match is found.
      if (others++ == request.target_index - 1) {
        move.after_block_id = block.id;
        move.expected_after_hash = block.content_hash;
        break;
      }
    }
  }
  PatchOperations operations;
  operations.emplace_back(std::move(move));
  return apply_human_change(store, document, std::move(operations), request.block_id);
}

MutationOutcome delete_block(state::AppState& state, const DeleteRequest& request) {
  return with_repository(
      state, [&](storage::ProfileStore& store) { return delete_block_in_repository(store, request); });
}

MutationOutcome delete_block_in_repository(storage::ProfileStore& store, const DeleteRequest& request) {
  const core::model::Document document =
      TRY(current_document(store, request.document_id, request.expected_revision));
  const std::optional<std::size_t> index = block_index(document, request.block_id);
  if (!index) return std::unexpected(block_not_found());
  // Worked out on the list as it stands before the delete, so for the first block the one below is
  // still at index 1. Deleting the sole block leaves focus empty.
  std::optional<std::string> focus;
  if (*index > 0)
    focus = document.blocks[*index - 1].id;
  else if (document.blocks.size() > 1)
    focus = document.blocks[1].id;
  PatchOperations operations;
  operations.emplace_back(core::patch::DeleteBlock{request.block_id, request.expected_hash});
  return apply_human_change(store, document, std::move(operations), std::move(focus));
}

}  // namespace orvo::desktop::document_mutations
