/*
 * Decodes an editor selection and a command from JSON nodes, then carries the command out on a run
 * of neighbouring blocks. The two read functions produce typed values.
 * apply_editor_command_in_repository reads the document, has selected_blocks match the entries
 * against it, and lets command_operations choose the builder for the command. The operations go to
 * apply_human_change with the first selected block as focus, and an empty list becomes an error
 * instead of an empty change. The builders read blocks through a span into the document, which
 * must outlive it. The to-do checkbox takes a shorter path of its own on a single block.
 */
#include "desktop/document_mutations/editor_commands.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/json/json_reader.h"
#include "core/result.h"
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
using core::patch::PatchOperations;
using core::patch::ReplaceBlock;

// Passed to the error for an unknown tag. read_block_editor_command spells the same tags in its
// comparisons, so a new command has to be added in both places.
constexpr std::array<std::string_view, 5> kCommandTags = {"setBlockKind", "replaceMarkdownSources",
                                                          "indentList", "setImageLayout", "mergeAsCodeBlock"};
// Alignment and size are compared with these lists as exact strings, so "Left" is refused.
constexpr std::array<std::string_view, 3> kImageAlignments = {"left", "center", "right"};
constexpr std::array<std::string_view, 4> kImageSizes = {"small", "medium", "large", "full"};
// The highest level indent_operations writes; list_level may still read a higher one from stored
// properties.
constexpr int kMaxIndent = 6;

CommandError error(std::string_view code, std::string_view message) {
  return CommandError::make(code, message);
}

JsonResult<EditorSelectionBlockInput> read_selection_entry(const Node& node) {
  if (node.type != NodeType::Object)
    return std::unexpected(core::json::invalid_type(node, "struct EditorSelectionBlockInput"));
  EditorSelectionBlockInput entry;
  const std::array<FieldSpec, 3> fields = {
      FieldSpec{"blockId", true, core::json::store_into(entry.block_id, core::json::read_string)},
      FieldSpec{"expectedHash", true, core::json::store_into(entry.expected_hash, core::json::read_string)},
      FieldSpec{"markdownSource", true,
                core::json::store_into(entry.markdown_source, core::json::read_string)},
  };
  // Fills entry through the specs above; an error leaves here, so a half-read entry is not
  // returned.
  TRY(core::json::read_fields(node, fields));
  return entry;
}

// Reads a whole number from -128 to 127. A number outside that range gets an error quoting its
// value, and a node of another type gets the invalid-type error.
JsonResult<std::int8_t> read_i8(const Node& node) {
  if (node.type == NodeType::Integer || node.type == NodeType::Unsigned) {
    // A node keeps its number in the member that fits its type, so the test picks the same one. It
    // runs before the narrowing below: 300 is refused here, where a bare cast would turn it into
    // 44.
    const bool fits = node.type == NodeType::Integer ? node.integer >= -128 && node.integer <= 127
                                                     : node.unsigned_integer <= 127;
    if (fits)
      return static_cast<std::int8_t>(
          node.type == NodeType::Integer ? node.integer : static_cast<std::int64_t>(node.unsigned_integer));
    const std::string value =
        node.type == NodeType::Integer ? std::to_string(node.integer) : std::to_string(node.unsigned_integer);
    return std::unexpected(JsonError{"invalid value: integer `" + value + "`, expected i8"});
  }
  return std::unexpected(core::json::invalid_type(node, "i8"));
}

// The selected blocks, checked against the document: they start at the first
// entry's block, fit in the document, match the entries one by one (id and
// hash) and hold no table.
CommandResult<std::span<const Block>> selected_blocks(
    const core::model::Document& document, const std::vector<EditorSelectionBlockInput>& selection) {
  // front() needs at least one entry; apply_editor_command_in_repository turns an empty selection
  // away before it calls this.
  const std::optional<std::size_t> first = block_index(document, selection.front().block_id);
  if (!first) return std::unexpected(block_not_found());
  const std::size_t n = selection.size();
  // Must precede the span, which would otherwise reach past the vector. In a document of five
  // blocks starting at index 3, two entries give 5 and pass, three give 6 and are refused.
  if (*first + n > document.blocks.size())
    return std::unexpected(error(texts::kInvalidEditorSelectionCode, texts::kSelectionOutOfRangeMessage));
  // A view, not a copy: it is valid only while the caller's document lives and its blocks vector
  // is left alone.
  const std::span<const Block> blocks(document.blocks.data() + *first, n);
  for (std::size_t i = 0; i < n; ++i) {
    // Comparing at equal offsets also demands that the entries be adjacent and in document order.
    // For blocks A B C, a selection of A and C fails at i = 1, where B stands.
    if (blocks[i].id != selection[i].block_id || blocks[i].content_hash != selection[i].expected_hash)
      return std::unexpected(error(texts::kStaleEditorSelectionCode, texts::kStaleEditorSelectionMessage));
  }
  if (std::ranges::any_of(blocks, [](const Block& block) { return block.kind == BlockKind::Table; }))
    return std::unexpected(error(texts::kUnsupportedEditorSelectionCode, texts::kTableSelectedMessage));
  return blocks;
}

// Carries the hash the entry was sent with, not one taken from the document; selected_blocks has
// already found the two equal.
ReplaceBlock replace(const EditorSelectionBlockInput& entry, BlockContent content) {
  return ReplaceBlock{entry.block_id, entry.expected_hash, std::move(content)};
}

CommandResult<PatchOperations> set_block_kind_operations(
    std::span<const Block> blocks, const std::vector<EditorSelectionBlockInput>& selection, BlockKind kind) {
  // Refused as targets only: a selected image or divider can still be converted to another kind.
  if (kind == BlockKind::Table || kind == BlockKind::ThematicBreak || kind == BlockKind::Image ||
      kind == BlockKind::FileReference)
    return std::unexpected(error(texts::kInvalidBlockKindCode, texts::kInsertOnlyKindMessage));
  // Code is the one target that joins the selection: three paragraphs become one code block, not
  // three.
  if (kind == BlockKind::CodeBlock) return merged_code_operations(blocks, selection);
  PatchOperations operations;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    const EditorSelectionBlockInput& entry = selection[i];
    // Both kind and text must match to skip here. A block already of the target kind but with
    // edited text goes on and is written with the new text.
    if (block.kind == kind && editor_source(block) == entry.markdown_source) continue;
    // A divider has no text, so whatever source was sent for it is dropped and the converted block
    // starts empty.
    std::string text = block.kind == BlockKind::ThematicBreak ? std::string() : entry.markdown_source;
    // A block that keeps its kind also keeps its properties through inline_content; a new kind
    // starts from the defaults for that kind.
    BlockContent content = block.kind == kind ? TRY(inline_content(block, kind, std::move(text)))
                                              : TRY(default_content(kind, text));
    // default_content knows nothing of the old block, so the list level is copied by hand. A list
    // block with indent 2 stays at 2 in another list kind; when either kind is not a list, the
    // level is not copied.
    if (core::model::is_list_kind(block.kind) && core::model::is_list_kind(kind)) {
      const nlohmann::json& properties = block.properties.value();
      if (auto indent = properties.find("indent"); indent != properties.end())
        content.properties.mutable_value()["indent"] = *indent;
    }
    // A second test, on the finished content: a source that differs in spelling but yields the
    // same hash produces no operation.
    if (content.content_hash() == block.content_hash) continue;
    operations.emplace_back(replace(entry, std::move(content)));
  }
  return operations;
}

CommandResult<PatchOperations> replace_sources_operations(
    std::span<const Block> blocks, const std::vector<EditorSelectionBlockInput>& selection) {
  PatchOperations operations;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    // One code block or divider anywhere in the selection refuses the whole command, since the
    // operations gathered for earlier blocks are dropped with the error.
    if (block.kind == BlockKind::CodeBlock || block.kind == BlockKind::ThematicBreak)
      return std::unexpected(
          error(texts::kUnsupportedEditorSelectionCode, texts::kInlineFormatOnCodeMessage));
    BlockContent content = TRY(inline_content(block, block.kind, selection[i].markdown_source));
    // Blocks the new source leaves unchanged are skipped; if that holds for the whole selection,
    // the caller gets an empty list and reports it.
    if (content.content_hash() == block.content_hash) continue;
    operations.emplace_back(replace(selection[i], std::move(content)));
  }
  return operations;
}

// The list level of a block: "indent" when it is an integer of zero or more.
int list_level(const Block& block) {
  const nlohmann::json& properties = block.properties.value();
  const auto indent = properties.find("indent");
  // A missing indent, a fraction such as 2.5 or a string such as "2" counts as level 0.
  if (indent == properties.end() || !indent->is_number_integer()) return 0;
  // is_number_integer also holds for unsigned numbers, which may be too large for int64, so they
  // are read separately. The cap of 1000 keeps the cast to int in range and still leaves levels
  // above kMaxIndent recognisable.
  if (indent->is_number_unsigned())
    return static_cast<int>(std::min<std::uint64_t>(indent->get<std::uint64_t>(), 1000));
  const std::int64_t level = indent->get<std::int64_t>();
  return level < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(level, 1000));
}

CommandResult<PatchOperations> indent_operations(std::span<const Block> blocks,
                                                 const std::vector<EditorSelectionBlockInput>& selection,
                                                 int delta) {
  // Steps of one level only, and a single block that is not a list refuses the whole selection.
  if ((delta != 1 && delta != -1) ||
      std::ranges::any_of(blocks, [](const Block& block) { return !core::model::is_list_kind(block.kind); }))
    return std::unexpected(error(texts::kInvalidListSelectionCode, texts::kInvalidListSelectionMessage));
  PatchOperations operations;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    const int current = list_level(block);
    const int sum = current + delta;
    // From 0 with -1 the sum is -1 and the level 0, so the block is skipped; from 6 with +1 it is
    // 7, clamped to 6 and skipped. A stored level of 9 becomes 6 in either direction.
    const int level = std::clamp(sum, 0, kMaxIndent);
    if (level == current) continue;
    BlockContent content = TRY(inline_content(block, block.kind, selection[i].markdown_source));
    // Level 0 is stored as no indent at all, which list_level reads back as 0. Going from 1 with
    // -1 erases the key.
    if (sum <= 0)
      content.properties.mutable_value().erase("indent");
    else
      content.properties.mutable_value()["indent"] = level;
    operations.emplace_back(replace(selection[i], std::move(content)));
  }
  return operations;
}

CommandResult<PatchOperations> image_layout_operations(
    std::span<const Block> blocks, const std::vector<EditorSelectionBlockInput>& selection,
    const SetImageLayout& layout) {
  // The size test stands first, so front() is evaluated only when there is exactly one block.
  const bool valid = blocks.size() == 1 && blocks.front().kind == BlockKind::Image &&
                     std::ranges::find(kImageAlignments, layout.alignment) != kImageAlignments.end() &&
                     std::ranges::find(kImageSizes, layout.size) != kImageSizes.end();
  if (!valid)
    return std::unexpected(error(texts::kInvalidImageLayoutCode, texts::kInvalidImageLayoutMessage));
  BlockContent content =
      TRY(inline_content(blocks.front(), BlockKind::Image, selection.front().markdown_source));
  // Overwrites just the two layout keys; the other properties that inline_content carried over
  // stay as they are.
  content.properties.mutable_value()["imageAlign"] = layout.alignment;
  content.properties.mutable_value()["imageSize"] = layout.size;
  PatchOperations operations;
  operations.emplace_back(replace(selection.front(), std::move(content)));
  return operations;
}

CommandResult<PatchOperations> command_operations(std::span<const Block> blocks,
                                                  const std::vector<EditorSelectionBlockInput>& selection,
                                                  const BlockEditorCommand& command) {
  if (const auto* kind = std::get_if<SetBlockKind>(&command))
    return set_block_kind_operations(blocks, selection, kind->block_kind);
  if (std::holds_alternative<ReplaceMarkdownSources>(command))
    return replace_sources_operations(blocks, selection);
  if (const auto* indent = std::get_if<IndentList>(&command))
    return indent_operations(blocks, selection, indent->delta);
  if (const auto* layout = std::get_if<SetImageLayout>(&command))
    return image_layout_operations(blocks, selection, *layout);
  // Takes whatever the tests above let through, which among the commands read here is
  // MergeAsCodeBlock. A new alternative needs its own test above, or it would merge the selection
  // into code.
  return merged_code_operations(blocks, selection);
}

}  // namespace

JsonResult<std::vector<EditorSelectionBlockInput>> read_editor_selection(const Node& node) {
  return core::json::read_list(node, read_selection_entry);
}

JsonResult<BlockEditorCommand> read_block_editor_command(const Node& node) {
  // The tag is read first because it decides which fields are expected; commands without fields
  // return at once.
  const std::string name = TRY(variant_tag(node, "command", "BlockEditorCommand"));
  if (name == "setBlockKind") {
    SetBlockKind command;
    const std::array<FieldSpec, 1> fields = {FieldSpec{
        "blockKind", true, core::json::store_into(command.block_kind, core::model::read_block_kind)}};
    TRY(core::json::read_fields(node, fields));
    return command;
  }
  if (name == "replaceMarkdownSources") return ReplaceMarkdownSources{};
  if (name == "indentList") {
    IndentList command;
    // Only the i8 range is enforced here: 200 fails in read_i8, while 5 is read and later refused
    // by indent_operations.
    const std::array<FieldSpec, 1> fields = {
        FieldSpec{"delta", true, core::json::store_into(command.delta, read_i8)}};
    TRY(core::json::read_fields(node, fields));
    return command;
  }
  if (name == "setImageLayout") {
    SetImageLayout command;
    // Any strings are accepted at this stage; image_layout_operations compares them with the
    // permitted values.
    const std::array<FieldSpec, 2> fields = {
        FieldSpec{"alignment", true, core::json::store_into(command.alignment, core::json::read_string)},
        FieldSpec{"size", true, core::json::store_into(command.size, core::json::read_string)}};
    TRY(core::json::read_fields(node, fields));
    return command;
  }
  if (name == "mergeAsCodeBlock") return MergeAsCodeBlock{};
  return std::unexpected(core::json::unknown_variant(name, kCommandTags));
}

// Joins the selection into one code block held by the first selected block. Both the
// mergeAsCodeBlock command and setBlockKind with CodeBlock end up here.
CommandResult<PatchOperations> merged_code_operations(
    std::span<const Block> blocks, const std::vector<EditorSelectionBlockInput>& selection) {
  if (std::ranges::any_of(blocks, [](const Block& block) {
        return block.kind == BlockKind::Table || block.kind == BlockKind::ThematicBreak;
      }))
    return std::unexpected(error(texts::kUnsupportedEditorSelectionCode, texts::kMergeTableOrBreakMessage));
  std::string code;
  for (std::size_t i = 0; i < selection.size(); ++i) {
    // The newline goes between sources, not after the last: "a" and "b" give two lines with no
    // trailing break, and a single block gets none.
    if (i > 0) code += '\n';
    code += selection[i].markdown_source;
  }
  BlockContent content = TRY(default_content(BlockKind::CodeBlock, std::move(code)));
  PatchOperations operations;
  // A single block that already has this content yields an empty list, which the caller reports as
  // unchanged. With two or more blocks there are deletions to make, so the test does not apply.
  if (blocks.size() == 1 && content.content_hash() == blocks.front().content_hash) return operations;
  // The first block is replaced and not deleted, so its id survives as the focus the caller has
  // already chosen. The others go, each under its own expected hash.
  operations.emplace_back(replace(selection.front(), std::move(content)));
  for (std::size_t i = 1; i < selection.size(); ++i)
    operations.emplace_back(DeleteBlock{selection[i].block_id, selection[i].expected_hash});
  return operations;
}

MutationOutcome apply_editor_command(state::AppState& state, std::string_view document_id,
                                     const std::vector<EditorSelectionBlockInput>& selection,
                                     const BlockEditorCommand& command, std::int64_t expected_revision) {
  return with_repository(state, [&](storage::ProfileStore& store) {
    return apply_editor_command_in_repository(store, document_id, selection, command, expected_revision);
  });
}

MutationOutcome apply_editor_command_in_repository(storage::ProfileStore& store, std::string_view document_id,
                                                   const std::vector<EditorSelectionBlockInput>& selection,
                                                   const BlockEditorCommand& command,
                                                   std::int64_t expected_revision) {
  // Checked before the document is read, and needed by the front() calls further down.
  if (selection.empty())
    return std::unexpected(error(texts::kInvalidEditorSelectionCode, texts::kEmptySelectionMessage));
  const core::model::Document document = TRY(current_document(store, document_id, expected_revision));
  const std::span<const Block> blocks = TRY(selected_blocks(document, selection));
  std::string focus = blocks.front().id;
  PatchOperations operations = TRY(command_operations(blocks, selection, command));
  // The builders leave out blocks that need no change, so an empty list means the command had no
  // effect; it is reported and not applied.
  if (operations.empty())
    return std::unexpected(
        error(texts::kUnchangedEditorSelectionCode, texts::kUnchangedEditorSelectionMessage));
  return apply_human_change(store, document, std::move(operations), std::move(focus));
}

MutationOutcome set_todo_checked(state::AppState& state, const TodoCheck& request) {
  return with_repository(
      state, [&](storage::ProfileStore& store) { return set_todo_checked_in_repository(store, request); });
}

MutationOutcome set_todo_checked_in_repository(storage::ProfileStore& store, const TodoCheck& request) {
  const core::model::Document document =
      TRY(current_document(store, request.document_id, request.expected_revision));
  const Block* block = document.block(request.block_id);
  if (block == nullptr) return std::unexpected(block_not_found());
  // The checkbox exists on to-dos alone; a block converted to another kind in the meantime ends
  // here.
  if (block->kind != BlockKind::Todo)
    return std::unexpected(error(texts::kInvalidBlockKindCode, texts::kTodoOnlyMessage));
  // The text comes from the request, so it is written together with the flag and not taken from
  // the stored block.
  BlockContent content = TRY(inline_content(*block, BlockKind::Todo, request.content));
  // Set after inline_content, which carries the old properties and with them the old flag.
  content.properties.mutable_value()["checked"] = request.checked;
  PatchOperations operations;
  // The expected hash is not compared in this function; it goes along in the operation.
  operations.emplace_back(ReplaceBlock{request.block_id, request.expected_hash, std::move(content)});
  return apply_human_change(store, document, std::move(operations), request.block_id);
}

}  // namespace orvo::desktop::document_mutations
