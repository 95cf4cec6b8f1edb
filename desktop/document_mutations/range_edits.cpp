/*
 * Turns a cut or a Markdown paste into one ordered list of patch operations plus the id of the
 * block to focus, and hands both to apply_human_change. A cut first matches its selection against
 * the document, then chooses the operations by the kind of replacement; a paste goes straight to
 * the Markdown splice with one block as both ends. Unless the selected blocks are removed
 * outright, the first block is replaced in place, the others are deleted, and new blocks are then
 * chained after it. Each step can fail, and a failure returns before anything is applied.
 */
#include "desktop/document_mutations/range_edits.h"

#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "core/json/json_reader.h"
#include "core/markdown/markdown_import.h"
#include "core/result.h"
#include "desktop/document_mutations/block_structure.h"
#include "desktop/document_mutations/document_mutation_texts.h"
#include "desktop/document_mutations/tagged_record.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::document_mutations {
namespace {

using core::json::FieldSpec;
using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;
using core::json::NodeType;
using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::patch::DeleteBlock;
using core::patch::InsertBlock;
using core::patch::PatchOperations;
using core::patch::ReplaceBlock;

// Used only for the error on an unknown tag; read_range_replacement compares with its own
// literals, so a new variant has to be added in both places.
constexpr std::array<std::string_view, 3> kReplacementTags = {"inlineText", "structuredMarkdown",
                                                              "paragraphBreak"};

// The operations are in the order they are to be applied, and the focused block must be one that
// still exists after them.
struct Splice {
  PatchOperations operations;
  std::string focus_block_id;
};

// The Markdown splice over the range whose first block `first` (expected
// hash `first_hash`) keeps `before` and whose last block `last` keeps
// `after`; `deletes` remove the blocks between, after the head is replaced.
CommandResult<Splice> markdown_splice(const Block& first, const std::string& first_hash, const Block& last,
                                      PatchOperations deletes, const std::string& before,
                                      const std::string& markdown, const std::string& after) {
  auto parsed = core::markdown::parse_markdown(markdown);
  if (!parsed)
    return std::unexpected(
        CommandError::make(texts::kMarkdownPasteFailedCode, texts::kMarkdownPasteFailedMessage));
  // parse_markdown answers one empty paragraph for a text without blocks;
  // the guard stays for any reader that might answer none.
  if (parsed->empty())
    return std::unexpected(CommandError::make(texts::kEmptyMarkdownCode, texts::kEmptyMarkdownMessage));
  // The blocks are moved out of `parsed` through this view, so `parsed` has to outlive the loop
  // below.
  std::span<Block> pasted(*parsed);
  BlockContent head;
  // With nothing kept before the caret, the first pasted block takes over the first block's place
  // and id, so no empty block is left above it. Pasting A and B then replaces with A and inserts
  // B; with "x" before the caret, the block keeps "x" and both A and B are inserted.
  if (before.empty()) {
    head = pasted.front().as_content();
    pasted = pasted.subspan(1);
  } else {
    head = TRY(inline_content(first, first.kind, before));
  }
  std::string anchor_id = first.id;
  // Taken before `head` is moved away: the next insert names the first block by the hash it has
  // after the replacement, not by `first_hash`.
  std::string anchor_hash = head.content_hash();
  Splice splice{{}, first.id};
  splice.operations.emplace_back(ReplaceBlock{first.id, first_hash, std::move(head)});
  for (auto& operation : deletes) splice.operations.push_back(std::move(operation));
  for (Block& block : pasted) {
    // Copied before the block is moved into its insert, since the next insert needs both as its
    // anchor. Anchoring every insert to the first block instead would put the pasted blocks in
    // reverse order.
    std::string id = block.id;
    std::string hash = block.content_hash;
    splice.operations.emplace_back(
        InsertBlock{std::move(anchor_id), std::move(anchor_hash), std::move(block)});
    anchor_id = id;
    anchor_hash = std::move(hash);
    // Focus ends on the last pasted block, not on the tail. When the only pasted block became the
    // head, the loop does not run and focus stays on the first block.
    splice.focus_block_id = std::move(id);
  }
  // The text after the caret becomes a block of its own behind the pasted ones, its content
  // derived from the last block.
  if (!after.empty()) {
    BlockContent tail_content = TRY(split_content(last, after));
    Block tail = TRY(make_block(std::move(tail_content), texts::kPastedTailInvalidMessage));
    splice.operations.emplace_back(
        InsertBlock{std::move(anchor_id), std::move(anchor_hash), std::move(tail)});
  }
  return splice;
}

CommandError range_error(std::string_view code, std::string_view message) {
  return CommandError::make(code, message);
}

// The selected run, checked against the document: both ends exist, in
// order, the run matches the selection one by one (id and hash), and no text
// is kept in an atomic first or last block.
CommandResult<std::span<const Block>> selected_range(const core::model::Document& document,
                                                     const CutRequest& request) {
  // front() and back() need a non-empty selection, which cut_blocks_in_repository checks
  // beforehand.
  const std::optional<std::size_t> first = block_index(document, request.selected_block_ids.front());
  const std::optional<std::size_t> last =
      first ? block_index(document, request.selected_block_ids.back()) : std::nullopt;
  if (!first || !last) return std::unexpected(block_not_found());
  // Has to precede the span: the indexes are unsigned, so a reversed selection would wrap into a
  // huge length.
  if (*last < *first)
    return std::unexpected(range_error(texts::kInvalidBlockRangeCode, texts::kBlockRangeOrderMessage));
  // A view into document.blocks, so the document must outlive it. Ends at 2 and 5 give 5 - 2 + 1 =
  // 4 blocks.
  const std::span<const Block> range(document.blocks.data() + *first, *last - *first + 1);
  // Comparing the sizes first keeps the loop within the request's lists. It also catches gaps:
  // naming only blocks 2 and 4 spans three blocks against two ids and is refused as stale.
  bool matches = range.size() == request.selected_block_ids.size();
  for (std::size_t i = 0; matches && i < range.size(); ++i) {
    matches = range[i].id == request.selected_block_ids[i] &&
              range[i].content_hash == request.selected_expected_hashes[i];
  }
  if (!matches)
    return std::unexpected(range_error(texts::kStaleBlockRangeCode, texts::kStaleBlockRangeMessage));
  if ((is_atomic_kind(range.front().kind) && !request.before_content.empty()) ||
      (is_atomic_kind(range.back().kind) && !request.after_content.empty()))
    return std::unexpected(
        range_error(texts::kInvalidAtomicBlockRangeCode, texts::kInvalidAtomicBlockRangeMessage));
  return range;
}

// Either removes the blocks whole or leaves the kept text in the first block. Text at an atomic
// end was refused by selected_range, so retained_content is not given an atomic block here.
CommandResult<Splice> cut_without_replacement(const core::model::Document& document,
                                              std::span<const Block> range, const CutRequest& request,
                                              PatchOperations deletes) {
  const Block& first = range.front();
  const std::string& first_hash = request.selected_expected_hashes.front();
  const std::string& before = request.before_content;
  const std::string& after = request.after_content;
  Splice splice{{}, first.id};
  BlockContent head;
  if (before.empty() && after.empty()) {
    // Deleting the first block too is possible only while some other block remains in the
    // document.
    if (range.size() < document.blocks.size()) {
      splice.operations.emplace_back(DeleteBlock{first.id, first_hash});
      for (auto& operation : deletes) splice.operations.push_back(std::move(operation));
      // Valid because `range` points into document.blocks.
      const std::size_t first_index = static_cast<std::size_t>(&first - document.blocks.data());
      const std::size_t after_last = first_index + range.size();
      // Focus goes to the block before the cut, else to the one after it. Cutting blocks 2 and 3
      // focuses 1; cutting 0 and 1 focuses 2, which exists because the range is shorter than the
      // document.
      splice.focus_block_id =
          first_index > 0 ? document.blocks[first_index - 1].id : document.blocks[after_last].id;
      return splice;
    }
    // The whole document was selected: its first block stays as an empty paragraph, so that the
    // document keeps a block.
    head = TRY(default_content(BlockKind::Paragraph, std::string()));
  } else if (before.empty()) {
    // Only the last block keeps text, so its content is retained, but under the first block's id.
    head = TRY(retained_content(range.back(), after));
  } else {
    // The two remainders join in the first block: "ab" and "yz" become "abyz", and the last
    // block's kind is dropped.
    head = TRY(retained_content(first, before + after));
  }
  splice.operations.emplace_back(ReplaceBlock{first.id, first_hash, std::move(head)});
  for (auto& operation : deletes) splice.operations.push_back(std::move(operation));
  return splice;
}

CommandResult<Splice> cut_operations(const core::model::Document& document, std::span<const Block> range,
                                     const CutRequest& request) {
  PatchOperations deletes;
  // Starts at 1 because each branch below deals with the first block itself.
  for (std::size_t i = 1; i < range.size(); ++i)
    deletes.emplace_back(DeleteBlock{range[i].id, request.selected_expected_hashes[i]});
  const Block& first = range.front();
  const std::string& first_hash = request.selected_expected_hashes.front();
  if (!request.replacement) return cut_without_replacement(document, range, request, std::move(deletes));
  if (const auto* text = std::get_if<InlineText>(&*request.replacement)) {
    // Typed text joins both remainders in one block: "ab", "X" and "yz" give "abXyz".
    BlockContent head =
        TRY(range_left_content(first, request.before_content + text->text + request.after_content));
    Splice splice{{}, first.id};
    splice.operations.emplace_back(ReplaceBlock{first.id, first_hash, std::move(head)});
    for (auto& operation : deletes) splice.operations.push_back(std::move(operation));
    return splice;
  }
  if (std::holds_alternative<ParagraphBreak>(*request.replacement)) {
    BlockContent left = TRY(range_left_content(first, request.before_content));
    // The insert below names the first block as the replacement leaves it, so the hash is taken
    // before `left` is moved.
    std::string left_hash = left.content_hash();
    BlockContent right_content = TRY(range_right_content(range.back(), request.after_content));
    Block right = TRY(make_block(std::move(right_content), texts::kParagraphBreakInvalidMessage));
    // The caret moves on to the new right-hand block, which exists even when no text follows the
    // break.
    Splice splice{{}, right.id};
    splice.operations.emplace_back(ReplaceBlock{first.id, first_hash, std::move(left)});
    for (auto& operation : deletes) splice.operations.push_back(std::move(operation));
    splice.operations.emplace_back(InsertBlock{first.id, std::move(left_hash), std::move(right)});
    return splice;
  }
  // The only alternative left; a variant added without its own branch above would make std::get
  // throw here.
  const auto& markdown = std::get<StructuredMarkdown>(*request.replacement);
  return markdown_splice(first, first_hash, range.back(), std::move(deletes), request.before_content,
                         markdown.markdown, request.after_content);
}

}  // namespace

JsonResult<DocumentRangeReplacement> read_range_replacement(const Node& node) {
  const std::string tag = TRY(variant_tag(node, "kind", "DocumentRangeReplacement"));
  if (tag == "inlineText") {
    InlineText replacement;
    const std::array<FieldSpec, 1> fields = {
        FieldSpec{"text", true, core::json::store_into(replacement.text, core::json::read_string)}};
    TRY(core::json::read_fields(node, fields));
    return replacement;
  }
  if (tag == "structuredMarkdown") {
    StructuredMarkdown replacement;
    const std::array<FieldSpec, 1> fields = {
        FieldSpec{"markdown", true, core::json::store_into(replacement.markdown, core::json::read_string)}};
    TRY(core::json::read_fields(node, fields));
    return replacement;
  }
  // Carries no fields, so nothing besides the tag is read.
  if (tag == "paragraphBreak") return ParagraphBreak{};
  return std::unexpected(core::json::unknown_variant(tag, kReplacementTags));
}

// selected_range and both range_*_content functions rely on this list, so a new kind that keeps no
// partial text belongs here.
bool is_atomic_kind(BlockKind kind) {
  return kind == BlockKind::Table || kind == BlockKind::ThematicBreak || kind == BlockKind::Image ||
         kind == BlockKind::FileReference;
}

// In a cut, text for an atomic block comes from the replacement or a later block: typing "x" over
// an image leaves a paragraph "x".
CommandResult<BlockContent> range_left_content(const Block& block, std::string text) {
  if (is_atomic_kind(block.kind)) return default_content(BlockKind::Paragraph, std::move(text));
  return retained_content(block, std::move(text));
}

CommandResult<BlockContent> range_right_content(const Block& block, std::string text) {
  if (is_atomic_kind(block.kind)) return default_content(BlockKind::Paragraph, std::move(text));
  return split_content(block, std::move(text));
}

MutationOutcome cut_blocks(state::AppState& state, const CutRequest& request) {
  return with_repository(
      state, [&](storage::ProfileStore& store) { return cut_blocks_in_repository(store, request); });
}

MutationOutcome cut_blocks_in_repository(storage::ProfileStore& store, const CutRequest& request) {
  // Both lists are indexed in step from here on, and selected_range reads their ends, so empty or
  // uneven lists must stop here.
  if (request.selected_block_ids.empty() ||
      request.selected_block_ids.size() != request.selected_expected_hashes.size())
    return std::unexpected(range_error(texts::kInvalidBlockRangeCode, texts::kInvalidBlockRangeMessage));
  // Kept until the change is applied, as `range` points into its blocks.
  const core::model::Document document =
      TRY(current_document(store, request.document_id, request.expected_revision));
  const std::span<const Block> range = TRY(selected_range(document, request));
  Splice splice = TRY(cut_operations(document, range, request));
  return apply_human_change(store, document, std::move(splice.operations), std::move(splice.focus_block_id));
}

MutationOutcome paste_markdown(state::AppState& state, const PasteRequest& request) {
  return with_repository(
      state, [&](storage::ProfileStore& store) { return paste_markdown_in_repository(store, request); });
}

MutationOutcome paste_markdown_in_repository(storage::ProfileStore& store, const PasteRequest& request) {
  const core::model::Document document =
      TRY(current_document(store, request.document_id, request.expected_revision));
  const Block* block = document.block(request.block_id);
  if (block == nullptr) return std::unexpected(block_not_found());
  // The block is both first and last, so there is nothing to delete. Pasting P and Q between "ab"
  // and "cd" gives "ab", P, Q, "cd". The expected hash is not compared here but travels in the
  // ReplaceBlock.
  Splice splice = TRY(markdown_splice(*block, request.expected_hash, *block, {}, request.before_content,
                                      request.markdown, request.after_content));
  return apply_human_change(store, document, std::move(splice.operations), std::move(splice.focus_block_id));
}

}  // namespace orvo::desktop::document_mutations
