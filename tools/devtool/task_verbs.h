#pragma once
// The task input the task verbs share (defined in verbs_task.cpp) and the
// `store` sub-verbs over tasks (verbs_store_tasks.cpp).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/tasks/agent_task.h"
#include "core/time/timestamp.h"
#include "tools/devtool/devtool.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::devtool {

// A new task from {"workspaceId"?,"primaryDocumentId"?,"scope","executionMode",
// "purpose","origin"?}: created at `now` (default the scope's frozenAt), in
// `default_workspace` when the input names none; the reader's or the task's
// error text otherwise.
[[nodiscard]] std::expected<core::task::AgentTask, std::string> build_task(
    std::string_view input, std::optional<core::Timestamp> now, std::optional<std::string> default_workspace);

// get-task ID, list-tasks [WORKSPACE_ID [DOCUMENT_ID]], record-route TASK_ID
// (the route on stdin), recover, insert-task (the task input on stdin, its
// first message the scope's instruction; created at the current time).
[[nodiscard]] VerbResult store_get_task_verb(storage::ProfileStore& store,
                                             std::span<const std::string_view> args, std::string_view input,
                                             std::string& out);
[[nodiscard]] VerbResult store_list_tasks_verb(storage::ProfileStore& store,
                                               std::span<const std::string_view> args, std::string_view input,
                                               std::string& out);
[[nodiscard]] VerbResult store_record_route_verb(storage::ProfileStore& store,
                                                 std::span<const std::string_view> args,
                                                 std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_recover_tasks_verb(storage::ProfileStore& store,
                                                  std::span<const std::string_view> args,
                                                  std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_insert_task_verb(storage::ProfileStore& store,
                                                std::span<const std::string_view> args,
                                                std::string_view input, std::string& out);

}  // namespace orvo::devtool
