/*
 * Carries out the answer, approval or cancellation of a conversation's scope request. All three
 * enter through with_conversation and begin with opened, so the origin check and the change that
 * follows see the store within one access. Approval does the most: it revalidates what the
 * conversation read, builds a child scope from the request, replaces that scope's read side, and
 * creates the child task with its first message. Every check comes before the one call that
 * writes, so a refused approval leaves the store as it was.
 */
#include "desktop/task_runtime/scope_requests.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/id/new_id.h"
#include "core/result.h"
#include "core/scope/task_scope.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/scope_documents.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::scope::TaskScope;
using core::task::AgentScopeRequestKind;
using core::task::AgentTaskDetail;
using workspace_commands::with_repository;

// The common opening: the conversation, refused when an external agent made it.
CommandResult<AgentTaskDetail> opened(storage::ProfileStore& store, std::string_view task_id) {
  AgentTaskDetail detail = TRY(store.tasks().get_task(task_id));
  if (!detail.task.origin.is_gateway())
    return std::unexpected(CommandError::make(texts::kPermissionDeniedCode, texts::kExternalTaskRefused));
  return detail;
}

// Nests the two accesses: the account's task access is outside and the store inside, so the body
// runs only once both are granted. An error from the body becomes the result of the command.
template <class Body>
CommandResult<AgentTaskDetail> with_conversation(state::AppState& state, Body&& body) {
  return with_agent_task_access(state,
                                [&](account_runtime::GatewayContext&) -> CommandResult<AgentTaskDetail> {
                                  return with_repository(state, body);
                                });
}

// The child's scope by the request's kind, before its read scope is replaced.
CommandResult<TaskScope> child_scope(const AgentTaskDetail& conversation,
                                     const core::task::AgentScopeRequest& request, std::string child_id,
                                     std::string instruction, const core::model::Document& document,
                                     const std::optional<std::string>& anchor_block_id) {
  const TaskScope& parent = conversation.task.scope;
  // Two layers: the optional stays empty when no case assigned it, and the result inside holds the
  // builder's own refusal. Both are tested after the switch.
  std::optional<core::DomainResult<TaskScope>> built;
  switch (request.kind) {
    case AgentScopeRequestKind::EditSelection: {
      if (!parent.selection_snapshot) return std::unexpected(invalid_task_scope());
      std::vector<core::scope::BlockSelectionRange> ranges;
      // The ranges come from the conversation's frozen selection, not from the request, so
      // approval cannot widen what was selected.
      for (const auto& block : parent.selection_snapshot->blocks)
        ranges.push_back({block.block_id, block.start, block.end});
      built = TaskScope::for_document_selection(std::move(child_id), std::move(instruction), document,
                                                std::move(ranges));
      break;
    }
    case AgentScopeRequestKind::EditBlocks:
      built = TaskScope::for_document_blocks(std::move(child_id), std::move(instruction), document,
                                             request.block_ids);
      break;
    case AgentScopeRequestKind::EditDocument: {
      // Editing a whole document is a block edit that lists every current block. A block added
      // later is not in the list.
      std::vector<std::string> ids;
      for (const auto& block : document.blocks) ids.push_back(block.id);
      built = TaskScope::for_document_blocks(std::move(child_id), std::move(instruction), document,
                                             std::move(ids));
      break;
    }
    case AgentScopeRequestKind::InsertAfterAnchor: {
      // With a given anchor b7 and a request anchor b2, b7 is used; with none given, b2. When both
      // are missing the request is refused.
      const std::optional<std::string>& anchor = anchor_block_id ? anchor_block_id : request.anchor_block_id;
      if (!anchor) return std::unexpected(invalid_task_scope());
      built = TaskScope::for_document_insert(std::move(child_id), std::move(instruction), document, *anchor);
      break;
    }
  }
  if (!built || !*built) return std::unexpected(invalid_task_scope());
  // The first dereference opens the optional and the second the result, so the scope is moved out
  // and not copied.
  return **std::move(built);
}

}  // namespace

CommandResult<AgentTaskDetail> answer_agent_scope_request(state::AppState& state, std::string_view task_id) {
  return with_conversation(state, [&](storage::ProfileStore& store) -> CommandResult<AgentTaskDetail> {
    // Called for its refusal alone; the loaded detail is not needed.
    TRY(opened(store, task_id));
    // The request is answered before the next attempt is queued, and an error here returns without
    // queueing.
    TRY(store.tasks().answer_scope_request(task_id));
    return store.tasks().queue_task_attempt(task_id);
  });
}

CommandResult<AgentTaskDetail> cancel_agent_scope_request(state::AppState& state, std::string_view task_id) {
  return with_conversation(state, [&](storage::ProfileStore& store) -> CommandResult<AgentTaskDetail> {
    TRY(opened(store, task_id));
    return store.tasks().cancel_scope_request(task_id);
  });
}

CommandResult<AgentTaskDetail> approve_agent_scope_request(
    state::AppState& state, std::string_view task_id, const std::optional<std::string>& anchor_block_id) {
  const std::string child_id = core::new_id();
  return with_conversation(state, [&](storage::ProfileStore& store) -> CommandResult<AgentTaskDetail> {
    const AgentTaskDetail conversation = TRY(opened(store, task_id));
    // Searches from the newest message back. For user A, assistant, user B, assistant it finds B,
    // which becomes the child's instruction.
    const auto latest_user = std::find_if(conversation.messages.rbegin(), conversation.messages.rend(),
                                          [](const core::task::TaskMessage& message) {
                                            return message.role == core::task::TaskMessageRole::User;
                                          });
    if (latest_user == conversation.messages.rend()) return std::unexpected(invalid_task_scope());
    const std::string& instruction = latest_user->content;
    const auto& request = conversation.scope_request;
    // A request that was already decided is refused here, so a second approval does not create a
    // second child.
    if (!request || request->status != core::task::AgentScopeRequestStatus::Pending)
      return std::unexpected(
          CommandError::make(texts::kInvalidScopeRequestCode, texts::kNoPendingScopeRequest));
    // The child is frozen from these documents, so they must first prove unchanged since the
    // conversation's own scope was frozen.
    const std::vector<core::model::Document> documents =
        TRY(load_and_revalidate_scope_documents(store, conversation.task));
    const auto document =
        std::find_if(documents.begin(), documents.end(),
                     [&](const core::model::Document& each) { return each.id == request->document_id; });
    // The request may only name a document the conversation itself reads.
    if (document == documents.end()) return std::unexpected(invalid_task_scope());
    TaskScope scope =
        TRY(child_scope(conversation, *request, child_id, instruction, *document, anchor_block_id));
    // Only the read side is replaced; the write rights stay as the builder set them for the
    // approved request. The child can thus read all the conversation could while writing no more
    // than was approved.
    scope.read_scope = conversation.task.scope.read_scope;
    // The builder's result no longer stands as built once its read scope is exchanged, so the
    // combined scope is validated again.
    if (!scope.validate_task_snapshot(store.clock()())) return std::unexpected(invalid_task_scope());
    auto child = core::task::AgentTask::new_with_execution_mode_and_purpose(
        conversation.task.workspace_id, request->document_id, std::move(scope),
        core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit);
    if (!child) return std::unexpected(invalid_task());
    // The message needs the id of the finished child, so the task is created first. The
    // instruction is still intact, because child_scope received a copy.
    auto message =
        core::task::TaskMessage::create(child->id, 0, core::task::TaskMessageRole::User, instruction);
    if (!message) return std::unexpected(invalid_task());
    return store.tasks().create_scope_request_child_task(task_id, *child, *message);
  });
}

}  // namespace orvo::desktop::task_runtime
