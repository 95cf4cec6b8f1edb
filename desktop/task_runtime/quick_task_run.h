#pragma once
// One attempt of a quick edit task: the attempt begun in the store, the
// frozen scope checked against the documents as they are now, the source
// chunks picked, exactly one model call whose form follows from the scope,
// the draft turned into patch operations and previewed, and the result
// stored as a proposal awaiting review with its citations and a note. Three
// phases: the preparation under one hold of the store mutex, the model call
// under none, the proposal under a second hold. Nothing is retried.
//
// A failure before the attempt began is returned and leaves the task as it
// was; a failure after it is written onto the task, which is then returned
// failed (only "AGENT_ORGANIZATION_REQUIRED" is both written and returned).
// Runs on a blocking-pool thread that holds a run permit.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/quick_task/request_values.h"
#include "core/tasks/task_detail.h"
#include "desktop/account_runtime/gateway_context.h"
#include "desktop/agent_model/agent_model_runtime.h"
#include "desktop/command_error.h"
#include "desktop/task_runtime/attempt_model.h"
#include "desktop/task_runtime/task_events.h"
#include "desktop/task_runtime/task_jobs.h"

namespace orvo::desktop::platform::shell {
class Shell;
}
namespace orvo::desktop::state {
class AppState;
}
namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::task_runtime {

// The output budget of a whole-block rewrite: 128 tokens per target on top
// of the bytes to rewrite, half again, 1,024 more, and never below 4,096.
[[nodiscard]] std::uint64_t whole_block_output_budget(
    std::span<const core::quick_task::AgentSelectionTarget> targets);

// What an attempt reaches besides the application state: where its events
// go, the registry its stop source is entered in (none: it cannot be
// stopped), how its model access is built (none: the model router) and the
// clock of its time budget (none: the system's monotonic clock).
struct QuickRunEnvironment {
  TaskEventSink& events;
  TaskStopRegistry* stops = nullptr;
  const AttemptModelFactory* models = nullptr;
  const SteadyNow* clock = nullptr;
};

// The environment the application handle gives: events to every window, the
// managed task runtime's stop registry and model factory.
class ShellRunEnvironment {
 public:
  explicit ShellRunEnvironment(platform::shell::Shell& shell);
  [[nodiscard]] QuickRunEnvironment environment();

 private:
  ShellTaskEventSink m_events;
  std::shared_ptr<TaskRuntimeState> m_runtime;
};

// The task failed with `message` as its last error, the store mutex held:
// the failed task, or the store's error when the failure could not be stored.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> fail_task_with_text(storage::ProfileStore& store,
                                                                             std::string_view task_id,
                                                                             std::string_view message);
// The same under a new hold of the store mutex.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> fail_task_locked(state::AppState& state,
                                                                          std::string_view task_id,
                                                                          std::string_view message);
// The task as stored now (for an attempt asked to stop, among others).
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> stored_task(state::AppState& state,
                                                                     std::string_view task_id);

// Calls SqliteDocumentRepository::fail_task with the error's message and
// answers the error; a failure to store it answers the store's error instead.
[[nodiscard]] CommandError fail_task_and_propagate(storage::ProfileStore& store, std::string_view task_id,
                                                   const CommandError& error);

// The attempt's model access: the environment's factory or the model router,
// remembering the task's latest route when it belongs to `attempt` (read
// under the store mutex, released before it answers).
[[nodiscard]] CommandResult<std::unique_ptr<agent_model::AgentModelContext>> attempt_model_access(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    std::string_view task_id, std::int64_t attempt);

// Builds the attempt's model access and runs `body` with it.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> with_attempt_model_runtime(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    std::string_view task_id, std::int64_t attempt,
    const std::function<CommandResult<core::task::AgentTaskDetail>(agent_model::AgentModelContext&)>& body);

// The attempt's three phases over a given model access. A requested stop is
// looked at before the model call and before the proposal step: the attempt
// then ends without a proposal and answers the task as it is stored.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> begin_and_run_inner(
    state::AppState& state, agent_model::AgentModelContext& model, TaskEventSink& events,
    std::stop_token stop, std::string_view task_id);

// The entry: "queued" for the next attempt, the attempt under its stop
// source, then "awaitingReview" or "failed".
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> begin_and_run(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    std::string_view task_id);

}  // namespace orvo::desktop::task_runtime
