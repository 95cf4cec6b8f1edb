#pragma once
// Cutting a selection that runs from a caret in one block to a caret in the
// same or a later block, optionally replaced by inline text, a paragraph
// break or the blocks of a Markdown document; and pasting a Markdown
// document at the caret of one block. Both Markdown routes share one splice:
// the head stays in the first block's place (with its id), the parsed blocks
// follow in order, then the kept tail.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json_error.h"
#include "desktop/document_mutations/frame.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::desktop::document_mutations {

struct InlineText {
  std::string text;
  friend bool operator==(const InlineText&, const InlineText&) = default;
};
struct StructuredMarkdown {
  std::string markdown;
  friend bool operator==(const StructuredMarkdown&, const StructuredMarkdown&) = default;
};
struct ParagraphBreak {
  friend bool operator==(const ParagraphBreak&, const ParagraphBreak&) = default;
};
// Tagged by "kind": "inlineText" {text}, "structuredMarkdown" {markdown},
// "paragraphBreak".
using DocumentRangeReplacement = std::variant<InlineText, StructuredMarkdown, ParagraphBreak>;

// The IPC form; a missing or ill-typed field, or another tag, fails.
[[nodiscard]] core::json::JsonResult<DocumentRangeReplacement> read_range_replacement(
    const core::json::Node& node);

// Table, thematic break, image and file reference keep no partial text.
[[nodiscard]] bool is_atomic_kind(core::model::BlockKind kind);

// The head of a cut: a plain paragraph in place of an atomic block, else
// retained_content.
[[nodiscard]] CommandResult<core::model::BlockContent> range_left_content(const core::model::Block& block,
                                                                          std::string text);
// The tail of a cut: a plain paragraph in place of an atomic block, else
// split_content.
[[nodiscard]] CommandResult<core::model::BlockContent> range_right_content(const core::model::Block& block,
                                                                           std::string text);

struct CutRequest {
  std::string document_id;
  std::vector<std::string> selected_block_ids;
  std::vector<std::string> selected_expected_hashes;
  std::string before_content;
  std::string after_content;
  std::optional<DocumentRangeReplacement> replacement;
  std::int64_t expected_revision = 0;
};
struct PasteRequest {
  std::string document_id;
  std::string block_id;
  std::string before_content;
  std::string markdown;
  std::string after_content;
  std::string expected_hash;
  std::int64_t expected_revision = 0;
};

[[nodiscard]] MutationOutcome cut_blocks(state::AppState& state, const CutRequest& request);
[[nodiscard]] MutationOutcome cut_blocks_in_repository(storage::ProfileStore& store,
                                                       const CutRequest& request);
[[nodiscard]] MutationOutcome paste_markdown(state::AppState& state, const PasteRequest& request);
[[nodiscard]] MutationOutcome paste_markdown_in_repository(storage::ProfileStore& store,
                                                           const PasteRequest& request);

}  // namespace orvo::desktop::document_mutations
