// Write-scope requests of a conversation: saving one, answering or
// cancelling it, and approving it by storing the child edit task.

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/result.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_operations.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_scope_checks.h"
#include "storage/tasks/task_scope_requests.h"
#include "storage/tasks/task_sessions.h"
#include "storage/tasks/task_source_links.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {
namespace {

using core::task::AgentScopeRequest;
using core::task::AgentScopeRequestKind;
using core::task::AgentScopeRequestStatus;
using core::task::AgentTask;
using core::task::AgentTaskDetail;
using core::task::TaskStatus;

StorageError scope_request_refusal(std::string_view text) {
  return StorageError::invalid_data(std::string(text));
}

// Keeps the snapshot's order, since the result is compared with the request's list element by
// element.
std::vector<std::string> selection_block_ids(const core::scope::TaskSelectionSnapshot& selection) {
  std::vector<std::string> ids;
  ids.reserve(selection.blocks.size());
  for (const auto& block : selection.blocks) ids.push_back(block.block_id);
  return ids;
}

// The conversation and its pending request, both in the state a decision
// needs: NotFound("scope request") before the states are looked at.
struct PendingDecision {
  // A loaded copy: pausing, cancelling or finishing it changes nothing stored until persist_task
  // is called.
  AgentTask task;
  AgentScopeRequest request;
};

// Shared entry check for answering, cancelling and approving. The operation text only goes into
// the state errors, so the caller can see which decision was refused.
StorageResult<PendingDecision> pending_decision(Database& db, std::string_view task_id, core::Timestamp now,
                                                std::string_view operation) {
  AgentTask task = TRY(required_task(db, task_id, now));
  if (!is_conversation_task(task)) return std::unexpected(invalid_task_state(task, operation));
  // Only pending rows are asked for, so a request that was already answered or cancelled is
  // reported as not found, not as a wrong state.
  auto request = TRY(load_scope_request_with_filter(db, task.id, true));
  if (!request) return std::unexpected(StorageError::not_found("scope request", task.id));
  // The pause reason must be the one save_scope_request sets. A conversation paused for another
  // reason cannot be resumed or closed through a scope decision.
  if (request->status != AgentScopeRequestStatus::Pending || task.status != TaskStatus::Paused ||
      task.pause_reason != kScopeChangeRequested) {
    return std::unexpected(invalid_task_state(task, operation));
  }
  return PendingDecision{std::move(task), *std::move(request)};
}

}  // namespace

// Tests a request against its parent in memory: first the rules shared by all kinds, then those of
// the kind. The database is not read, so whether the Blocks still exist is left to the storage
// check at approval.
StorageResult<void> validate_scope_request(const AgentTask& task, const AgentScopeRequest& request) {
  // The Block limit skips document requests, which must carry an empty list anyway.
  if (task.task_purpose != core::task::TaskPurpose::Conversation || !task.primary_document_id ||
      *task.primary_document_id != request.document_id ||
      (request.kind != AgentScopeRequestKind::EditDocument &&
       request.block_ids.size() > kMaxScopeRequestBlocks)) {
    return std::unexpected(scope_request_refusal("write-scope request exceeds the read-only parent"));
  }
  const core::scope::ReadScope& read = task.scope.read_scope;
  // Used only for membership. Both the requested Blocks and the anchor must be something the
  // parent can already read, so a request can add writing but never reading.
  const std::unordered_set<std::string> readable(read.block_ids.begin(), read.block_ids.end());
  const bool outside =
      std::ranges::any_of(request.block_ids, [&](const std::string& id) { return !readable.contains(id); }) ||
      (request.anchor_block_id && !readable.contains(*request.anchor_block_id));
  if (outside)
    return std::unexpected(scope_request_refusal("write-scope request target is outside read Scope"));
  const auto& selection = task.scope.selection_snapshot;
  switch (request.kind) {
    case AgentScopeRequestKind::EditSelection:
      if (!selection)
        return std::unexpected(scope_request_refusal("exact-selection request requires a frozen selection"));
      // Compares order and length too: for a frozen selection a, b both the list b, a and the list
      // a alone are refused.
      if (request.block_ids != selection_block_ids(*selection)) {
        return std::unexpected(scope_request_refusal("exact-selection request changed the frozen selection"));
      }
      return {};
    case AgentScopeRequestKind::EditBlocks:
      // With a frozen selection present only the exact-selection kind is possible, so a Block
      // request cannot be used to step around it. It must also name at least one Block.
      if (selection || request.block_ids.empty()) {
        return std::unexpected(scope_request_refusal("Block request conflicts with the frozen selection"));
      }
      return {};
    case AgentScopeRequestKind::EditDocument:
      // The request names no Blocks because the whole document is meant; the child's write list is
      // later compared with the parent's read list instead. That works only when the parent reads
      // exactly this document and at least one Block.
      if (selection || !request.block_ids.empty() || request.anchor_block_id || read.note_ids.size() != 1 ||
          read.note_ids.front() != request.document_id || read.block_ids.empty()) {
        return std::unexpected(
            scope_request_refusal("document request conflicts with the frozen document Scope"));
      }
      return {};
    case AgentScopeRequestKind::InsertAfterAnchor:
      if (selection)
        return std::unexpected(scope_request_refusal("insert request cannot widen an exact selection"));
      return {};
  }
  return {};
}

// Approval may add write access and nothing else. The first test fixes everything the child shares
// with its parent, the second compares the write scope with what the request asked for.
StorageResult<void> validate_child_scope_for_request(const AgentTask& parent,
                                                     const AgentScopeRequest& request, const AgentTask& child,
                                                     std::string_view instruction) {
  const core::scope::TaskScope& scope = child.scope;
  const core::scope::ActionScope& actions = scope.action_scope;
  const core::scope::WriteScope& write = scope.write_scope;
  // Reading, selection and discovery must equal the parent's, all actions are off, and the only
  // document to write is the requested one. The instruction must match exactly, including spaces.
  const bool fits =
      child.task_purpose == core::task::TaskPurpose::Edit && child.workspace_id == parent.workspace_id &&
      child.primary_document_id && *child.primary_document_id == request.document_id &&
      scope.instruction == instruction && scope.read_scope == parent.scope.read_scope &&
      scope.selection_snapshot == parent.scope.selection_snapshot &&
      scope.discovery_scope == parent.scope.discovery_scope && !actions.allow_rename && !actions.allow_move &&
      !actions.allow_archive && !actions.allow_delete && !actions.allow_large_delete &&
      !scope.document_write_mode && !scope.conversation_seed && write.note_ids.size() == 1 &&
      write.note_ids.front() == request.document_id && !write.allow_create_draft;
  if (!fits)
    return std::unexpected(scope_request_refusal("approved child task does not match its parent request"));
  // Starts false so that a kind without a case below is refused, not approved.
  bool same = false;
  switch (request.kind) {
    case AgentScopeRequestKind::EditSelection:
    // The child writes exactly the requested Blocks in the requested order, with no insertion
    // allowed: a request for b, c needs a child whose write list is b, c.
    case AgentScopeRequestKind::EditBlocks:
      same = write.block_ids == request.block_ids && !write.insert_after_block_id &&
             !write.allow_insert_adjacent;
      break;
    case AgentScopeRequestKind::EditDocument:
      // The request's own list is empty here, so the parent's read list stands for the whole
      // document: a parent reading a, b, c needs a child writing a, b, c.
      same = write.block_ids == parent.scope.read_scope.block_ids && !write.insert_after_block_id &&
             !write.allow_insert_adjacent;
      break;
    case AgentScopeRequestKind::InsertAfterAnchor: {
      const auto& readable = parent.scope.read_scope.block_ids;
      // The anchor is taken from the child, tested for presence before it is dereferenced, and
      // must be a Block the parent could read. The write list holds that one id and nothing more.
      same = write.insert_after_block_id && write.allow_insert_adjacent &&
             write.block_ids == std::vector<std::string>{*write.insert_after_block_id} &&
             std::ranges::find(readable, *write.insert_after_block_id) != readable.end();
      break;
    }
  }
  if (!same)
    return std::unexpected(scope_request_refusal("approved child write Scope differs from the request"));
  return {};
}

StorageResult<AgentTaskDetail> TaskStore::save_scope_request(const AgentScopeRequest& request) {
  // Both tests need only the request itself, so a bad one is refused before a write transaction is
  // opened.
  TRY(request.validate());
  if (request.status != AgentScopeRequestStatus::Pending) {
    return std::unexpected(scope_request_refusal("new write-scope request must be pending"));
  }
  const ChangeClock& clock = m_store->clock();
  // The request row and the paused task are written in the same transaction, because
  // pending_decision accepts one only together with the other.
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    static constexpr std::string_view kOperation = "request write Scope";
    AgentTask task = TRY(required_task(db, request.task_id, clock()));
    // The conversation must be running. The pause below ends that state, so a second request fails
    // here until the task runs again.
    if (!is_conversation_task(task) || task.status != TaskStatus::Running) {
      return std::unexpected(invalid_task_state(task, kOperation));
    }
    TRY(validate_scope_request(task, request));
    {
      // Keeps at most one pending request per conversation, which the decision methods rely on
      // when they load the latest pending row. The inner braces end this statement before the
      // writes begin.
      Statement pending = TRY(db.prepare(
          "SELECT request_id FROM task_scope_requests WHERE task_id = ?1 AND status = 'pending' LIMIT 1"));
      TRY(pending.bind_all(task.id));
      if (TRY(pending.step())) {
        return std::unexpected(
            scope_request_refusal("conversation already has a pending write-scope request"));
      }
    }
    TRY(insert_scope_request(db, request));
    const core::Timestamp now = clock();
    // The reason must stay the constant that pending_decision tests, or the request could never be
    // answered, cancelled or approved.
    TRY(task.pause(std::string(kScopeChangeRequested), now));
    TRY(persist_task(db, task));
    return load_task_detail(db, task.id, now);
  });
}

// Closes the request only; the conversation row is not written and stays paused with the same
// reason.
StorageResult<AgentTaskDetail> TaskStore::answer_scope_request(std::string_view task_id) {
  return resolve_scope_request(task_id, AgentScopeRequestStatus::AnswerOnly, false);
}

// Closes the request and cancels the conversation in the same transaction.
StorageResult<AgentTaskDetail> TaskStore::cancel_scope_request(std::string_view task_id) {
  return resolve_scope_request(task_id, AgentScopeRequestStatus::Cancelled, true);
}

// Meant for outcomes without a child task. Approval goes through create_scope_request_child_task,
// which also records the child on the request.
StorageResult<AgentTaskDetail> TaskStore::resolve_scope_request(std::string_view task_id,
                                                                AgentScopeRequestStatus status,
                                                                bool cancel_task) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    PendingDecision decision = TRY(pending_decision(db, task_id, clock(), "resolve write Scope"));
    const core::Timestamp now = clock();
    {
      // The status is tested again in the UPDATE, so a request can leave the pending state only
      // once.
      Statement update = TRY(db.prepare(
          "UPDATE task_scope_requests SET status = ?1, resolved_at = ?2 WHERE request_id = ?3 AND status = "
          "'pending'"));
      TRY(update.bind_all(scope_request_status_column(status), format_timestamp(now), decision.request.id));
      TRY(update.run());
    }
    // The count must be read before persist_task runs statements of its own. Zero means that the
    // row was no longer pending.
    if (db.last_changes() != 1) {
      return std::unexpected(StorageError::not_found("pending scope request", decision.request.id));
    }
    if (cancel_task) {
      TRY(decision.task.cancel(now));
      TRY(persist_task(db, decision.task));
    }
    return load_task_detail(db, decision.task.id, now);
  });
}

// Checks everything first, then stores the child with its link, sources and first message, then
// approves the request and finishes the parent. The detail returned is the child's, not the
// parent's.
StorageResult<AgentTaskDetail> TaskStore::create_scope_request_child_task(
    std::string_view parent_task_id, const AgentTask& child, const core::task::TaskMessage& initial_message) {
  const ChangeClock& clock = m_store->clock();
  // Checks the child and its first message on their own before the write transaction is opened.
  TRY(validate_new_task(child, initial_message, clock()));
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    PendingDecision decision = TRY(pending_decision(db, parent_task_id, clock(), "approve write Scope"));
    const std::vector<core::task::TaskMessage> messages = TRY(load_messages(db, decision.task.id));
    // Searches from the end, so of the messages user, assistant, user, assistant it picks the
    // third. The child's instruction has to equal that text, which relies on load_messages
    // returning them in conversation order.
    const auto last_user = std::ranges::find_if(messages.rbegin(), messages.rend(), [](const auto& message) {
      return message.role == core::task::TaskMessageRole::User;
    });
    if (last_user == messages.rend()) {
      return std::unexpected(
          scope_request_refusal("scope request parent has no triggering user instruction"));
    }
    TRY(validate_child_scope_for_request(decision.task, decision.request, child, last_user->content));
    TRY(ensure_task_lookup_exists(db, "workspaces", child.workspace_id));
    if (child.primary_document_id)
      TRY(ensure_task_lookup_exists(db, "documents", *child.primary_document_id));
    // Time may have passed since the request was saved, so the child's scope is proved against the
    // rows as they are now. A Block edited or removed in between stops the approval.
    TRY(validate_scope_against_storage(db, child, clock));
    // The child's row goes in first because the session link, the source files and the request
    // update that follow all refer to it.
    TRY(insert_task(db, child));
    TRY(insert_task_session_child(db, decision.task.id, child.id, kScopeRequestRelationship, child.created_at,
                                  clock()));
    TRY(insert_task_source_files(db, child));
    TRY(insert_message(db, initial_message));
    // An insert request takes the anchor the child was approved with. The other kinds keep their
    // own value, because the UPDATE always writes this column and would otherwise overwrite it.
    const std::optional<std::string> anchor =
        decision.request.kind == AgentScopeRequestKind::InsertAfterAnchor
            ? child.scope.write_scope.insert_after_block_id
            : decision.request.anchor_block_id;
    const core::Timestamp now = clock();
    {
      // Status, child, anchor and time change in one statement, so an approved request always
      // names its child.
      Statement update = TRY(db.prepare(
          "UPDATE task_scope_requests SET status = 'approved', child_task_id = ?1, anchor_block_id = ?2, "
          "resolved_at = ?3 WHERE request_id = ?4 AND status = 'pending'"));
      TRY(update.bind_all(child.id, anchor, format_timestamp(now), decision.request.id));
      TRY(update.run());
    }
    // As when resolving, the count is read before another statement runs, and zero fails the whole
    // approval, including the child inserted above.
    if (db.last_changes() != 1) {
      return std::unexpected(StorageError::not_found("pending scope request", decision.request.id));
    }
    // The parent ends only after its request has been approved; from then on the work continues in
    // the child.
    TRY(decision.task.finish_conversation(now));
    TRY(persist_task(db, decision.task));
    return load_task_detail(db, child.id, now);
  });
}

}  // namespace orvo::storage
