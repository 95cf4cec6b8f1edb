#pragma once
// The stored texts of a task's enumerations (its status, entry point,
// execution mode and purpose), shared by the task rows (storage/tasks/) and
// the run journal's rows (storage/agent_run_repository/), which check a
// task's state in SQL.

#include <array>
#include <cstddef>
#include <string_view>

#include "core/tasks/agent_task.h"

namespace orvo::storage {

// Indexed by the enumeration's value.
inline constexpr std::array<std::string_view, 7> kTaskStatusColumns = {
    "queued", "running", "awaiting_review", "paused", "completed", "failed", "cancelled"};
inline constexpr std::array<std::string_view, 3> kTaskEntryPointColumns = {"inline", "document", "workspace"};
inline constexpr std::array<std::string_view, 2> kTaskModeColumns = {"fast-edit", "document-loop-v1"};
inline constexpr std::array<std::string_view, 2> kTaskPurposeColumns = {"edit", "conversation"};

[[nodiscard]] inline std::string_view task_status_column(core::task::TaskStatus status) {
  return kTaskStatusColumns[static_cast<std::size_t>(status)];
}
[[nodiscard]] inline std::string_view task_entry_point_column(core::task::TaskEntryPoint entry_point) {
  return kTaskEntryPointColumns[static_cast<std::size_t>(entry_point)];
}
[[nodiscard]] inline std::string_view task_execution_mode_column(core::task::TaskExecutionMode mode) {
  return kTaskModeColumns[static_cast<std::size_t>(mode)];
}
[[nodiscard]] inline std::string_view task_purpose_column(core::task::TaskPurpose purpose) {
  return kTaskPurposeColumns[static_cast<std::size_t>(purpose)];
}

}  // namespace orvo::storage
