#pragma once
// The commands that create a quick edit task and run its first attempt
// before they answer: over a text selection of 1 to 32 blocks, or inserting
// after a confirmed anchor of a whole document; and the plan a document
// task is confirmed from. Every input is checked before the store is
// touched; the task and its first message are stored in one store call
// under the store mutex, which is released before the model is called. A
// refused start leaves nothing behind.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/scope/task_scope.h"
#include "core/tasks/task_detail.h"
#include "desktop/command_error.h"
#include "desktop/task_runtime/document_task_plan.h"
#include "desktop/task_runtime/quick_task_run.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_start_inputs.h"

namespace orvo::desktop::task_runtime {

struct BlockTaskStart {
  std::string document_id;
  BlockTaskSelectionInput selection;
  std::string instruction;
  std::vector<std::string> source_file_ids;
  core::scope::ReadMode read_mode = core::scope::ReadMode::Relevant;
};

struct DocumentTaskStart {
  std::string document_id;
  std::string instruction;
  std::int64_t expected_revision = 0;
  std::string anchor_block_id;
  std::string expected_anchor_hash;
  std::vector<std::string> source_file_ids;
  core::scope::ReadMode read_mode = core::scope::ReadMode::Relevant;
};

// The blocking body of a model-running command: a run permit first (held to
// the end, also when `operation` throws), then the account's gateway
// context. `operation` takes the GatewayContext and returns a CommandResult.
template <class F>
auto with_run_permit(state::AppState& state, F&& operation)
    -> std::invoke_result_t<F, account_runtime::GatewayContext&> {
  auto permit = TRY(state.agent_task_run_limiter().acquire());
  return with_agent_task_access(state, std::forward<F>(operation));
}

// The selection task created, then its first attempt.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> start_block_task(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    BlockTaskStart input);

// The insertion task created against the confirmed plan, then its first attempt.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> start_document_task(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    DocumentTaskStart input);

// The plan of a document instruction; stores nothing. Runs under the
// account's task access.
[[nodiscard]] CommandResult<DocumentTaskPlan> plan_document_task(
    state::AppState& state, std::string document_id, std::string instruction,
    const std::optional<std::string>& preferred_anchor_block_id);

}  // namespace orvo::desktop::task_runtime
