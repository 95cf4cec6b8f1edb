#pragma once
// What one conversation or intent attempt may send to the model: the four
// limits taken from the gateway overview (or fixed ones without it), the
// 600-second time budget all model calls of the attempt share, counted on a
// monotonic clock from the moment the attempt starts generating, and the
// answer call that fits the conversation into those limits: the history is
// shortened from its oldest turn, the whole request is measured, and a reply
// cut off by its output limit is asked for once more with the plan's full
// allowance. Nothing is stored here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/gateway/gateway_overview.h"
#include "core/quick_task/agent_client_error.h"
#include "core/quick_task/request_values.h"
#include "core/tasks/task_message.h"
#include "desktop/account_client/gateway_stream.h"
#include "desktop/agent_model/agent_model_runtime.h"
#include "desktop/agent_model/gateway_agent_client.h"
#include "desktop/task_runtime/attempt_model.h"

namespace orvo::desktop::task_runtime {

inline constexpr std::uint64_t kDefaultInputTokenLimit = 32'768;
inline constexpr std::uint64_t kDefaultRequestByteLimit = 2'097'152;
inline constexpr std::uint64_t kDefaultAnswerOutputLimit = 4'096;
inline constexpr std::uint64_t kDefaultCapabilityOutputLimit = 512;
inline constexpr std::chrono::seconds kConversationModelBudget{600};

struct ConversationGatewayBudget {
  std::uint64_t input_token_limit = kDefaultInputTokenLimit;  // model-input bytes, one token a byte
  std::uint64_t request_byte_limit = kDefaultRequestByteLimit;
  std::uint64_t answer_output_limit = kDefaultAnswerOutputLimit;
  std::uint64_t capability_output_limit = kDefaultCapabilityOutputLimit;
  friend bool operator==(const ConversationGatewayBudget&, const ConversationGatewayBudget&) = default;
};

// The limits an overview grants; the fixed ones without it. Never fails.
[[nodiscard]] ConversationGatewayBudget conversation_gateway_budget(
    const std::optional<core::gateway::GatewayOverview>& overview);

// True when both sizes are within the budget (equality fits).
[[nodiscard]] bool fits_budget(const core::quick_task::RequestSize& size,
                               const ConversationGatewayBudget& budget);

[[nodiscard]] SteadyNow system_steady_now();

// The 600 seconds of one attempt, counted from `start` on `clock`.
struct ModelTimeBudget {
  std::chrono::steady_clock::time_point start;
  SteadyNow clock;

  // Starts now on `clock` (the system's monotonic clock when empty).
  [[nodiscard]] static ModelTimeBudget starting_now(SteadyNow clock);
  // The time left, greater than zero, or ContextTooLarge.
  [[nodiscard]] core::quick_task::AgentResult<std::chrono::nanoseconds> remaining() const;
};

// 600 seconds minus the time from `start` to `now`, to the nanosecond;
// ContextTooLarge once 600 seconds or more have passed.
[[nodiscard]] core::quick_task::AgentResult<std::chrono::nanoseconds> remaining_gateway_timeout(
    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

// Drops the oldest turn of a history: every message before the first user
// message after the oldest one (all of them when there is none).
void drop_oldest_turn(std::vector<core::task::TaskMessage>& history);

// The conversation answer within the budget (see the file comment).
// `history` holds user and assistant messages, oldest first.
[[nodiscard]] core::quick_task::AgentResult<agent_model::AgentConversationAnswer>
answer_conversation_with_budget(agent_model::AgentModelContext& model, std::string_view instruction,
                                std::span<const core::task::TaskMessage> history,
                                const core::quick_task::AgentDocumentContext& context,
                                std::span<const core::quick_task::AgentSourceContext> sources,
                                const ConversationGatewayBudget& budget, const ModelTimeBudget& time,
                                const account::GatewayProgressCallback& progress);

}  // namespace orvo::desktop::task_runtime
