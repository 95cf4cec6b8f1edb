#pragma once
// The plan of a whole-document task: either the instruction needs a block
// selection (it asks to change existing text), or new blocks go after one
// anchor block. The plan is recomputed when the task starts and must still
// match what the front-end confirmed. Pure; nothing of a plan is stored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/document.h"
#include "desktop/command_error.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::task_runtime {

// The one operation of a document task: insert new blocks after the anchor.
enum class DocumentTaskOperation : std::uint8_t { InsertAfter };

inline constexpr std::size_t kPlanExcerptCharacters = 180;

struct DocumentTaskAnchorPlan {
  std::string block_id;
  std::int64_t version = 1;
  std::string hash;
  core::model::BlockKind kind = core::model::BlockKind::Paragraph;
  std::string excerpt;
  friend bool operator==(const DocumentTaskAnchorPlan&, const DocumentTaskAnchorPlan&) = default;
};

struct DocumentTaskRequiresBlockSelection {
  std::string reason;
  friend bool operator==(const DocumentTaskRequiresBlockSelection&,
                         const DocumentTaskRequiresBlockSelection&) = default;
};

struct DocumentTaskReadyPlan {
  std::int64_t expected_revision = 0;
  std::int64_t read_block_count = 0;
  DocumentTaskAnchorPlan anchor;
  std::vector<DocumentTaskAnchorPlan> anchors;  // one per block, document order
  DocumentTaskOperation operation = DocumentTaskOperation::InsertAfter;
  friend bool operator==(const DocumentTaskReadyPlan&, const DocumentTaskReadyPlan&) = default;
};

using DocumentTaskPlan = std::variant<DocumentTaskRequiresBlockSelection, DocumentTaskReadyPlan>;

// {"kind":"requiresBlockSelection","reason":…} or {"kind":"ready",
// "expectedRevision","readBlockCount","anchor","anchors","operation"}, keys
// in that order.
[[nodiscard]] std::string document_task_plan_json(const DocumentTaskPlan& plan);

// Trimmed; refused ("INVALID_DOCUMENT_TASK") when empty or holding a NUL.
[[nodiscard]] CommandResult<std::string> normalize_document_id(std::string document_id);
// Trimmed of Unicode whitespace; refused ("INVALID_DOCUMENT_TASK") when blank,
// holding a NUL or over 4,000 characters.
[[nodiscard]] CommandResult<std::string> normalize_document_instruction(std::string instruction);

// Whitespace runs collapsed to one blank and the ends dropped; over `limit`
// characters it is cut to `limit` and "…" is appended.
[[nodiscard]] std::string compact_plan_excerpt(std::string_view text, std::size_t limit);

// The plan for `document`: the preferred anchor when a block has exactly that
// id, else the last block.
[[nodiscard]] CommandResult<DocumentTaskPlan> build_document_task_plan(
    const core::model::Document& document, std::string_view instruction,
    const std::optional<std::string>& preferred_anchor_block_id);

// The one active, non-empty document of the store's workspace a document
// task reads, within 512 blocks and 1,024,000 stored bytes. The caller holds
// the store. "INVALID_DOCUMENT_TASK" for a missing, inactive, foreign, empty
// or malformed document, "DOCUMENT_CONTEXT_TOO_LARGE" over the bounds.
[[nodiscard]] CommandResult<core::model::Document> load_bounded_document(storage::ProfileStore& store,
                                                                         std::string_view document_id);

// The start inputs checked before any lock: a non-negative revision, a
// non-blank anchor id, a lower-case digest, at most 16 unique non-blank source ids.
[[nodiscard]] CommandResult<void> validate_document_task_start_inputs(
    std::int64_t expected_revision, std::string_view anchor_block_id, std::string_view expected_anchor_hash,
    std::span<const std::string> source_file_ids);

// The plan recomputed with the confirmed anchor must be ready and match the
// revision, the anchor id and its hash exactly.
[[nodiscard]] CommandResult<void> validate_ready_document_task_plan(const core::model::Document& document,
                                                                    std::string_view instruction,
                                                                    std::int64_t expected_revision,
                                                                    std::string_view anchor_block_id,
                                                                    std::string_view expected_anchor_hash);

}  // namespace orvo::desktop::task_runtime
