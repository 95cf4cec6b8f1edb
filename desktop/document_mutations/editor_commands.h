#pragma once
// The editor's formatting commands on a run of selected blocks
// ("apply_editor_command": change kind, re-parse inline Markdown, indent or
// outdent list items, lay out an image, merge into one code block) and the
// to-do checkbox ("set_todo_checked"). Both follow the frame (frame.h) and
// commit replace_block / delete_block operations carrying the hashes the
// editor sent.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json_error.h"
#include "core/model/block_kind.h"
#include "core/patch/patch_operation.h"
#include "desktop/document_mutations/frame.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::desktop::document_mutations {

// One selected block as the editor holds it.
struct EditorSelectionBlockInput {
  std::string block_id;
  std::string expected_hash;
  std::string markdown_source;  // after the editor applied an inline change
  friend bool operator==(const EditorSelectionBlockInput&, const EditorSelectionBlockInput&) = default;
};

struct SetBlockKind {
  core::model::BlockKind block_kind = core::model::BlockKind::Paragraph;
  friend bool operator==(const SetBlockKind&, const SetBlockKind&) = default;
};
struct ReplaceMarkdownSources {
  friend bool operator==(const ReplaceMarkdownSources&, const ReplaceMarkdownSources&) = default;
};
struct IndentList {
  std::int8_t delta = 0;
  friend bool operator==(const IndentList&, const IndentList&) = default;
};
struct SetImageLayout {
  std::string alignment;
  std::string size;
  friend bool operator==(const SetImageLayout&, const SetImageLayout&) = default;
};
struct MergeAsCodeBlock {
  friend bool operator==(const MergeAsCodeBlock&, const MergeAsCodeBlock&) = default;
};

// Tagged by "command": "setBlockKind", "replaceMarkdownSources",
// "indentList", "setImageLayout", "mergeAsCodeBlock" (in this order).
using BlockEditorCommand =
    std::variant<SetBlockKind, ReplaceMarkdownSources, IndentList, SetImageLayout, MergeAsCodeBlock>;

// Readers of the IPC forms. A selection is an array (possibly empty) of
// objects with the required strings "blockId", "expectedHash" and
// "markdownSource" (other members ignored). A command is an object whose
// "command" names the variant exactly; the variant's members are required,
// others ignored; "delta" must fit a signed 8-bit integer. Errors read like
// the JSON reader's ("missing field `markdownSource`", "unknown variant
// `SetBlockKind`, expected one of ...", "invalid value: integer `200`,
// expected i8").
[[nodiscard]] core::json::JsonResult<std::vector<EditorSelectionBlockInput>> read_editor_selection(
    const core::json::Node& node);
[[nodiscard]] core::json::JsonResult<BlockEditorCommand> read_block_editor_command(
    const core::json::Node& node);

// apply_editor_command under the store mutex.
[[nodiscard]] MutationOutcome apply_editor_command(state::AppState& state, std::string_view document_id,
                                                   const std::vector<EditorSelectionBlockInput>& selection,
                                                   const BlockEditorCommand& command,
                                                   std::int64_t expected_revision);
// Checks and computations on the locked store; focus: the first selected block.
[[nodiscard]] MutationOutcome apply_editor_command_in_repository(
    storage::ProfileStore& store, std::string_view document_id,
    const std::vector<EditorSelectionBlockInput>& selection, const BlockEditorCommand& command,
    std::int64_t expected_revision);

// The operations of merging the selected `blocks` (paired with `selection`)
// into one code block: the first replaced by the joined sources, the rest
// deleted; none when a single block would not change.
[[nodiscard]] CommandResult<core::patch::PatchOperations> merged_code_operations(
    std::span<const core::model::Block> blocks, const std::vector<EditorSelectionBlockInput>& selection);

struct TodoCheck {
  std::string document_id;
  std::string block_id;
  std::string content;  // the to-do's inline Markdown as the editor holds it
  bool checked = false;
  std::string expected_hash;
  std::int64_t expected_revision = 0;
};
[[nodiscard]] MutationOutcome set_todo_checked(state::AppState& state, const TodoCheck& request);
[[nodiscard]] MutationOutcome set_todo_checked_in_repository(storage::ProfileStore& store,
                                                             const TodoCheck& request);

}  // namespace orvo::desktop::document_mutations
