/*
 * Works out, block by block, which byte range of the Markdown text a model call may rewrite. Base
 * and working blocks are paired by index. The whole-block builder takes each full text and adds up
 * its size against the limits, while the selection builder locates the frozen range in the changed
 * text by matching what stands before and after it. The first pair that fails ends the build, so a
 * caller gets targets for all blocks in input order or an error.
 */
#include "desktop/task_runtime/rewrite_targets.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "core/result.h"
#include "core/scope/scope_rules.h"
#include "core/text/utf8.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::quick_task::AgentSelectionTarget;

CommandError too_large() {
  return CommandError::make(texts::kDocumentContextTooLargeCode,
                            fmt::format(fmt::runtime(texts::kDocumentOverAgentLimit), kRewriteMaxBlocks));
}

CommandError scope_error(std::string_view message) {
  return CommandError::make(texts::kInvalidTaskScopeCode, message);
}

// The text is left out of the comparison on purpose of its callers: it is the one part a rewrite
// may have changed.
bool same_shape(const Block& base, const Block& working) {
  return working.kind == base.kind && working.properties == base.properties;
}

// False when the sum would not fit.
bool add_checked(std::size_t& total, std::size_t amount) {
  // Compares against the room left, since an unsigned sum would wrap around unnoticed: with 5
  // left, an amount of 5 is added and 6 is refused.
  if (amount > std::numeric_limits<std::size_t>::max() - total) return false;
  total += amount;
  return true;
}

}  // namespace

CommandResult<AgentSelectionTarget> full_block_target(const Block& base, const Block& working,
                                                      RewriteTextTotals& totals) {
  if (working.id != base.id || !same_shape(base, working))
    return std::unexpected(invalid_agent_output(texts::kProposalChangedStructure));
  const std::string_view text = core::scope::block_markdown_source(working);
  // Both measures are needed because they diverge outside ASCII: "改写" adds 2 characters but 6
  // bytes. If the second addition fails, the first has already been made, so the totals mean
  // nothing after an error.
  if (!add_checked(totals.characters, core::text::count_code_points(text)) ||
      !add_checked(totals.bytes, text.size())) {
    return std::unexpected(too_large());
  }
  // The end is exclusive, and an empty text gives the range 0 to 0.
  return AgentSelectionTarget{.block = working, .start = 0, .end = text.size()};
}

CommandResult<AgentSelectionTarget> selection_target(const core::scope::FrozenSelectionBlock& frozen,
                                                     const Block& base, const Block& working) {
  // Pairing by index is only valid if all three ids agree.
  if (frozen.block_id != base.id || working.id != base.id) {
    return std::unexpected(scope_error(texts::kSelectionBlockMismatch));
  }
  const std::string_view base_text = core::scope::block_markdown_source(base);
  // Offsets count bytes. The end of the text is allowed, a position inside a multi-byte character
  // is not; the size test comes first so that the cast and the boundary test see an offset within
  // the text.
  const auto on_boundary = [&](std::uint64_t offset) {
    return offset <= base_text.size() &&
           core::text::is_char_boundary(base_text, static_cast<std::size_t>(offset));
  };
  if (!on_boundary(frozen.start)) return std::unexpected(scope_error(texts::kSelectionStartInvalid));
  // A range that ends before it starts would have prefix and suffix overlap.
  if (!on_boundary(frozen.end) || frozen.end < frozen.start) {
    return std::unexpected(scope_error(texts::kSelectionEndInvalid));
  }
  if (!same_shape(base, working))
    return std::unexpected(invalid_agent_output(texts::kProposalChangedOutsideSelection));

  const auto start = static_cast<std::size_t>(frozen.start);
  const std::string_view prefix = base_text.substr(0, start);
  const std::string_view suffix = base_text.substr(static_cast<std::size_t>(frozen.end));
  const std::string_view working_text = core::scope::block_markdown_source(working);
  // The length test keeps prefix and suffix from matching the same bytes. With base "aXa" and the
  // range 1 to 2, a working text "a" starts and ends correctly but is shorter than the 2 bytes
  // required.
  if (working_text.size() < prefix.size() + suffix.size() || !working_text.starts_with(prefix) ||
      !working_text.ends_with(suffix)) {
    return std::unexpected(invalid_agent_output(texts::kProposalChangedOutsideSelection));
  }
  // The start stays fixed while the end follows the new length. Base "Hello big world" with 6 to 9
  // and working text "Hello very large world" of 22 bytes gives 6 to 16, as the suffix takes 6
  // bytes.
  return AgentSelectionTarget{.block = working, .start = start, .end = working_text.size() - suffix.size()};
}

CommandResult<std::vector<AgentSelectionTarget>> full_block_targets_for_working_blocks(
    std::span<const Block> base, std::span<const Block> working) {
  // Equal sizes make indexing `working` with the positions of `base` valid in the loop below.
  if (base.size() != working.size() || base.empty() || base.size() > kRewriteMaxBlocks) {
    return std::unexpected(too_large());
  }
  std::vector<AgentSelectionTarget> targets;
  targets.reserve(base.size());
  RewriteTextTotals totals;
  for (std::size_t i = 0; i < base.size(); ++i) {
    targets.push_back(TRY(full_block_target(base[i], working[i], totals)));
  }
  // The limits apply to the sum over all blocks and are inclusive: exactly 256,000 characters
  // pass.
  if (totals.characters > kRewriteMaxCharacters || totals.bytes > kRewriteMaxBytes) {
    return std::unexpected(too_large());
  }
  return targets;
}

CommandResult<std::vector<AgentSelectionTarget>> selection_targets_for_working_blocks(
    const core::scope::TaskScope& scope, std::span<const Block> base, std::span<const Block> working) {
  if (!scope.selection_snapshot) return std::unexpected(scope_error(texts::kSelectionMissing));
  const auto& frozen = scope.selection_snapshot->blocks;
  // One index runs through all three lists, so their sizes must agree before the loop. Three empty
  // lists pass and give no targets.
  if (frozen.size() != base.size() || base.size() != working.size()) {
    return std::unexpected(scope_error(texts::kSelectionCountMismatch));
  }
  std::vector<AgentSelectionTarget> targets;
  targets.reserve(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    targets.push_back(TRY(selection_target(frozen[i], base[i], working[i])));
  }
  return targets;
}

}  // namespace orvo::desktop::task_runtime
