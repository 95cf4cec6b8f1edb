#pragma once
// The background scheduler of queued task attempts. The commands that only
// store or re-queue a task hand its next attempt to schedule_agent_task,
// which runs one detached job per attempt on the task runtime's job pool:
// the job waits for a run permit, runs the attempt under the account's task
// access when the task is still queued, gives the permit back, fails a task
// that is still queued when the attempt returned an error, and always tells
// the front-end that the task changed. It never retries.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/task_runtime/quick_task_run.h"

namespace orvo::desktop::platform::shell {
class Shell;
}
namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::task_runtime {

// Which attempt a scheduled job runs.
enum class ScheduledAgentTaskKind : std::uint8_t {
  Answer,  // begin_and_answer
  Intent,  // begin_and_route_intent
  Run,     // begin_and_run
};

// The body of one scheduled job, on the calling thread. An error of the
// attempt (or of the permit or the account) records one
// "agent_task_scheduler"/"background_task_failed" diagnostic and fails the
// task if it is still queued, with "Agent 执行线程暂时不可用，请重试。". An
// exception escaping the attempt is recorded as a failed job, and the task
// is failed with that text when it is still queued or still running the
// attempt this job began. "agent-task-updated" is sent in every case.
void run_scheduled_attempt(state::AppState& state, const QuickRunEnvironment& env, std::string_view task_id,
                           ScheduledAgentTaskKind kind);

// Hands the attempt to the job pool of the shell's task runtime and returns
// at once; the job reaches the application state and the environment
// through the shell. Without a managed task runtime (or once its pool has
// stopped) nothing runs.
void schedule_agent_task(platform::shell::Shell& shell, std::string task_id, ScheduledAgentTaskKind kind);

}  // namespace orvo::desktop::task_runtime
