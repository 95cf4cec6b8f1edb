#pragma once
// The reader of an intent-routing reply: the model must have called exactly
// one of the two terminal tools, and its arguments become a validated
// decision whose block references (b1, b2, … over the index blocks the
// request listed) are replaced by real block ids. Envelope records skip keys
// they do not define; argument records refuse them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/quick_task/agent_client_error.h"
#include "core/quick_task/request_values.h"
#include "core/tasks/task_message.h"

namespace orvo::core::quick_task {

inline constexpr std::size_t kMaxIntentArgumentBytes = 65'536;
inline constexpr std::size_t kMaxIntentBlockRefs = 32;
inline constexpr std::size_t kMaxIntentReasonCodePoints = 1'000;

// "direct", "search_first", "coverage_first".
enum class AgentAnswerStrategy : std::uint8_t { Direct, SearchFirst, CoverageFirst };
// "answer", "proposal".
enum class AgentIntentDeliveryMode : std::uint8_t { Answer, Proposal };

struct AgentIntentRespond {
  AgentAnswerStrategy strategy = AgentAnswerStrategy::Direct;
  AgentIntentDeliveryMode delivery_mode = AgentIntentDeliveryMode::Answer;  // always Answer
  bool requires_high_cost_confirmation = false;                             // exactly when CoverageFirst
  friend bool operator==(const AgentIntentRespond&, const AgentIntentRespond&) = default;
};

struct AgentIntentScopeRequest {
  task::AgentScopeRequestKind kind = task::AgentScopeRequestKind::EditBlocks;
  std::vector<std::string> block_ids;          // real ids; only for EditBlocks
  std::optional<std::string> anchor_block_id;  // real id; only for InsertAfterAnchor
  std::string reason;
  friend bool operator==(const AgentIntentScopeRequest&, const AgentIntentScopeRequest&) = default;
};

using AgentIntentDecision = std::variant<AgentIntentRespond, AgentIntentScopeRequest>;

// Reads the raw reply body. `index_blocks` and `has_exact_selection` must be
// the values the request was built from. Failures are InvalidGeneration
// reasons 0 (envelope), 1 (the call or its arguments unreadable) and 3 (the
// decision breaks a rule).
[[nodiscard]] AgentResult<AgentIntentDecision> parse_gateway_intent_decision(
    std::string_view reply_body, std::span<const AgentDocumentBlockContext> index_blocks,
    bool has_exact_selection);

}  // namespace orvo::core::quick_task
