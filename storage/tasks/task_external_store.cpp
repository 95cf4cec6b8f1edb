// Tasks that come from outside the person's task commands: an external
// agent's patch proposal, stored idempotently under its request id.

#include "core/result.h"
#include "core/text/utf8.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_operations.h"
#include "storage/tasks/task_proposals.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_source_links.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {

using core::task::AgentTask;
using core::task::AgentTaskDetail;

// Stores tasks that arrive with more than a plain Fast Edit request. An external agent's proposal
// is keyed by its integration and request id: the lookup here returns the earlier task when the
// same request comes again, and creation runs that lookup first inside its own transaction. A new
// request then passes through the task's whole path at once, from insertion through an attempt to
// awaiting review, and ends with the invocation row that later lookups find. Document agent tasks
// are inserted together with their resource selection, but no attempt is begun for them here.
StorageResult<std::optional<AgentTaskDetail>> load_external_task_proposal_replay(
    Database& db, std::string_view integration_id, std::string_view request_id, std::string_view request_hash,
    core::Timestamp now) {
  // Request ids are scoped to their integration, so two integrations may use the same id without
  // meeting.
  Statement query = TRY(db.prepare(
      "SELECT request_hash, tool_name, task_id FROM local_agent_invocations WHERE integration_id = ?1 AND "
      "request_id = ?2"));
  TRY(query.bind_all(integration_id, request_id));
  if (!TRY(query.step())) return std::optional<AgentTaskDetail>();
  const std::string stored_hash = TRY(query.column_text(0));
  const std::string tool = TRY(query.column_text(1));
  const auto task_id = TRY(query.column_optional_text(2));
  // The bridge knows this refusal by the words "request ID".
  if (stored_hash != request_hash || tool != "propose_document_patch") {
    return std::unexpected(
        StorageError::invalid_data("local Agent request ID was reused with another payload"));
  }
  // The invocation row may hold no task id. The request is then known but has no detail to return,
  // which is reported as an error and not as a new request.
  if (!task_id) return std::unexpected(StorageError::invalid_data("local Agent proposal replay has no task"));
  return std::optional<AgentTaskDetail>(TRY(load_task_detail(db, *task_id, now)));
}

// Only reads, so it works on the store's database directly, without a write transaction. An empty
// result is no reservation: create_external_task_proposal looks again inside its transaction.
StorageResult<std::optional<AgentTaskDetail>> TaskStore::replay_external_task_proposal(
    std::string_view integration_id, std::string_view request_id, std::string_view request_hash) {
  return load_external_task_proposal_replay(store_database(*m_store), integration_id, request_id,
                                            request_hash, m_store->clock()());
}

StorageResult<AgentTaskDetail> TaskStore::create_external_task_proposal(
    const ExternalTaskProposalInput& input) {
  const ChangeClock& clock = m_store->clock();
  TRY(validate_new_task(input.task, input.message, clock()));
  const core::task::ExternalAgentOrigin* origin = input.task.origin.external();
  // The integration named in the task's origin must be the one the request is recorded under, or a
  // later lookup would tie the task to the wrong integration. The hash is checked for its length
  // of 64 characters only, not for its content.
  if (origin == nullptr || origin->integration_id != input.integration_id ||
      core::text::is_blank(input.request_id) || input.request_hash.size() != 64) {
    return std::unexpected(StorageError::invalid_data("external Agent proposal identity is invalid"));
  }
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    // Must come before admission. A repeated request carries a task id that is already stored, and
    // admit_new_task would answer it with AlreadyExists instead of the earlier task.
    if (auto earlier = TRY(load_external_task_proposal_replay(db, input.integration_id, input.request_id,
                                                              input.request_hash, clock()))) {
      return *std::move(earlier);
    }
    TRY(admit_new_task(db, input.task, clock, "external proposal requires a target document"));
    TRY(insert_task(db, input.task));
    TRY(insert_task_source_files(db, input.task));
    TRY(insert_message(db, input.message));
    // The input is const, so the state changes are made on a copy. That copy is persisted once
    // after the attempt begins and again when it awaits review.
    AgentTask task = input.task;
    TRY(task.begin_attempt(clock()));
    TRY(persist_task(db, task));
    (void)TRY(validate_proposal_for_task(db, task, input.proposal, clock));
    // The task was inserted in this transaction and holds only the input message, so the note's
    // sequence is fixed at 1 without asking for the next one.
    const core::task::TaskMessage note = TRY(core::task::TaskMessage::create(
        task.id, 1, core::task::TaskMessageRole::Assistant, input.note, clock));
    TRY(insert_message(db, note));
    TRY(insert_proposal(db, task, input.proposal));
    const core::Timestamp now = clock();
    TRY(task.await_review(input.proposal.id, now));
    TRY(persist_task(db, task));
    {
      // Written in the same transaction as the task, so the request and its result are recorded
      // together. The tool name must stay the one the lookup compares with, or each repeat would
      // be refused as a reused id. The sixth value fills both created_at and updated_at.
      Statement ledger = TRY(db.prepare(
          "INSERT INTO local_agent_invocations (integration_id, request_id, request_hash, tool_name, "
          "outcome, "
          "task_id, document_id, created_at, updated_at) VALUES (?1, ?2, ?3, 'propose_document_patch', "
          "'created', ?4, ?5, ?6, ?6)"));
      TRY(ledger.bind_all(input.integration_id, input.request_id, input.request_hash, task.id,
                          task.primary_document_id, format_timestamp(now)));
      TRY(ledger.run());
    }
    return load_task_detail(db, task.id, now);
  });
}

StorageResult<AgentTaskDetail> TaskStore::create_document_agent_task(
    const AgentTask& task, const core::task::TaskMessage& initial_message,
    const core::resource_workspace::ResourceSelection& selection) {
  const ChangeClock& clock = m_store->clock();
  TRY(validate_new_task(task, initial_message, clock()));
  // A resource selection is stored only for tasks in document-loop mode. Others are refused before
  // the transaction opens.
  if (task.execution_mode != core::task::TaskExecutionMode::DocumentLoopV1) {
    return std::unexpected(StorageError::invalid_data("Resource Selection requires a Document Agent task"));
  }
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    TRY(admit_new_task(db, task, clock, "Document Agent task requires a target document"));
    TRY(insert_task(db, task));
    TRY(insert_task_source_files(db, task));
    TRY(insert_message(db, initial_message));
    const core::Timestamp now = clock();
    // Needs the task row inserted above, and takes the same now as the returned detail.
    TRY(agent_run_repository::insert_resource_selection(db, task, selection, format_timestamp(now), clock));
    return load_task_detail(db, task.id, now);
  });
}

}  // namespace orvo::storage
