/*
 * Turns what a gateway advertises into the budget of one document-agent run, and decides whether a
 * contracted run may go on. The new-run path first refuses unsupported protocols, estimation
 * rules, tool counts and missing coverage limits, then lowers the hard limits field by field, and
 * validates the outcome last. The resume path recomputes a budget through that same function and
 * compares it with the contract, so a change to a cap affects both starting and resuming. Nothing
 * is kept between calls.
 */
#include "desktop/task_runtime/document_agent_budget.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "desktop/document_agent_runtime/outcome_codes.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::agent_run::DocumentAgentBudget;
using document_agent_runtime::document_agent_capability_unavailable;

// Takes the minimum in 64 bits before narrowing, so a large value saturates instead of wrapping:
// 4,294,967,297 with a hard limit of 4 gives 4, where casting first would give 1.
std::uint32_t capped_u32(std::uint64_t value, std::uint64_t hard_limit) {
  return static_cast<std::uint32_t>(
      std::min({value, hard_limit, std::uint64_t{std::numeric_limits<std::uint32_t>::max()}}));
}

}  // namespace

bool capability_lists(const std::vector<std::string>& labels, std::string_view label) {
  return std::ranges::find(labels, label) != labels.end();
}

CommandResult<DocumentAgentBudget> document_agent_capability_budget(
    const core::gateway::GatewayAgentCapabilities& capabilities, std::string_view protocol,
    std::size_t tool_count, bool full_coverage) {
  if (!capability_lists(capabilities.client_tool_loop_versions, protocol))
    return std::unexpected(document_agent_capability_unavailable());
  // The two later protocols also need the resource workspace; the first one passes without it. Any
  // other label is refused even when the gateway lists it.
  if (protocol == kDocumentLoopV11 || protocol == kDocumentLoopV12) {
    if (!capability_lists(capabilities.resource_workspace_versions, kResourceWorkspaceV1))
      return std::unexpected(document_agent_capability_unavailable());
  } else if (protocol != kDocumentLoopV1) {
    return std::unexpected(document_agent_capability_unavailable());
  }
  if (capabilities.input_token_estimation != kUtf8UpperBoundEstimation || tool_count > capabilities.max_tools)
    return std::unexpected(document_agent_capability_unavailable());
  // Has to come before the coverage branch below, which dereferences the optional limits
  // unchecked.
  if (full_coverage && !capabilities.coverage_limits)
    return std::unexpected(document_agent_capability_unavailable());

  const DocumentAgentBudget hard = DocumentAgentBudget::hard_limits();
  DocumentAgentBudget budget = hard;
  if (full_coverage) {
    budget.max_model_turns = capped_u32(capabilities.coverage_limits->max_model_calls, hard.max_model_turns);
    budget.max_tool_calls = 160;
    // An advertised 2,400,000 ms is cut to 1,800,000, while 600,000 stays as it is.
    budget.max_active_ms = std::min<std::uint64_t>(capabilities.coverage_limits->max_active_ms, 1'800'000);
  } else {
    budget.max_model_turns = 8;
    budget.max_tool_calls = 16;
    budget.max_active_ms = 300'000;
  }
  budget.max_tool_calls_per_model_turn = capped_u32(capabilities.max_tool_calls_per_turn, 4);
  budget.max_tool_result_bytes = 131'072;
  budget.max_tool_exchange_bytes = 524'288;
  budget.max_tool_content_bytes = 4'194'304;
  budget.max_draft_bytes = 1'048'576;
  budget.max_model_request_bytes = std::min<std::uint64_t>(capabilities.max_request_bytes, 2'097'152);
  budget.max_model_messages = std::min<std::uint64_t>(capabilities.max_messages, 512);
  budget.max_model_input_tokens = std::min<std::uint64_t>(capabilities.max_input_tokens, 32'768);
  budget.max_model_output_tokens = std::min<std::uint64_t>(capabilities.max_output_tokens, 8'192);
  // The minimums let small gateway values through unchanged, so the finished budget is validated
  // as a whole.
  if (!budget.validate()) return std::unexpected(document_agent_capability_unavailable());
  return budget;
}

CommandResult<void> validate_document_agent_resume_capability(
    const core::gateway::GatewayAgentCapabilities& capabilities,
    const core::agent_run::DocumentAgentRunContract& contract) {
  // Chooses the figures to compare with: taken as a non-coverage run, a contract for 160 tool
  // calls would be held against 16 and refused.
  const bool coverage = capability_lists(contract.available_tools, "submit_fragment_maps");
  const DocumentAgentBudget now = TRY(document_agent_capability_budget(
      capabilities, contract.protocol_version, contract.available_tools.size(), coverage));
  const DocumentAgentBudget& was = contract.budget;
  // One lower field is enough to refuse: a contract for 32,768 input tokens fails against 16,384
  // now, however much the other fields grew.
  const bool grants =
      now.max_model_turns >= was.max_model_turns && now.max_tool_calls >= was.max_tool_calls &&
      now.max_tool_calls_per_model_turn >= was.max_tool_calls_per_model_turn &&
      now.max_active_ms >= was.max_active_ms && now.max_tool_result_bytes >= was.max_tool_result_bytes &&
      now.max_tool_exchange_bytes >= was.max_tool_exchange_bytes &&
      now.max_tool_content_bytes >= was.max_tool_content_bytes &&
      now.max_draft_bytes >= was.max_draft_bytes &&
      now.max_model_request_bytes >= was.max_model_request_bytes &&
      now.max_model_messages >= was.max_model_messages &&
      now.max_model_input_tokens >= was.max_model_input_tokens &&
      now.max_model_output_tokens >= was.max_model_output_tokens;
  if (!grants) return std::unexpected(document_agent_capability_unavailable());
  return {};
}

}  // namespace orvo::desktop::task_runtime
