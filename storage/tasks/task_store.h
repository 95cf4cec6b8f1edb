#pragma once
// TaskStore: the agent tasks of one ProfileStore, defined in task_store.cpp
// (the rows are in task_repository.h and task_source_links.h). It borrows
// the store and must not outlive it. Reads run without a transaction of their
// own; writes run in one BEGIN IMMEDIATE transaction and leave nothing behind
// when they fail. Times come from the store's clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks/agent_task.h"
#include "core/tasks/task_detail.h"
#include "core/tasks/task_message.h"
#include "core/time/timestamp.h"
#include "storage/change_log/change_clock.h"
#include "storage/interrupted_work_recovery.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class ProfileStore;

// What start-up recovery did: how many tasks it paused, and the tasks left
// queued or running because they did not load (for a diagnostic each).
struct TaskRecoveryReport {
  std::int64_t paused = 0;
  std::vector<std::string> unloadable_task_ids;
  friend bool operator==(const TaskRecoveryReport&, const TaskRecoveryReport&) = default;
};

// Pauses every queued or running task, oldest change first, in one BEGIN
// IMMEDIATE transaction (begun only when a read finds such a task): a running task through AgentTask::pause,
// a queued one set to paused directly, both with "client_restarted" and the one time `now`. A task that does
// not load is left as it is and reported instead of failing the opening of the profile.
[[nodiscard]] StorageResult<TaskRecoveryReport> recover_interrupted_tasks(Database& db, core::Timestamp now);

// Appends the "tasks" step: recover_interrupted_tasks at the clock's time,
// each unloadable task handed to `report_unloadable`.
void add_task_recovery_step(InterruptedWorkRecovery& recovery, ChangeClock clock,
                            std::function<void(std::string_view task_id)> report_unloadable);

class TaskStore {
 public:
  explicit TaskStore(ProfileStore& store) : m_store(&store) {}

  // The task's detail; NotFound("task", id) and every loader's error.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> get_task(std::string_view task_id);
  // The tasks of a workspace (of one primary document when given), newest
  // change first, ties by id. NotFound("workspace", id); the first task that
  // fails to load fails the listing.
  [[nodiscard]] StorageResult<std::vector<core::task::AgentTaskDetail>> list_tasks(
      std::string_view workspace_id, std::optional<std::string_view> document_id = std::nullopt);
  // Validates the route, then records it for the task's current attempt.
  [[nodiscard]] StorageResult<void> record_task_model_route(std::string_view task_id,
                                                            const core::task::AgentModelRoute& route);
  // recover_interrupted_tasks on this store at its clock's time.
  [[nodiscard]] StorageResult<TaskRecoveryReport> recover_interrupted_tasks();
  // Stores a new task as built: validate_new_task, then in one transaction
  // the task row, its source snapshot and its first message; answers its
  // detail. For tools and tests that seed stores.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> insert_new_task(
      const core::task::AgentTask& task, const core::task::TaskMessage& initial_message);

 private:
  ProfileStore* m_store;
};

}  // namespace orvo::storage
