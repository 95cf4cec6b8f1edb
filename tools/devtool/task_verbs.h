#pragma once
// The task input the task verbs share (defined in verbs_task.cpp) and the
// `store` sub-verbs over tasks (verbs_store_tasks.cpp).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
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

// A write-scope request from {"id"?,"taskId","kind","documentId","blockIds"?,
// "anchorBlockId"?,"reason","status"?,"childTaskId"?,"createdAt"?,
// "resolvedAt"?} (a new id and the current time when absent); not validated.
[[nodiscard]] std::expected<core::task::AgentScopeRequest, std::string> read_scope_request(
    std::string_view input);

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

// In verbs_store_proposals.cpp: save-proposal NOTE (a proposal on stdin;
// the detail), accept-proposal TASK_ID PROPOSAL_ID ({"changeId",
// "documentId","revision","detail"}), reject-proposal TASK_ID PROPOSAL_ID
// (the detail), context-stats WORKSPACE_ID DOCUMENT_ID... ({"documents",
// "blocks","bytes","withinBounds"}), task-documents TASK_ID (the documents),
// task-source-stats TASK_ID ({"chunks","characters"}), task-source-chunks
// TASK_ID SOURCE_FILE_ID PAGE_SIZE (every chunk, scanned in pages).
[[nodiscard]] VerbResult store_save_proposal_verb(storage::ProfileStore& store,
                                                  std::span<const std::string_view> args,
                                                  std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_accept_proposal_verb(storage::ProfileStore& store,
                                                    std::span<const std::string_view> args,
                                                    std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_reject_proposal_verb(storage::ProfileStore& store,
                                                    std::span<const std::string_view> args,
                                                    std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_context_stats_verb(storage::ProfileStore& store,
                                                  std::span<const std::string_view> args,
                                                  std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_task_documents_verb(storage::ProfileStore& store,
                                                   std::span<const std::string_view> args,
                                                   std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_task_source_stats_verb(storage::ProfileStore& store,
                                                      std::span<const std::string_view> args,
                                                      std::string_view input, std::string& out);
[[nodiscard]] VerbResult store_task_source_chunks_verb(storage::ProfileStore& store,
                                                       std::span<const std::string_view> args,
                                                       std::string_view input, std::string& out);

}  // namespace orvo::devtool
