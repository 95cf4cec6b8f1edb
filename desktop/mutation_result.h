#pragma once
// MutationResult: the answer of every command that applies one change to one
// document (document and notebook commands, block text, block editing).
// BatchMutationResult: one MutationResult per requested document, in the
// order of the request.

#include <optional>
#include <string>
#include <vector>

#include "core/json/json_error.h"
#include "core/model/document.h"
#include "core/tasks/task_detail.h"

namespace orvo::storage {
struct ApplyOutcome;
}

namespace orvo::desktop {

struct MutationResult {
  core::model::Document document;  // the whole document after the change
  std::string change_id;           // the change set that was applied
  // A block the editor puts the caret in; written only when present.
  std::optional<std::string> focus_block_id;
};

struct BatchMutationResult {
  std::vector<MutationResult> results;
};

// The answer of accepting a task's proposal: the changed document, the change
// set that applied the proposal and the task's detail after it.
struct TaskMutationResult {
  core::model::Document document;
  std::string change_id;
  core::task::AgentTaskDetail task;
};

// The answer of an applied (or replayed) change: its document and change set
// id, no focus. The inverse operations and the apply status stay in the store.
[[nodiscard]] MutationResult mutation_result(storage::ApplyOutcome outcome);
[[nodiscard]] BatchMutationResult batch_mutation_result(std::vector<storage::ApplyOutcome> outcomes);

// Compact JSON, keys "document", "changeId", then "focusBlockId" when present.
[[nodiscard]] std::string mutation_result_json(const MutationResult& result);
// Compact JSON, keys "document", "changeId", "task"; fails only when the task
// holds a text that is not UTF-8.
[[nodiscard]] core::json::JsonResult<std::string> task_mutation_result_json(const TaskMutationResult& result);
// {"results":[MutationResult, ...]}
[[nodiscard]] std::string batch_mutation_result_json(const BatchMutationResult& result);

}  // namespace orvo::desktop
