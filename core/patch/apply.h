#pragma once
// Applying patch operations to a document. Pure functions: either every
// operation applies and the document is returned with the inverse operations,
// or the first refusal is returned. The overloads taking a const document
// apply to a copy of it; those taking an rvalue work on the document itself
// (a caller that has no further use for it saves the copy of every block).
// Checks run in a fixed order: the empty list, a first pass over the list
// against the input, a duplicate-id test, the operations in order, then the
// final membership and order checks.

#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/model/document.h"
#include "core/patch/change_set.h"

namespace orvo::core::patch {

struct AppliedChange {
  model::Document document;
  // One inverse per operation, in reverse order: applying them in order to
  // `document` undoes the change.
  PatchOperations inverse_operations;
  // Every block replaced, inserted, deleted or moved, once each, in
  // ascending byte order.
  std::vector<std::string> targeted_block_ids;
  friend bool operator==(const AppliedChange&, const AppliedChange&) = default;
};

// Checks the change set's document, workspace and base revision, applies its
// operations, and sets updatedAt to the change set's createdAt.
[[nodiscard]] DomainResult<AppliedChange> apply_change_set(const model::Document& document,
                                                           const ChangeSet& change_set);
[[nodiscard]] DomainResult<AppliedChange> apply_change_set(model::Document&& document,
                                                           const ChangeSet& change_set);

// Applies the operations; updatedAt becomes the current time and the revision
// grows by one.
[[nodiscard]] DomainResult<AppliedChange> apply_operations(const model::Document& document,
                                                           const PatchOperations& operations);
[[nodiscard]] DomainResult<AppliedChange> apply_operations(model::Document&& document,
                                                           const PatchOperations& operations);

// The index of the first block with `block_id`, if its hash is `expected_hash`.
// BlockNotFound or StaleBlockHash otherwise.
[[nodiscard]] DomainResult<std::size_t> block_position_with_hash(const model::Blocks& blocks,
                                                                 std::string_view block_id,
                                                                 std::string_view expected_hash);

// Success when `block_id` is among the writable ids; BlockOutOfScope otherwise.
[[nodiscard]] DomainResult<void> require_write_block(const std::vector<std::string>& write_block_ids,
                                                     std::string_view block_id);

}  // namespace orvo::core::patch
