#pragma once
// The record arguments of the task start commands, decoded before a command
// runs. A refusal is the shell's argument error for the key, naming the
// record it expected ("struct BlockTaskSelectionInput", ...).

#include <optional>

#include "desktop/ipc/command_arguments.h"
#include "desktop/task_runtime/result_documents.h"
#include "desktop/task_runtime/task_start_inputs.h"
#include "desktop/task_runtime/workspace_tasks.h"

namespace orvo::desktop::commands::agent_tasks {

// `selection`: {"expectedRevision","blocks":[{"blockId","expectedHash",
// "start","end"}]}, each record also as an array of exactly its values;
// every key required, other keys ignored; offsets non-negative integers.
[[nodiscard]] ipc::ArgumentResult<task_runtime::BlockTaskSelectionInput> selection_argument(
    const ipc::CommandArguments& arguments, std::string_view key = "selection");

// The same record when present; absent or null: none.
[[nodiscard]] ipc::ArgumentResult<std::optional<task_runtime::BlockTaskSelectionInput>>
optional_selection_argument(const ipc::CommandArguments& arguments, std::string_view key = "selection");

// `discovery`: {"query","additionalQueries"?,"pinnedDocumentIds"?,
// "approvedExpansionDocumentIds"?} or the same as an array of one to four
// values; missing lists are empty, a null list is refused, other keys ignored.
[[nodiscard]] ipc::ArgumentResult<task_runtime::WorkspaceTaskDiscoveryInput> discovery_argument(
    const ipc::CommandArguments& arguments, std::string_view key = "discovery");

// `result`: {"kind":"answer","messageId"} or {"kind":"proposal","proposalId"};
// another kind, a missing or ill-typed key and any other key are refused.
[[nodiscard]] ipc::ArgumentResult<task_runtime::TaskResultDocumentInput> task_result_argument(
    const ipc::CommandArguments& arguments, std::string_view key = "result");

}  // namespace orvo::desktop::commands::agent_tasks
