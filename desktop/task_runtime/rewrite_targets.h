#pragma once
// The targets a rewrite call may change: which working blocks, and which byte
// range of each block's Markdown text. The base blocks are the blocks as the
// task's scope froze them; the working blocks are what the next call starts
// from (the blocks of the still-open proposal when the person adjusts it).
// Both builders refuse when the working blocks no longer have the shape of
// the base blocks, so an adjustment never reaches past what was selected.
// Pure computation; every refusal is a plain error without a diagnostic.

#include <cstddef>
#include <span>
#include <vector>

#include "core/model/block.h"
#include "core/quick_task/request_values.h"
#include "core/scope/task_scope.h"
#include "desktop/command_error.h"

namespace orvo::desktop::task_runtime {

// Most blocks, characters and UTF-8 bytes one whole-block rewrite may carry.
inline constexpr std::size_t kRewriteMaxBlocks = 512;
inline constexpr std::size_t kRewriteMaxCharacters = 256'000;
inline constexpr std::size_t kRewriteMaxBytes = 1'024'000;

// Running totals of the whole-block rule.
struct RewriteTextTotals {
  std::size_t characters = 0;
  std::size_t bytes = 0;
};

// One position of the whole-block builder: the working block must keep the
// base block's id, kind and properties; its whole text becomes the target and
// its size is added to `totals`.
[[nodiscard]] CommandResult<core::quick_task::AgentSelectionTarget> full_block_target(
    const core::model::Block& base, const core::model::Block& working, RewriteTextTotals& totals);

// One position of the selection builder: the frozen range of `base` mapped
// onto `working`, which may differ from `base` only inside that range.
[[nodiscard]] CommandResult<core::quick_task::AgentSelectionTarget> selection_target(
    const core::scope::FrozenSelectionBlock& frozen, const core::model::Block& base,
    const core::model::Block& working);

// Whole working blocks as targets: 1 to 512 pairs, at most 256,000 characters
// and 1,024,000 bytes in total.
[[nodiscard]] CommandResult<std::vector<core::quick_task::AgentSelectionTarget>>
full_block_targets_for_working_blocks(std::span<const core::model::Block> base,
                                      std::span<const core::model::Block> working);

// The scope's frozen selection mapped onto the working blocks, in order.
[[nodiscard]] CommandResult<std::vector<core::quick_task::AgentSelectionTarget>>
selection_targets_for_working_blocks(const core::scope::TaskScope& scope,
                                     std::span<const core::model::Block> base,
                                     std::span<const core::model::Block> working);

}  // namespace orvo::desktop::task_runtime
