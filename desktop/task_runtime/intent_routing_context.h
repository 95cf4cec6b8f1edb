#pragma once
// What an intent-routing call shows the model, chosen so that the request
// fits the conversation budget: the whole document when it fits; otherwise
// 240-character excerpts of the blocks that match the instruction best,
// kept in document order; when even no excerpt fits, the oldest turn of the
// conversation goes and the choice starts again. The request's block index
// always lists every block. Pure computation; every request built here is
// measured and dropped.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/quick_task/agent_client_error.h"
#include "core/quick_task/request_values.h"
#include "core/tasks/task_message.h"
#include "desktop/task_runtime/conversation_budget.h"

namespace orvo::desktop::task_runtime {

inline constexpr std::size_t kRoutingExcerptCodePoints = 240;
inline constexpr std::uint64_t kMaxRoutingOutputTokens = 512;
inline constexpr std::uint64_t kMaxTermScore = 8;

// The output tokens of a routing request: the capability output limit
// capped at 512, and 1 for 0.
[[nodiscard]] std::uint64_t routing_output_tokens(std::uint64_t capability_output_limit);

// The relevance of a block's text: for each term its non-overlapping
// occurrences in the lower-cased text, each count capped at 8, summed.
[[nodiscard]] std::uint64_t routing_block_score(std::string_view content, std::span<const std::string> terms);

struct RoutingContext {
  core::quick_task::AgentDocumentContext context;
  std::vector<core::task::TaskMessage> history;
};

[[nodiscard]] core::quick_task::AgentResult<RoutingContext> bounded_routing_context(
    std::string_view instruction, std::span<const core::task::TaskMessage> history,
    const core::quick_task::AgentDocumentContext& document, bool has_exact_selection,
    const ConversationGatewayBudget& budget);

// The same choice among the blocks of `shown` (the document itself, or the
// excerpts of an exact selection), measured with `index_blocks`, every block
// of the document in order, as the request's block index: positional
// instructions must be able to name any block, not only the shown ones.
[[nodiscard]] core::quick_task::AgentResult<RoutingContext> bounded_routing_context(
    std::string_view instruction, std::span<const core::task::TaskMessage> history,
    std::span<const core::quick_task::AgentDocumentBlockContext> index_blocks,
    const core::quick_task::AgentDocumentContext& shown, bool has_exact_selection,
    const ConversationGatewayBudget& budget);

}  // namespace orvo::desktop::task_runtime
