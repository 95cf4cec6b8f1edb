#pragma once
// Structural gestures on whole blocks: split a block at the caret, merge a
// block onto the one above it, insert an empty block of a kind or the
// Mermaid flowchart, move a block to an index, delete a block. Each follows
// the frame (frame.h); the `_in_repository` forms run on the locked store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/block.h"
#include "core/model/block_kind.h"
#include "desktop/document_mutations/frame.h"

namespace orvo::desktop::document_mutations {

// The Mermaid flowchart template (92 bytes of UTF-8, seven lines).
inline constexpr std::string_view kMermaidTemplate =
    "flowchart LR\n    A[\"主题\"]\n    B[\"分支一\"]\n    C[\"分支二\"]\n\n    A --> B\n    A --> C\n";

// The content of the second half of a split `block` holding `text`: a
// heading's tail is a paragraph, every other kind stays; the block's
// properties are copied and a to-do's "checked" is reset to false. A code
// block takes no inline body and is refused here; split_block itself keeps
// both halves of a code block as code of its language.
[[nodiscard]] CommandResult<core::model::BlockContent> split_content(const core::model::Block& block,
                                                                     std::string text);

// The Mermaid code block's content (language "mermaid").
[[nodiscard]] core::model::BlockContent mermaid_content();

struct SplitRequest {
  std::string document_id;
  std::string block_id;
  std::string before_content;
  std::string after_content;
  std::string expected_hash;
  std::int64_t expected_revision = 0;
};
struct MergeRequest {
  std::string document_id;
  std::string block_id;
  std::string previous_block_id;
  std::string current_content;
  std::string expected_hash;
  std::string previous_expected_hash;
  std::int64_t expected_revision = 0;
};
struct InsertRequest {
  std::string document_id;
  std::optional<std::string> after_block_id;
  std::optional<std::string> expected_after_hash;
  std::int64_t expected_revision = 0;
  core::model::BlockKind kind = core::model::BlockKind::Paragraph;
};
struct MermaidRequest {
  std::string document_id;
  std::string after_block_id;
  std::string expected_after_hash;
  std::int64_t expected_revision = 0;
};
struct MoveRequest {
  std::string document_id;
  std::string block_id;
  std::string expected_hash;
  std::uint64_t target_index = 0;
  std::int64_t expected_revision = 0;
};
struct DeleteRequest {
  std::string document_id;
  std::string block_id;
  std::string expected_hash;
  std::int64_t expected_revision = 0;
};

// Focus: the new second block.
[[nodiscard]] MutationOutcome split_block(state::AppState& state, const SplitRequest& request);
[[nodiscard]] MutationOutcome split_block_in_repository(storage::ProfileStore& store,
                                                        const SplitRequest& request);
// Focus: the previous block.
[[nodiscard]] MutationOutcome merge_block_backward(state::AppState& state, const MergeRequest& request);
[[nodiscard]] MutationOutcome merge_block_backward_in_repository(storage::ProfileStore& store,
                                                                 const MergeRequest& request);
// Focus: the new block.
[[nodiscard]] MutationOutcome insert_block(state::AppState& state, const InsertRequest& request);
[[nodiscard]] MutationOutcome insert_block_in_repository(storage::ProfileStore& store,
                                                         const InsertRequest& request);
[[nodiscard]] MutationOutcome insert_mermaid_block(state::AppState& state, const MermaidRequest& request);
[[nodiscard]] MutationOutcome insert_mermaid_block_in_repository(storage::ProfileStore& store,
                                                                 const MermaidRequest& request);
// Focus: the moved block.
[[nodiscard]] MutationOutcome move_block(state::AppState& state, const MoveRequest& request);
[[nodiscard]] MutationOutcome move_block_in_repository(storage::ProfileStore& store,
                                                       const MoveRequest& request);
// Focus: the block above, else the block below, else none.
[[nodiscard]] MutationOutcome delete_block(state::AppState& state, const DeleteRequest& request);
[[nodiscard]] MutationOutcome delete_block_in_repository(storage::ProfileStore& store,
                                                         const DeleteRequest& request);

}  // namespace orvo::desktop::document_mutations
