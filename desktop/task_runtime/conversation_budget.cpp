/*
 * Sets the limits of a conversation's model calls and keeps the calls inside them. The gateway
 * overview is turned into size limits, and a request is measured against these before it is sent.
 * Older history is dropped until the request fits, and a truncated answer may be asked for once
 * more with a larger output limit. Both tries draw on the caller's one time budget.
 */
#include "desktop/task_runtime/conversation_budget.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "core/quick_task/requests.h"
#include "core/result.h"
#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {
namespace {

namespace qt = core::quick_task;
using qt::AgentClientError;
using qt::AgentClientErrorKind;

constexpr std::string_view kUtf8UpperBound = texts::kUtf8UpperBoundEstimation;

std::unexpected<AgentClientError> context_too_large() {
  return std::unexpected(AgentClientError::of(AgentClientErrorKind::ContextTooLarge));
}

// An unknown mode or missing entitlements give the default limit; an entitlement of 0 is raised to
// 1.
std::uint64_t entitled_output_limit(const core::gateway::GatewayOverview& overview) {
  std::optional<std::uint64_t> taken;
  if (overview.mode == "organization") {
    if (overview.organization && overview.organization->entitlements)
      taken = overview.organization->entitlements->max_output_tokens;
  } else if (overview.mode == "personal") {
    if (overview.personal) taken = overview.personal->entitlements.max_output_tokens;
  }
  if (!taken) return kDefaultAnswerOutputLimit;
  return std::max<std::uint64_t>(*taken, 1);
}

// The innermost failure behind GatewayRequest wrappers.
const AgentClientError& innermost(const AgentClientError& error) {
  const AgentClientError* inner = &error;
  while (inner->kind() == AgentClientErrorKind::GatewayRequest && inner->source() != nullptr)
    inner = inner->source();
  return *inner;
}

}  // namespace

ConversationGatewayBudget conversation_gateway_budget(
    const std::optional<core::gateway::GatewayOverview>& overview) {
  ConversationGatewayBudget budget;
  if (!overview) return budget;
  const auto& capabilities = overview->agent_capabilities;
  // Both limits are taken over together or not at all. The estimation must match because
  // fits_budget compares bytes with a token limit, which needs a byte count that is never below
  // the token count.
  if (capabilities && capabilities->input_token_estimation == kUtf8UpperBound &&
      capabilities->max_input_tokens != 0 && capabilities->max_request_bytes != 0) {
    budget.input_token_limit = capabilities->max_input_tokens;
    budget.request_byte_limit = capabilities->max_request_bytes;
  }
  budget.answer_output_limit = entitled_output_limit(*overview);
  if (capabilities) budget.capability_output_limit = capabilities->max_output_tokens;
  return budget;
}

// Both bounds are inclusive.
bool fits_budget(const qt::RequestSize& size, const ConversationGatewayBudget& budget) {
  return size.model_input_bytes <= budget.input_token_limit &&
         size.request_bytes <= budget.request_byte_limit;
}

SteadyNow system_steady_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

ModelTimeBudget ModelTimeBudget::starting_now(SteadyNow clock) {
  if (!clock) clock = system_steady_now();
  const auto start = clock();
  return ModelTimeBudget{start, std::move(clock)};
}

// Falls back to the system clock when the budget was built without starting_now.
qt::AgentResult<std::chrono::nanoseconds> ModelTimeBudget::remaining() const {
  return remaining_gateway_timeout(start, clock ? clock() : std::chrono::steady_clock::now());
}

qt::AgentResult<std::chrono::nanoseconds> remaining_gateway_timeout(
    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
  // Exactly reaching the budget counts as spent, so a returned time is always above zero: 590 of
  // 600 seconds used leave 10.
  if (elapsed >= kConversationModelBudget) return context_too_large();
  return std::chrono::nanoseconds(kConversationModelBudget) - elapsed;
}

void drop_oldest_turn(std::vector<core::task::TaskMessage>& history) {
  if (history.empty()) return;
  // The search starts at the second message, so each call removes at least one and the caller's
  // loop ends. U1, A1, U2, A2 becomes U2, A2; with no later user message the history is emptied.
  const auto next_user = std::find_if(
      history.begin() + 1, history.end(),
      [](const core::task::TaskMessage& m) { return m.role == core::task::TaskMessageRole::User; });
  history.erase(history.begin(), next_user);
}

qt::AgentResult<agent_model::AgentConversationAnswer> answer_conversation_with_budget(
    agent_model::AgentModelContext& model, std::string_view instruction,
    std::span<const core::task::TaskMessage> history, const qt::AgentDocumentContext& context,
    std::span<const qt::AgentSourceContext> sources, const ConversationGatewayBudget& budget,
    const ModelTimeBudget& time, const account::GatewayProgressCallback& progress) {
  std::vector<core::task::TaskMessage> kept(history.begin(), history.end());
  const std::uint64_t first_limit =
      std::max<std::uint64_t>(std::min(budget.answer_output_limit, kDefaultAnswerOutputLimit), 1);
  // History is trimmed against a request without document text or sources. If the full request is
  // then too large, the call fails and no further turns are dropped.
  const qt::AgentDocumentContext probe{context.id, context.title, {}};
  for (;;) {
    const nlohmann::json request = TRY(qt::conversation_request(instruction, kept, probe, {}, first_limit));
    const qt::RequestSize size = TRY(qt::request_size(request));
    if (fits_budget(size, budget)) break;
    if (kept.empty()) return context_too_large();
    drop_oldest_turn(kept);
  }
  {
    const nlohmann::json full =
        TRY(qt::conversation_request(instruction, kept, context, sources, first_limit));
    const qt::RequestSize size = TRY(qt::request_size(full));
    if (!fits_budget(size, budget)) return context_too_large();
  }
  agent_model::GatewayAgentClient client(model);
  const std::chrono::nanoseconds remaining = TRY(time.remaining());
  auto answer =
      client.answer_in_context(instruction, kept, context, sources, first_limit, remaining, progress);
  if (answer) return answer;
  // Only truncation is worth a second try, and only if the entitled limit exceeds the first one;
  // otherwise the same request would be repeated.
  if (innermost(answer.error()).kind() != AgentClientErrorKind::OutputTruncated ||
      budget.answer_output_limit <= first_limit) {
    return answer;
  }
  const qt::RequestSize retry_size = TRY(agent_model::GatewayAgentClient::answer_request_size(
      instruction, kept, context, sources, budget.answer_output_limit));
  // If the larger output limit no longer fits, the first truncation error is returned.
  if (!fits_budget(retry_size, budget)) return answer;
  // Read again, so the second try gets only what the first one left.
  const std::chrono::nanoseconds retry_remaining = TRY(time.remaining());
  return client.answer_in_context(instruction, kept, context, sources, budget.answer_output_limit,
                                  retry_remaining, progress);
}

}  // namespace orvo::desktop::task_runtime
