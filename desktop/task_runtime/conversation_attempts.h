#pragma once
// Conversation and intent tasks: the two starts, which freeze a read-only
// scope over a document (or an exact selection of it) and its source files
// and store the task queued, and the attempt the scheduler runs later. An
// attempt answers the latest user message with citations, or, for an intent
// task whose gateway can route, first asks the model whether the message
// reads or writes and stores a write-scope request instead of an answer when
// it writes. Model calls share one 600-second budget counted from
// "generating"; the store mutex is never held during a model call or source
// retrieval, and the documents are revalidated before anything is stored.
//
// Once the attempt has begun in the store, every failure is written onto
// the task as its last error and the failed task is returned; a failure
// before that is returned and leaves the task as it was. An attempt asked
// to stop stores nothing more and returns the task as stored.

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/quick_task/request_values.h"
#include "core/scope/task_scope.h"
#include "core/tasks/task_detail.h"
#include "desktop/account_runtime/gateway_context.h"
#include "desktop/agent_model/agent_model_runtime.h"
#include "desktop/command_error.h"
#include "desktop/task_runtime/conversation_budget.h"
#include "desktop/task_runtime/quick_task_run.h"
#include "desktop/task_runtime/task_start_inputs.h"

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::task_runtime {

struct ConversationTaskStart {
  std::string document_id;
  std::string instruction;
  std::vector<std::string> source_file_ids;
  std::optional<BlockTaskSelectionInput> selection;
  core::scope::ReadMode read_mode = core::scope::ReadMode::Relevant;
};

// The starts, each under the account's task access; no run permit, no model.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> start_conversation_task(state::AppState& state,
                                                                                 ConversationTaskStart input);
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> start_intent_task(state::AppState& state,
                                                                           ConversationTaskStart input);

// The attempt entries the scheduler calls with a queued task: the model
// access of the next attempt, the gateway overview (none on any failure),
// the budget, then begin_conversation_attempt.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> begin_and_answer(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    std::string_view task_id);
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> begin_and_route_intent(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    std::string_view task_id);

// True when the overview's agent capabilities can route an intent:
// "document-intent-v1", at least 2 tools, 1 tool call a turn, 16,384 request
// bytes, 2 messages, 4,096 input and 1,024 output tokens, the UTF-8 upper
// bound estimation and no streamed tool calls.
[[nodiscard]] bool can_route_intent(const std::optional<core::gateway::GatewayOverview>& overview);

// The attempt body over a given model access.
struct ConversationAttempt {
  bool route_intent = false;
  ConversationGatewayBudget budget;
  std::stop_token stop;
  SteadyNow clock;  // the time budget's clock; empty: the system's monotonic clock
};
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> begin_conversation_attempt(
    state::AppState& state, agent_model::AgentModelContext& model, TaskEventSink& events,
    std::string_view task_id, const ConversationAttempt& attempt);

// The latest user message (as stored) and the user and assistant messages
// before it; "INVALID_TASK" / "讨论缺少用户问题" without a user message.
struct ConversationTurn {
  std::string instruction;
  std::vector<core::task::TaskMessage> history;
};
[[nodiscard]] CommandResult<ConversationTurn> conversation_instruction_and_history(
    std::span<const core::task::TaskMessage> messages);

// The whole document, or the frozen selection's excerpts in snapshot order;
// "STALE_TASK_SELECTION" when a selection no longer fits its block's text.
[[nodiscard]] CommandResult<core::quick_task::AgentDocumentContext> conversation_document_context(
    const core::scope::TaskScope& scope, const core::model::Document& document);

// True when the instruction asks to rewrite, polish, shorten or expand the
// whole document, and neither says not to nor asks how to.
[[nodiscard]] bool document_instruction_requests_whole_rewrite(std::string_view instruction);

}  // namespace orvo::desktop::task_runtime
