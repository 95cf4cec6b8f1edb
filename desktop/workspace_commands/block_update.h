#pragma once
// The body of "update_block": the block editor saves one block's text. The
// text is rebuilt into content by the block's current kind (a code block
// verbatim, a table through the Markdown parser, every other kind as inline
// Markdown), the block's properties are kept, and one human change with one
// replace_block operation carrying the editor's expected hash is applied, so
// an edit made on stale content is refused and nothing is overwritten.

#include <string>
#include <string_view>

#include "core/model/block.h"
#include "desktop/command_error.h"
#include "desktop/mutation_result.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::workspace_commands {

// The content that replaces `block`'s for the text, by the block's kind, with
// the block's properties copied: a code block verbatim (the language from a
// "language" property holding a JSON string, else empty), a table through the
// Markdown parser (exactly one table, its original Markdown dropped), every
// other kind as inline Markdown. Errors: INVALID_CHANGE (parser or content
// limits), INVALID_MARKDOWN_TABLE.
[[nodiscard]] CommandResult<core::model::BlockContent> update_block_replacement(
    const core::model::Block& block, std::string text);

// Holds the store mutex from loading the document to the answer. Errors, the
// first met: the lock's; NOT_FOUND; BLOCK_NOT_FOUND (before any parsing);
// INVALID_CHANGE for text the parser or the content limits refuse;
// INVALID_MARKDOWN_TABLE for table text that is not exactly one table;
// INVALID_CHANGE for a stale hash; the store's.
[[nodiscard]] CommandResult<MutationResult> update_block(state::AppState& state, std::string document_id,
                                                         std::string block_id, std::string content,
                                                         std::string expected_hash);

}  // namespace orvo::desktop::workspace_commands
