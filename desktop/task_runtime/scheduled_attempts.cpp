/*
 * Runs a queued agent task as a detached background job. schedule_agent_task starts the job,
 * run_scheduled_attempt takes a run permit and the account access, and dispatch calls the entry
 * function for the task's kind. Errors and exceptions that get back here are then turned into a
 * failed task where the stored status calls for it, and an update event follows. The attempt
 * number that dispatch notes down is what lets the cleanup tell this job's attempt from another's.
 */
#include "desktop/task_runtime/scheduled_attempts.h"

#include <optional>
#include <utility>

#include "core/result.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/platform/shell/shell.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/conversation_attempts.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_jobs.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::task::AgentTaskDetail;
using core::task::TaskStatus;

CommandResult<AgentTaskDetail> dispatch(state::AppState& state,
                                        const account_runtime::GatewayContext& gateway,
                                        const QuickRunEnvironment& env, std::string_view task_id,
                                        ScheduledAgentTaskKind kind,
                                        std::optional<std::int64_t>& begun_attempt) {
  // The store is held for this read only, because the attempt takes it again by itself.
  const AgentTaskDetail stored = TRY(workspace_commands::with_store(
      state, [&](storage::ProfileStore& store) { return store.tasks().get_task(task_id); }));
  // The status may have changed while the job waited. Such a task is answered as stored and
  // `begun_attempt` stays empty, so no second attempt is started.
  if (stored.task.status != TaskStatus::Queued) return stored;
  // Noted before the attempt starts, so the number is known even when the call below throws
  // halfway.
  begun_attempt = next_attempt(stored.task.attempt);
  switch (kind) {
    case ScheduledAgentTaskKind::Answer: return begin_and_answer(state, gateway, env, task_id);
    case ScheduledAgentTaskKind::Intent: return begin_and_route_intent(state, gateway, env, task_id);
    case ScheduledAgentTaskKind::Run: return begin_and_run(state, gateway, env, task_id);
  }
  return stored;
}

// After an exception: the task is failed when it is still queued, or still
// running the attempt this job began (nobody else would end it).
void fail_abandoned(state::AppState& state, std::string_view task_id,
                    std::optional<std::int64_t> begun_attempt) {
  (void)workspace_commands::with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<void> {
    // Read afresh, since the exception may have come before or after the attempt was begun.
    auto stored = store.tasks().get_task(task_id);
    if (!stored) return {};
    // If this job began attempt 3 and the task is still running attempt 3, it is failed; if it is
    // running attempt 4, another job owns it and it is left alone. Without a noted number a
    // running task is not touched.
    if (stored->task.status == TaskStatus::Queued) {
      (void)store.tasks().fail_queued_task(task_id, texts::kAgentRuntimeErrorMessage);
    } else if (stored->task.status == TaskStatus::Running && begun_attempt &&
               stored->task.attempt == *begun_attempt) {
      (void)store.tasks().fail_task(task_id, texts::kAgentRuntimeErrorMessage);
    }
    return {};
  });
}

}  // namespace

void run_scheduled_attempt(state::AppState& state, const QuickRunEnvironment& env, std::string_view task_id,
                           ScheduledAgentTaskKind kind) {
  // Declared outside the try block so that the value outlives an exception and reaches the
  // cleanup.
  std::optional<std::int64_t> begun_attempt;
  bool threw = false;
  CommandResult<AgentTaskDetail> result =
      std::unexpected(CommandError::make(texts::kAgentRuntimeErrorCode, texts::kAgentRuntimeErrorMessage));
  try {
    // Taken before the account access, so a job without a permit holds none of those locks.
    auto permit = state.agent_task_run_limiter().acquire();
    if (!permit) {
      result = std::unexpected(std::move(permit).error());
    } else {
      result = with_agent_task_access(state, [&](account_runtime::GatewayContext& gateway) {
        // Caught here, inside the account's and the profile's locks, so that
        // they are released normally and stay usable for every later command.
        try {
          return dispatch(state, gateway, env, task_id, kind, begun_attempt);
        } catch (...) {
          // The flag carries the exception out; the error returned next only gives the lambda a
          // result.
          threw = true;
          return CommandResult<AgentTaskDetail>(
              std::unexpect,
              CommandError::make(texts::kAgentRuntimeErrorCode, texts::kAgentRuntimeErrorMessage));
        }
      });
    }
    // The permit goes back here, before the failure is handled.
  } catch (...) {
    // Catches what is thrown outside the inner block, such as by the limiter or the access wrapper
    // itself.
    threw = true;
  }
  // Must be tested before `result`, because a caught exception leaves an error there too. The
  // second branch deals only with tasks still queued, for example after a refused permit, and
  // would leave a running attempt without an end.
  if (threw) {
    record_job_failure();
    fail_abandoned(state, task_id, begun_attempt);
  } else if (!result) {
    (void)record_diagnostic(DiagnosticReport{texts::kSchedulerCategory, texts::kBackgroundTaskFailedEvent,
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
    (void)workspace_commands::with_repository(
        state, [&](storage::ProfileStore& store) -> CommandResult<void> {
          (void)store.tasks().fail_queued_task(task_id, texts::kAgentRuntimeErrorMessage);
          return {};
        });
  }
  // Sent after the failure has been written, so a listener that reads the task on this event finds
  // its final state. Successful runs send it as well.
  emit_task_updated(env.events, task_id);
}

void schedule_agent_task(platform::shell::Shell& shell, std::string task_id, ScheduledAgentTaskKind kind) {
  // Without a task runtime no job is started and the task stays as it is.
  const std::shared_ptr<TaskRuntimeState> runtime = shell.state<TaskRuntimeState>();
  if (!runtime) return;
  // The job keeps a plain pointer, so the shell must outlive it; the task id is copied into the
  // job. The job's own stop token is unused, as attempts are stopped through the environment's
  // registry.
  platform::shell::Shell* handle = &shell;
  (void)runtime->spawn_detached("agent task " + task_id, [handle, task_id, kind](std::stop_token) {
    // Looked up when the job runs, not when it is scheduled, and the shared pointer keeps the
    // state alive throughout the attempt.
    const std::shared_ptr<state::AppState> state = handle->state<state::AppState>();
    ShellRunEnvironment environment(*handle);
    if (!state) {
      // With no application state there is no store to write a failure to, so only the event goes
      // out.
      emit_task_updated(environment.environment().events, task_id);
      return;
    }
    // `environment` owns the event sink this value refers to and must live until the call returns.
    run_scheduled_attempt(*state, environment.environment(), task_id, kind);
  });
}

}  // namespace orvo::desktop::task_runtime
