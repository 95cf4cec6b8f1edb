#pragma once
// The fifteen states of a document-agent run, in declared order, with their
// three names: the JSON value ("modelWaiting"), the display name used in
// error messages ("ModelWaiting") and the store's column text
// ("model_waiting"). Every name is decoded by exact, case-sensitive match.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/json_error.h"

namespace orvo::core::json {
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::agent_run {

enum class AgentRunState : std::uint8_t {
  Preparing,
  ModelWaiting,
  ToolExecuting,
  Interrupted,
  ScopeChangeRequired,
  Finalizing,
  AwaitingReview,
  CompletedAccepted,
  CompletedNoChange,
  CompletedRejected,
  CompletedSuperseded,
  BudgetExhausted,
  ContextExhausted,
  Failed,
  Cancelled,
};

inline constexpr std::size_t kAgentRunStateCount = 15;

inline constexpr std::array<AgentRunState, kAgentRunStateCount> kAllAgentRunStates = {
    AgentRunState::Preparing,           AgentRunState::ModelWaiting,
    AgentRunState::ToolExecuting,       AgentRunState::Interrupted,
    AgentRunState::ScopeChangeRequired, AgentRunState::Finalizing,
    AgentRunState::AwaitingReview,      AgentRunState::CompletedAccepted,
    AgentRunState::CompletedNoChange,   AgentRunState::CompletedRejected,
    AgentRunState::CompletedSuperseded, AgentRunState::BudgetExhausted,
    AgentRunState::ContextExhausted,    AgentRunState::Failed,
    AgentRunState::Cancelled,
};

[[nodiscard]] std::string_view agent_run_state_text(AgentRunState state);          // "modelWaiting"
[[nodiscard]] std::string_view agent_run_state_display_name(AgentRunState state);  // "ModelWaiting"
[[nodiscard]] std::string_view agent_run_state_stored_name(AgentRunState state);   // "model_waiting"

[[nodiscard]] json::JsonResult<AgentRunState> read_agent_run_state(const json::Node& node);
// None for any text that is not exactly a stored name.
[[nodiscard]] std::optional<AgentRunState> agent_run_state_from_stored_name(std::string_view name);

// Preparing, ModelWaiting, ToolExecuting, Finalizing: the states a run can resume into.
[[nodiscard]] bool is_active_state(AgentRunState state);
// ScopeChangeRequired and CompletedAccepted to Cancelled: they carry endedAt.
[[nodiscard]] bool is_ended_state(AgentRunState state);

}  // namespace orvo::core::agent_run
