#pragma once
// The `store` sub-verbs over the task store's write operations
// (verbs_store_task_operations.cpp). Arguments after PATH:
//   create-task (task input on stdin), begin-attempt|queue-attempt TASK_ID
//   [TURN], fail-task|fail-queued TASK_ID ERROR, cancel-task TASK_ID,
//   save-answer TASK_ID (answer on stdin), finish-conversation TASK_ID,
//   delete-session ROOT_ID [WORKSPACE_ID], save-scope-request (request on
//   stdin), answer-scope-request|cancel-scope-request TASK_ID,
//   approve-scope-request PARENT_ID (child task input on stdin),
//   workspace-draft-task ({"draft","task"} on stdin), agent-create ID
//   PROFILE_ID LABEL PERMISSION HASH, agent-get ID, agent-list PROFILE_ID,
//   agent-revoke ID PROFILE_ID, agent-auth ID PROFILE_ID HASH,
//   agent-documents WORKSPACE_ID [CURSOR|- [LIMIT]], agent-draft
//   INTEGRATION_ID REQUEST_ID HASH (Document on stdin),
//   agent-draft-replay|agent-propose-replay INTEGRATION_ID REQUEST_ID HASH,
//   agent-propose ({"task","proposal","note","integrationId","requestId",
//   "requestHash"} on stdin), agent-tasks [WORKSPACE_ID [DOCUMENT_ID]].
// A task input is build_task's (task_verbs.h), its first message the scope's
// instruction, created at the store clock's time.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "tools/devtool/devtool.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::devtool {

inline constexpr std::array<std::string_view, 25> kTaskOperationVerbs = {"create-task",
                                                                         "begin-attempt",
                                                                         "queue-attempt",
                                                                         "fail-task",
                                                                         "fail-queued",
                                                                         "cancel-task",
                                                                         "save-answer",
                                                                         "finish-conversation",
                                                                         "delete-session",
                                                                         "save-scope-request",
                                                                         "answer-scope-request",
                                                                         "cancel-scope-request",
                                                                         "approve-scope-request",
                                                                         "workspace-draft-task",
                                                                         "agent-create",
                                                                         "agent-get",
                                                                         "agent-list",
                                                                         "agent-revoke",
                                                                         "agent-auth",
                                                                         "agent-documents",
                                                                         "agent-draft",
                                                                         "agent-draft-replay",
                                                                         "agent-propose-replay",
                                                                         "agent-propose",
                                                                         "agent-tasks"};

[[nodiscard]] VerbResult store_task_operation_verb(storage::ProfileStore& store, std::string_view verb,
                                                   std::span<const std::string_view> args,
                                                   std::string_view input, std::string& out);

}  // namespace orvo::devtool
