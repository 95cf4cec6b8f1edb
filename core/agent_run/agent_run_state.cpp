/*
 * Translates run states to and from text and sorts them into active and ended. The numeric enum
 * value is the index into three parallel tables, so lookups in both directions hold only while the
 * tables keep the enum's order. JSON input is matched against the JSON names by the shared enum
 * reader, and store text by a linear search that yields no value on a miss.
 */
#include "core/agent_run/agent_run_state.h"

#include "core/json/json_reader.h"

namespace orvo::core::agent_run {
namespace {

// Entry i names enum value i, so ModelWaiting (1) reads "modelWaiting". Swapped entries would
// still compile and mislabel states, and a missing one would leave an empty name at the end.
constexpr std::array<std::string_view, kAgentRunStateCount> kJsonNames = {
    "preparing",           "modelWaiting",
    "toolExecuting",       "interrupted",
    "scopeChangeRequired", "finalizing",
    "awaitingReview",      "completedAccepted",
    "completedNoChange",   "completedRejected",
    "completedSuperseded", "budgetExhausted",
    "contextExhausted",    "failed",
    "cancelled",
};
constexpr std::array<std::string_view, kAgentRunStateCount> kDisplayNames = {
    "Preparing",           "ModelWaiting",
    "ToolExecuting",       "Interrupted",
    "ScopeChangeRequired", "Finalizing",
    "AwaitingReview",      "CompletedAccepted",
    "CompletedNoChange",   "CompletedRejected",
    "CompletedSuperseded", "BudgetExhausted",
    "ContextExhausted",    "Failed",
    "Cancelled",
};
constexpr std::array<std::string_view, kAgentRunStateCount> kStoredNames = {
    "preparing",
    "model_waiting",
    "tool_executing",
    "interrupted",
    "scope_change_required",
    "finalizing",
    "awaiting_review",
    "completed_accepted",
    "completed_no_change",
    "completed_rejected",
    "completed_superseded",
    "budget_exhausted",
    "context_exhausted",
    "failed",
    "cancelled",
};

std::size_t index_of(AgentRunState state) { return static_cast<std::size_t>(state); }

}  // namespace

std::string_view agent_run_state_text(AgentRunState state) { return kJsonNames[index_of(state)]; }
std::string_view agent_run_state_display_name(AgentRunState state) { return kDisplayNames[index_of(state)]; }
std::string_view agent_run_state_stored_name(AgentRunState state) { return kStoredNames[index_of(state)]; }

json::JsonResult<AgentRunState> read_agent_run_state(const json::Node& node) {
  return json::read_enum<AgentRunState>(node, kJsonNames);
}

std::optional<AgentRunState> agent_run_state_from_stored_name(std::string_view name) {
  for (std::size_t i = 0; i < kStoredNames.size(); ++i) {
    if (kStoredNames[i] == name) return static_cast<AgentRunState>(i);
  }
  return std::nullopt;
}

bool is_active_state(AgentRunState state) {
  return state == AgentRunState::Preparing || state == AgentRunState::ModelWaiting ||
         state == AgentRunState::ToolExecuting || state == AgentRunState::Finalizing;
}

// The range test relies on CompletedAccepted to Cancelled being declared last; ScopeChangeRequired
// (4) comes earlier and is named by itself. Interrupted (3) and AwaitingReview (6) are neither
// active nor ended, so the two predicates are not opposites.
bool is_ended_state(AgentRunState state) {
  return state == AgentRunState::ScopeChangeRequired ||
         index_of(state) >= index_of(AgentRunState::CompletedAccepted);
}

}  // namespace orvo::core::agent_run
