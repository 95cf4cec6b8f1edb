#pragma once
// The frame every block-editing command follows: take the store mutex
// ("document repository") for the whole command, load the document and check
// the revision the editor saw (current_document), make the command's own
// checks, then commit its patch operations as one human change
// (apply_human_change) and answer the MutationResult. A command writes
// nothing else; every refusal leaves the document and the change log as they
// were. The content builders shared by the commands live here too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/block.h"
#include "core/model/document.h"
#include "core/patch/patch_operation.h"
#include "desktop/command_error.h"
#include "desktop/mutation_result.h"
#include "desktop/workspace_commands/repository_access.h"

namespace orvo::storage {
class ProfileStore;
}
namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::document_mutations {

using MutationOutcome = CommandResult<MutationResult>;

// Commands run on the active profile's store under the "document repository"
// mutex, as every workspace command body does.
using workspace_commands::with_repository;

// Loads the document (a store failure through CommandError::from, a missing
// one "NOT_FOUND") and refuses a revision other than `expected_revision`:
// "REVISION_CONFLICT" "文档已变化：预期 revision {expected}，当前为 {actual}".
[[nodiscard]] CommandResult<core::model::Document> current_document(storage::ProfileStore& store,
                                                                    std::string_view document_id,
                                                                    std::int64_t expected_revision);

// Commits `operations` as one human change against `document`'s revision and
// answers the document after it, the change id and `focus_block_id`. Store
// refusals (a stale hash, an empty list, a document left without blocks) go
// through CommandError::from.
[[nodiscard]] MutationOutcome apply_human_change(storage::ProfileStore& store,
                                                 const core::model::Document& document,
                                                 core::patch::PatchOperations operations,
                                                 std::optional<std::string> focus_block_id);

// Inline Markdown of `kind` with a copy of all of `block`'s properties. The
// parsed content is validated before the properties are copied; a failure is
// "INVALID_BLOCK" "段落内容无效，请调整后重试" (always so for codeBlock, table and
// thematicBreak, which take no inline body).
[[nodiscard]] CommandResult<core::model::BlockContent> inline_content(const core::model::Block& block,
                                                                      core::model::BlockKind kind,
                                                                      std::string markdown);

// The text a block keeps under its own kind: raw code (with the block's
// string "language") for a code block, inline_content of the block's kind
// otherwise; properties copied.
[[nodiscard]] CommandResult<core::model::BlockContent> retained_content(const core::model::Block& block,
                                                                        std::string text);

// The default content of `kind` made from `text`: code with an empty
// language, an empty thematic break ("---"), inline Markdown otherwise, with
// "ordinal" 1 for an ordered item and "checked" false for a to-do. A table
// is refused ("请通过表格命令创建表格"), and so is a thematic break with text
// ("分隔线不能包含正文"); both "INVALID_BLOCK".
[[nodiscard]] CommandResult<core::model::BlockContent> default_content(core::model::BlockKind kind,
                                                                       std::string text);

// A new block (fresh id, version 1, its hash) of a validated `content`; a
// refusal is "INVALID_BLOCK" with `refusal`.
[[nodiscard]] CommandResult<core::model::Block> make_block(core::model::BlockContent content,
                                                           std::string_view refusal);

// The text the editor edits: the block's Markdown source, else its content.
[[nodiscard]] const std::string& editor_source(const core::model::Block& block);

// The position of the first block with `block_id`, if any.
[[nodiscard]] std::optional<std::size_t> block_index(const core::model::Document& document,
                                                     std::string_view block_id);

// "INVALID_BLOCK" with `message`.
[[nodiscard]] CommandError invalid_block(std::string_view message);
// "BLOCK_NOT_FOUND" "目标段落不存在".
[[nodiscard]] CommandError block_not_found();

}  // namespace orvo::desktop::document_mutations
