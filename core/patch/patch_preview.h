#pragma once
// The patch preview: the gate every list of operations an agent proposes for
// one document passes before it is shown. It checks the operations against
// the task's frozen scope (operation limit, write scope, text-selection
// contract, fixed-insert-anchor contract, the rights of each operation, the
// large-delete rule), applies them to a copy of the document and derives one
// BlockDiff per touched Block. A pure function of (document, scope,
// operations) and the clock: with a held clock, equal inputs give equal
// results, and the inputs are never changed.
//
// BlockDiff and PatchProposal (the reviewable record the caller builds from a
// successful preview) are written as compact JSON objects with keys in
// declared order; their readers take keys in any order, skip unknown keys,
// refuse a repeated or missing key, and also take the values as an array in
// key order.

#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/model/block_kind.h"
#include "core/model/document.h"
#include "core/patch/apply.h"
#include "core/patch/patch_operation.h"
#include "core/scope/task_scope.h"
#include "core/time/utc_clock.h"

namespace orvo::core::patch {

// Operations in one proposal, and in a whole-document rewrite.
inline constexpr std::size_t kMaxPatchOperations = 32;
inline constexpr std::size_t kMaxRewriteOperations = 512;
// Inserts after a fixed anchor.
inline constexpr std::size_t kMaxAnchoredInserts = 16;

// One Block touched by a previewed patch: plain content and kind before and
// after (empty "before" and the new kind twice for an inserted Block; empty
// "after" and the old kind twice for a deleted one).
struct BlockDiff {
  std::string block_id;
  std::string before;
  std::string after;
  model::BlockKind before_kind = model::BlockKind::Paragraph;
  model::BlockKind after_kind = model::BlockKind::Paragraph;
  friend bool operator==(const BlockDiff&, const BlockDiff&) = default;
};

struct PatchPreview {
  AppliedChange applied;
  // In the ascending order of applied.targeted_block_ids.
  std::vector<BlockDiff> diff;
  friend bool operator==(const PatchPreview&, const PatchPreview&) = default;
};

// The preview checks, in order: the operation count against its limit (a
// larger one for a rewrite of the whole document), the scope frozen no later
// than now, the document in the write scope, a frozen selection replaced
// exactly, the chain of inserts after a fixed anchor, each operation's write
// and action rights and the confirmation a large delete needs; then it
// applies the operations and diffs the result. The first failure ends it
// with its error, the scope checks', Markdown readers' and apply_operations'
// errors unchanged.
// The clock is read for the frozen check (and again by the selection check);
// the updated document's updatedAt is that first reading.
[[nodiscard]] DomainResult<PatchPreview> preview_patch(const model::Document& document,
                                                       const scope::TaskScope& scope,
                                                       const PatchOperations& operations,
                                                       const UtcClock& clock = system_utc_clock());

// A reviewable proposal for one document, immutable once made.
struct PatchProposal {
  std::string id;
  std::string document_id;
  scope::TaskScope task_scope;
  std::int64_t base_revision = 0;
  PatchOperations operations;
  std::vector<BlockDiff> diff;
  std::vector<std::string> cited_document_ids;  // "citedDocumentIds" left out when empty
  Timestamp created_at;
  friend bool operator==(const PatchProposal&, const PatchProposal&) = default;
};

void write_block_diff(json::JsonWriter& out, const BlockDiff& diff);
[[nodiscard]] std::string block_diff_json(const BlockDiff& diff);
[[nodiscard]] std::string block_diffs_json(const std::vector<BlockDiff>& diffs);
[[nodiscard]] json::JsonResult<BlockDiff> read_block_diff(const json::Node& node);
[[nodiscard]] json::JsonResult<std::vector<BlockDiff>> read_block_diffs(const json::Node& node);

// Fails only when the scope holds a text that is not UTF-8.
[[nodiscard]] json::JsonResult<std::string> patch_proposal_json(const PatchProposal& proposal);
[[nodiscard]] json::JsonResult<PatchProposal> read_patch_proposal(const json::Node& node);
// A stored proposal: one object (or array), then only whitespace.
[[nodiscard]] json::JsonResult<PatchProposal> parse_patch_proposal(std::string_view text);

}  // namespace orvo::core::patch
