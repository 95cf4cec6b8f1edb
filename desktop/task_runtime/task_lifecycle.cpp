/*
 * Carries out the user's commands on stored tasks: continue, retry, cancel, finish, accept,
 * reject, list, read and delete. Each command first passes an account access wrapper and then
 * works on the store inside a callback, so a refused account never reaches the task. Continue and
 * retry queue an attempt and return the kind of run it needs, leaving the scheduling to the
 * caller. Errors travel back through TRY, which ends the callback before any later step runs.
 */
#include "desktop/task_runtime/task_lifecycle.h"

#include <algorithm>
#include <utility>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/source_runtime/source_deletion.h"
#include "desktop/state/app_state.h"
#include "desktop/storage_error_texts.h"
#include "desktop/task_runtime/answer_insertion.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/task_runtime/task_start_inputs.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/change_log/change_log.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::task::AgentTaskDetail;
using core::task::TaskMessageRole;
using core::task::TaskPurpose;
using workspace_commands::with_repository;

CommandError external_task_refused() {
  return CommandError::make(texts::kPermissionDeniedCode, texts::kExternalTaskRefused);
}

// The task, refused when an external agent made it.
CommandResult<AgentTaskDetail> gateway_task(storage::ProfileStore& store, std::string_view task_id) {
  AgentTaskDetail detail = TRY(store.tasks().get_task(task_id));
  // Callers that need only this check discard the detail, but must still pass the call through TRY
  // for the refusal to take effect.
  if (!detail.task.origin.is_gateway()) return std::unexpected(external_task_refused());
  return detail;
}

// `body(store)` under the account's gateway wrapper and the store mutex.
template <class Body>
auto driving(state::AppState& state, Body&& body) {
  using Result = std::invoke_result_t<Body&, storage::ProfileStore&>;
  // The locks nest as account identity, profile transition, then store. The account check inside
  // the wrapper takes the store mutex itself and releases it before with_repository takes it
  // again. Capturing body by reference is fine because it runs before this call returns.
  return with_agent_task_access(
      state, [&](account_runtime::GatewayContext&) -> Result { return with_repository(state, body); });
}

}  // namespace

std::string deleted_agent_session_json(const DeletedAgentSession& deleted) {
  core::json::JsonWriter out;
  out.begin_object().key("taskIds").begin_array();
  // An empty list still yields the key, as {"taskIds":[]}.
  for (const std::string& id : deleted.task_ids) out.string(id);
  out.end_array().end_object();
  return out.take();
}

// Chooses where a retry resumes. A task that is not a conversation simply runs again. A
// conversation goes straight to answering only if its scope request was resolved as AnswerOnly and
// neither side has spoken since; otherwise the intent has to be worked out anew.
ScheduledAgentTaskKind retry_kind(const AgentTaskDetail& detail) {
  if (detail.task.task_purpose != TaskPurpose::Conversation) return ScheduledAgentTaskKind::Run;
  const auto& request = detail.scope_request;
  // The resolution time is required as well as the status, because the message comparison below
  // dereferences it.
  if (!request || request->status != core::task::AgentScopeRequestStatus::AnswerOnly || !request->resolved_at)
    return ScheduledAgentTaskKind::Intent;
  const bool said_since =
      std::any_of(detail.messages.begin(), detail.messages.end(), [&](const auto& message) {
        // A message stamped exactly at the resolution counts as later. With a resolution at
        // 10:00:00, a user message at 10:00:00 gives Intent, while a newest message at 09:59:59
        // gives Answer. Messages in roles other than User and Assistant are ignored.
        return (message.role == TaskMessageRole::User || message.role == TaskMessageRole::Assistant) &&
               !(message.created_at < *request->resolved_at);
      });
  return said_since ? ScheduledAgentTaskKind::Intent : ScheduledAgentTaskKind::Answer;
}

CommandResult<QueuedTaskAttempt> continue_task(state::AppState& state, std::string_view task_id,
                                               std::string instruction) {
  return with_agent_task_access(
      state, [&](account_runtime::GatewayContext&) -> CommandResult<QueuedTaskAttempt> {
        // Done before the store mutex is taken, so an unusable instruction is refused without
        // reading or changing the task.
        const std::string normalized =
            TRY(normalize_task_instruction(std::move(instruction), texts::kContinueInstructionLabel));
        return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<QueuedTaskAttempt> {
          const AgentTaskDetail stored = TRY(store.tasks().get_task(task_id));
          // An answer insertion takes no further instruction, so it is refused here, before
          // anything is queued.
          if (is_answer_insertion(stored.task)) {
            return std::unexpected(CommandError::make(storage_texts::kInvalidTaskStateCode,
                                                      storage_texts::kInvalidTaskStateMessage));
          }
          // A conversation always returns to Intent here, unlike in retry_kind, because the new
          // instruction may ask for something else than the settled request did.
          const ScheduledAgentTaskKind kind = stored.task.task_purpose == TaskPurpose::Conversation
                                                  ? ScheduledAgentTaskKind::Intent
                                                  : ScheduledAgentTaskKind::Run;
          AgentTaskDetail queued = TRY(store.tasks().queue_task_attempt(task_id, normalized));
          return QueuedTaskAttempt{std::move(queued), kind};
        });
      });
}

CommandResult<QueuedTaskAttempt> retry_task(state::AppState& state, std::string_view task_id) {
  return driving(state, [&](storage::ProfileStore& store) -> CommandResult<QueuedTaskAttempt> {
    const AgentTaskDetail stored = TRY(store.tasks().get_task(task_id));
    if (is_answer_insertion(stored.task)) {
      // An answer insertion is proposed again within this call instead of being queued, so the
      // result carries no kind and gives the caller no run to schedule.
      AgentTaskDetail proposed = TRY(propose_answer_insertion_again(store, stored));
      return QueuedTaskAttempt{std::move(proposed), std::nullopt};
    }
    // Decided from the detail read before queueing, so changes that queueing makes to the task
    // cannot influence the choice.
    const ScheduledAgentTaskKind kind = retry_kind(stored);
    AgentTaskDetail queued = TRY(store.tasks().queue_task_attempt(task_id));
    return QueuedTaskAttempt{std::move(queued), kind};
  });
}

CommandResult<AgentTaskDetail> cancel_task(state::AppState& state, TaskStopRegistry* stops,
                                           std::string_view task_id) {
  // The driving call has returned, and its locks are released, before the stop is requested below.
  // If the store refuses the cancel, the running attempt is left alone. A task with no registered
  // attempt is still cancelled, since the result of request_stop is ignored, and a null registry
  // skips that step.
  auto cancelled = driving(state, [&](storage::ProfileStore& store) -> CommandResult<AgentTaskDetail> {
    TRY(gateway_task(store, task_id));
    return store.tasks().cancel_task(task_id);
  });
  // The store says cancelled first, so a stopped attempt finds nothing to finish.
  if (cancelled && stops != nullptr) (void)stops->request_stop(task_id);
  return cancelled;
}

CommandResult<AgentTaskDetail> finish_conversation_task(state::AppState& state, std::string_view task_id) {
  return driving(state, [&](storage::ProfileStore& store) -> CommandResult<AgentTaskDetail> {
    TRY(gateway_task(store, task_id));
    return store.tasks().finish_conversation_task(task_id);
  });
}

CommandResult<TaskMutationResult> accept_task_proposal(state::AppState& state, std::string_view task_id,
                                                       std::string_view proposal_id) {
  return driving(state, [&](storage::ProfileStore& store) -> CommandResult<TaskMutationResult> {
    const AgentTaskDetail detail = TRY(gateway_task(store, task_id));
    const core::task::AgentTask& task = detail.task;
    // A task made on a selection may be accepted only while that selection still matches the
    // document. The check and the acceptance share one hold of the store mutex, so no edit made
    // under that mutex can slip in between. Tasks without a snapshot skip the check.
    if (task.scope.selection_snapshot) {
      if (!task.primary_document_id) {
        return std::unexpected(
            CommandError::make(texts::kInvalidTaskScopeCode, texts::kSelectionTaskWithoutDocument));
      }
      // Loads the document as it is stored now, because the snapshot is to be compared with the
      // current content.
      const core::model::Document document = TRY(store.get_document(*task.primary_document_id));
      if (!task.scope.require_frozen_selection(document)) {
        return std::unexpected(
            CommandError::make(texts::kStaleTaskSelectionCode, texts::kStaleTaskSelection));
      }
    }
    storage::AcceptedProposal accepted = TRY(store.tasks().accept_task_proposal(task_id, proposal_id));
    // The three moves take separate members of accepted, so none reads a value that another has
    // already emptied.
    return TaskMutationResult{std::move(accepted.outcome.document), std::move(accepted.outcome.change_set.id),
                              std::move(accepted.detail)};
  });
}

CommandResult<AgentTaskDetail> reject_task_proposal(state::AppState& state, std::string_view task_id,
                                                    std::string_view proposal_id) {
  return driving(state, [&](storage::ProfileStore& store) -> CommandResult<AgentTaskDetail> {
    TRY(gateway_task(store, task_id));
    return store.tasks().reject_task_proposal(task_id, proposal_id);
  });
}

CommandResult<std::vector<AgentTaskDetail>> list_tasks(state::AppState& state,
                                                       const std::optional<std::string>& document_id) {
  return with_agent_task_reading(state, [&]() -> CommandResult<std::vector<AgentTaskDetail>> {
    return workspace_commands::with_store(state, [&](storage::ProfileStore& store) {
      std::optional<std::string_view> document;
      // The view points into the caller's string, which outlives this synchronous call; without a
      // document id the filter stays empty.
      if (document_id) document = *document_id;
      return store.tasks().list_tasks(store.bootstrap_state().workspace_id, document);
    });
  });
}

CommandResult<AgentTaskDetail> get_task(state::AppState& state, std::string_view task_id) {
  return with_agent_task_reading(state, [&]() -> CommandResult<AgentTaskDetail> {
    return workspace_commands::with_store(
        state, [&](storage::ProfileStore& store) { return store.tasks().get_task(task_id); });
  });
}

CommandResult<DeletedAgentSession> delete_agent_session(state::AppState& state, std::string_view task_id) {
  return with_agent_task_reading(state, [&]() -> CommandResult<DeletedAgentSession> {
    std::filesystem::path source_directory;
    {
      // The path is copied inside its own block so that the source root lock is released before
      // the store mutex is taken. The two are therefore not held together here, and no lock order
      // between them arises.
      auto root = TRY(state::lock(state.source_root(), state::kSourceRootLockName));
      source_directory = *root;
    }
    return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<DeletedAgentSession> {
      TRY(gateway_task(store, task_id));
      storage::DeletedTaskSession deleted =
          TRY(store.tasks().delete_conversation_session(store.bootstrap_state().workspace_id, task_id));
      // Runs after the session has been deleted, under the same store mutex. A failed cleanup is
      // recorded as a diagnostic but does not fail the command, since the tasks are already gone
      // and the caller needs their ids.
      if (!source_runtime::cleanup_pending_source_deletions(store, source_directory)) {
        (void)record_diagnostic(DiagnosticReport{texts::kSessionDeleteCategory,
                                                 texts::kPendingSourceCleanupFailedEvent,
                                                 kSourceNativeCommand, kSeverityError, DiagnosticFacts{}});
      }
      return DeletedAgentSession{std::move(deleted.task_ids)};
    });
  });
}

}  // namespace orvo::desktop::task_runtime
