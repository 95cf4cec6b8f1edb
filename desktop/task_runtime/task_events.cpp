/*
 * Builds the JSON payloads of the task events and sends them through a TaskEventSink. The emit
 * helpers stamp or fill a payload and pass it to the sink, whose shell version forwards it and
 * drops the result. The route callback is the one piece that also writes: it stores the route
 * first and announces it after the write succeeds.
 */
#include "desktop/task_runtime/task_events.h"

#include <array>
#include <limits>

#include "core/json/json_writer.h"
#include "core/tasks/task_detail.h"
#include "desktop/platform/shell/shell.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

// Indexed by the enumerator's numeric value, so the order must match TaskProgressStage:
// AwaitingReview is 6 and picks "awaitingReview". A new stage needs its text at the same position
// and a larger array size.
constexpr std::array<std::string_view, 9> kStageTexts = {
    "queued",     "preparing",      "analyzing",   "generating", "streaming",
    "validating", "awaitingReview", "answerReady", "failed",
};

std::uint64_t clamp_units(std::uint64_t units) {
  // For example, 5,000,000,000 units are sent as 4,294,967,295, while 12 stays 12.
  return std::min<std::uint64_t>(units, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace

std::string_view task_progress_stage_text(TaskProgressStage stage) {
  // The bounds-checked at throws std::out_of_range for a value past Failed instead of reading
  // beyond the table.
  return kStageTexts.at(static_cast<std::size_t>(stage));
}

std::string task_progress_payload(const TaskProgressEvent& event) {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("taskId").string(event.task_id);
  w.key("entryPoint").string(core::task::task_entry_point_text(event.entry_point));
  w.key("attempt").integer(event.attempt);
  w.key("stage").string(task_progress_stage_text(event.stage));
  // The test is on presence, not on the value, so a count of zero is still written.
  if (event.completed_units) w.key("completedUnits").unsigned_integer(clamp_units(*event.completed_units));
  if (event.total_units) w.key("totalUnits").unsigned_integer(clamp_units(*event.total_units));
  w.key("occurredAt").string(event.occurred_at.to_rfc3339());
  w.end_object();
  return w.take();
}

std::string task_updated_payload(std::string_view task_id) {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("taskId").string(task_id);
  w.end_object();
  return w.take();
}

std::int64_t next_attempt(std::int64_t stored_attempt) {
  // Tested before the addition because signed overflow is undefined behaviour; a stored attempt of
  // 0 gives 1.
  if (stored_attempt == std::numeric_limits<std::int64_t>::max()) return stored_attempt;
  return stored_attempt + 1;
}

void ShellTaskEventSink::emit(std::string_view event, std::string_view payload_json) {
  (void)m_shell->emit(event, payload_json);
}

void emit_task_progress(TaskEventSink& sink, std::string_view task_id, core::task::TaskEntryPoint entry_point,
                        std::int64_t attempt, TaskProgressStage stage) {
  const TaskProgressEvent event{std::string(task_id), entry_point,  attempt,   stage,
                                std::nullopt,         std::nullopt, sink.now()};
  sink.emit(texts::kTaskProgressEvent, task_progress_payload(event));
}

void emit_task_updated(TaskEventSink& sink, std::string_view task_id) {
  sink.emit(texts::kTaskUpdatedEvent, task_updated_payload(task_id));
}

agent_model::RouteChangeCallback route_change_callback(state::AppState& state, std::string task_id,
                                                       TaskEventSink& sink) {
  // The callback owns its copy of the task id, since it outlives this call, but holds the state
  // and the sink by reference.
  return [&state, task_id = std::move(task_id),
          &sink](const core::task::AgentModelRoute& route) -> account::AccountResult<void> {
    constexpr auto kUnavailable = account::AccountClientError::CoordinationUnavailable;
    {
      // Checked first so that a poisoned store answers without the
      // diagnostic that `lock` records for command errors.
      if (state.repository().poisoned()) return std::unexpected(kUnavailable);
      auto repository = state::lock(state.repository(), state::kDocumentRepositoryLockName);
      if (!repository) return std::unexpected(kUnavailable);
      std::optional<storage::ProfileStore>& store = **repository;
      // The empty-store test short-circuits, so tasks() is reached only on an installed store.
      if (!store || !store->tasks().record_task_model_route(task_id, route))
        return std::unexpected(kUnavailable);
    }
    // Sent after the inner block has ended, so a slow sink, or one that reads the store, does not
    // run under the store mutex.
    sink.emit(texts::kModelRouteChangedEvent, core::task::agent_model_route_changed_payload(task_id, route));
    return {};
  };
}

}  // namespace orvo::desktop::task_runtime
