#pragma once
// Minimal valid scopes and tasks for the task-model tests.

#include <optional>
#include <stdexcept>
#include <string>

#include "core/scope/task_scope.h"
#include "core/tasks/agent_task.h"
#include "core/time/timestamp.h"
#include "core/time/utc_clock.h"

namespace orvo::core::task::testing {

inline const Timestamp kT0 = Timestamp::from_unix(1'800'000'000, 500);
inline const Timestamp kT1 = Timestamp::from_unix(1'800'000'100);
inline const Timestamp kT2 = Timestamp::from_unix(1'800'000'200);

inline UtcClock held(Timestamp t = kT0) {
  return [t] { return t; };
}

// A read-only scope of task "t1" over document d1 (Block b1) at `level`.
inline scope::TaskScope read_only_scope(scope::ScopeLevel level = scope::ScopeLevel::Document) {
  scope::TaskScope s;
  s.task_id = "t1";
  s.instruction = "Summarise";
  s.level = level;
  s.read_scope.note_ids = {"d1"};
  s.read_scope.block_ids = {"b1"};
  s.read_scope.frozen_documents = {{"d1", 3}};
  s.read_scope.frozen_blocks = {{"b1", 1, std::string(64, 'a')}};
  s.read_scope.frozen_at = kT0;
  return s;
}

// Blocks level, writing Block b1 of d1; with the "editBlocks" contract when
// `edit_blocks_mode`.
inline scope::TaskScope block_edit_scope(bool edit_blocks_mode = false) {
  scope::TaskScope s = read_only_scope(scope::ScopeLevel::Blocks);
  s.write_scope.note_ids = {"d1"};
  s.write_scope.block_ids = {"b1"};
  if (edit_blocks_mode) s.document_write_mode = scope::DocumentWriteMode::EditBlocks;
  return s;
}

inline AgentTask make_task(scope::TaskScope scope, TaskExecutionMode mode = TaskExecutionMode::FastEdit,
                           TaskPurpose purpose = TaskPurpose::Edit,
                           std::optional<std::string> primary = std::string("d1")) {
  auto task = AgentTask::new_with_execution_mode_and_purpose("w1", std::move(primary), std::move(scope), mode,
                                                             purpose, held());
  if (!task) throw std::runtime_error("fixture task refused: " + task.error().message());
  return *std::move(task);
}

}  // namespace orvo::core::task::testing
