#pragma once
// The events the task runtime sends to every window while tasks run:
// "agent-task-progress" (a TaskProgressEvent), "agent-task-updated" (reload
// the task) and "agent-model-route-changed" (the route an attempt settled on,
// as stored). None carries document content. Sending is fire-and-forget: a
// failure to emit is ignored and never changes the work that sent it.
// Everything here may be used from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tasks/agent_task.h"
#include "core/time/timestamp.h"
#include "core/time/utc_clock.h"
#include "desktop/agent_model/agent_model_runtime.h"

namespace orvo::desktop::platform::shell {
class Shell;
}
namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::task_runtime {

// In this order; serialised by task_progress_stage_text.
enum class TaskProgressStage : std::uint8_t {
  Queued,
  Preparing,
  Analyzing,
  Generating,
  Streaming,
  Validating,
  AwaitingReview,
  AnswerReady,
  Failed,
};

// "queued", "preparing", ..., "awaitingReview", "answerReady", "failed".
[[nodiscard]] std::string_view task_progress_stage_text(TaskProgressStage stage);

struct TaskProgressEvent {
  std::string task_id;
  core::task::TaskEntryPoint entry_point = core::task::TaskEntryPoint::Inline;
  std::int64_t attempt = 0;
  TaskProgressStage stage = TaskProgressStage::Queued;
  std::optional<std::uint64_t> completed_units;  // a document-agent run's coverage
  std::optional<std::uint64_t> total_units;
  core::Timestamp occurred_at;
};

// {"taskId","entryPoint","attempt","stage","completedUnits"?,"totalUnits"?,
// "occurredAt"} in that order; absent units are left out, present ones are
// clamped to 4,294,967,295.
[[nodiscard]] std::string task_progress_payload(const TaskProgressEvent& event);
// {"taskId"}.
[[nodiscard]] std::string task_updated_payload(std::string_view task_id);

// The attempt a queued task will run next: its stored attempt + 1, saturating
// at the largest signed 64-bit value.
[[nodiscard]] std::int64_t next_attempt(std::int64_t stored_attempt);

// Where task events go: every window of the shell in the application; a
// recorder in tests.
class TaskEventSink {
 public:
  virtual ~TaskEventSink() = default;
  // Sends one event; failures are the sink's own and are not reported.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;

  // The time the events sent here are stamped with: the system clock, or the
  // one a test installs before the sink is shared.
  [[nodiscard]] core::Timestamp now() const { return m_clock(); }
  void set_clock(core::UtcClock clock) { m_clock = std::move(clock); }

 private:
  core::UtcClock m_clock = core::system_utc_clock();
};

// Emits to every window of `shell`, ignoring failures. The shell must outlive it.
class ShellTaskEventSink final : public TaskEventSink {
 public:
  explicit ShellTaskEventSink(platform::shell::Shell& shell) : m_shell(&shell) {}
  void emit(std::string_view event, std::string_view payload_json) override;

 private:
  platform::shell::Shell* m_shell;
};

// Emits "agent-task-progress" without units, made now by the sink's clock.
void emit_task_progress(TaskEventSink& sink, std::string_view task_id, core::task::TaskEntryPoint entry_point,
                        std::int64_t attempt, TaskProgressStage stage);
// Emits "agent-task-updated".
void emit_task_updated(TaskEventSink& sink, std::string_view task_id);

// The callback through which an attempt's model router stores and announces
// the route it settled on: under the store mutex the route is recorded for
// the task; the mutex is released, then "agent-model-route-changed" is sent.
// A poisoned or empty store, or a failed write, answers CoordinationUnavailable
// ("ACCOUNT_RUNTIME_ERROR" / "本地账户协调状态不可用") and sends nothing; the
// store's error is dropped and no diagnostic is recorded. `state` and `sink`
// must outlive the attempt.
[[nodiscard]] agent_model::RouteChangeCallback route_change_callback(state::AppState& state,
                                                                     std::string task_id,
                                                                     TaskEventSink& sink);

}  // namespace orvo::desktop::task_runtime
