#pragma once
// AgentRunStore: the durable operations of document-agent runs on one
// ProfileStore. It borrows the store and must not outlive it. Every write is
// one BEGIN IMMEDIATE transaction that reads the run detail, checks the move,
// writes task, run row, events, checkpoint and coverage ledger, reloads the
// detail with every cross-check and only then commits; a refusal leaves the
// store exactly as it was. Times come from the store's clock. Readers run
// inside one read transaction, so that another connection committing
// between their statements cannot pair rows of two different moments.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_run/run_checkpoint.h"
#include "core/agent_run/run_contract.h"
#include "core/agent_run/run_failure_reason.h"
#include "core/coverage/coverage_ledger.h"
#include "core/patch/patch_preview.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/source/source_records.h"
#include "core/tasks/document_answer.h"
#include "core/tasks/task_detail.h"
#include "core/time/utc_clock.h"
#include "storage/repository/change_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"
#include "storage/store_handle/interrupted_work_recovery.h"

namespace orvo::storage {

class StoreHandle;

// A step's new coverage ledger, replacing the one whose hash the caller
// loaded (compare-and-swap), with the selection and workspace it is checked
// against.
struct CoverageUpdate {
  const core::resource_workspace::ResourceSelection& selection;
  const core::resource_workspace::ResourceWorkspace& workspace;
  std::string expected_ledger_hash;
  const core::coverage::CoverageLedger& ledger;
};

// A delivered (or verified) result: the task and the run as committed.
struct FinalizedDocumentAgentRun {
  core::task::AgentTaskDetail task;
  core::agent_run::AgentRunDetail run;
};

// A run that start-up recovery left as stored, with the reason.
struct SkippedRunRecovery {
  std::string run_id;
  StorageError error;
};

struct AgentRunRecoveryReport {
  std::vector<std::string> recovered_run_ids;
  std::vector<SkippedRunRecovery> skipped;
};

// Interrupts every run left in preparing, model waiting, tool executing or
// finalizing, oldest change first (ties by run id), each in its own BEGIN
// IMMEDIATE transaction: model_call_uncertain when its prepared call was
// dispatched, client_restarted otherwise, its running task paused with the
// same reason. A run that cannot be recovered (its task not running, its
// journal not loading) is rolled back alone, left as stored and reported;
// the others go on. Fails only when the store itself fails.
[[nodiscard]] StorageResult<AgentRunRecoveryReport> recover_interrupted_document_agent_runs(
    Database& db, const core::UtcClock& clock);

// Appends the "document-agent runs" step (after the source parses, before the
// tasks step): the recovery at the clock's time, each skipped run handed to
// `report_skipped`.
void add_agent_run_recovery_step(InterruptedWorkRecovery& recovery, ChangeClock clock,
                                 std::function<void(const SkippedRunRecovery&)> report_skipped);

// What a workspace run reads: the task's frozen selection, the workspace
// built from it, and (for a coverage-first selection) the ledger.
struct RunResources {
  core::resource_workspace::ResourceSelection selection;
  core::resource_workspace::ResourceWorkspace workspace;
  std::optional<core::coverage::CoverageLedger> coverage_ledger;
};

class AgentRunStore {
 public:
  explicit AgentRunStore(StoreHandle& store) : m_store(&store) {}

  // Begins the task's next attempt over its scope alone ("document-loop-v1",
  // delivery proposal): the task running with its attempt raised, the run in
  // preparing with event 0 "run_created" (payload null) and its first
  // checkpoint holding `checkpoint_payload`.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> begin_document_agent_attempt(
      std::string_view task_id, std::string run_id, std::vector<std::string> available_tools,
      core::agent_run::DocumentAgentBudget budget, const nlohmann::json& checkpoint_payload);
  // The same over a resource workspace ("document-loop-v1.2"; delivery answer
  // for a conversation task, proposal for an edit task), storing the run's
  // manifest and, when given, its ledger with the normalised rows.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail>
  begin_document_agent_attempt_with_resource_workspace(std::string_view task_id, std::string run_id,
                                                       std::vector<std::string> available_tools,
                                                       core::agent_run::DocumentAgentBudget budget,
                                                       const nlohmann::json& checkpoint_payload,
                                                       const RunResources& resources);

  // NotFound("task run", id) without a run.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> get_document_agent_run(
      std::string_view run_id);
  // The run of the task's highest attempt; none without a run.
  [[nodiscard]] StorageResult<std::optional<core::agent_run::AgentRunDetail>>
  get_latest_document_agent_run_for_task(std::string_view task_id);
  // The task's frozen selection, validated against the task; none when the
  // task has none. NotFound("task", id) for a task that does not exist.
  [[nodiscard]] StorageResult<std::optional<core::resource_workspace::ResourceSelection>>
  get_resource_selection(std::string_view task_id);
  // The run's frozen manifest, validated against the task's selection; none
  // without one. NotFound("task run", id) for a run that does not exist.
  [[nodiscard]] StorageResult<std::optional<core::resource_workspace::ResourceManifest>>
  get_resource_manifest(std::string_view run_id);
  // The run's ledger, validated against the selection and the rebuilt
  // workspace and its rows checked; none without one.
  [[nodiscard]] StorageResult<std::optional<core::coverage::CoverageLedger>> get_coverage_ledger(
      std::string_view run_id, const core::resource_workspace::ResourceSelection& selection,
      const core::resource_workspace::ResourceWorkspace& workspace);

  // recover_interrupted_document_agent_runs on this store at its clock's time.
  [[nodiscard]] StorageResult<AgentRunRecoveryReport> recover_interrupted_document_agent_runs();

  // --- Model calls ---
  // At a model boundary (model waiting, no call pending, turns left): the next
  // sequence and a new idempotency key, event "model_call_prepared", the
  // checkpoint holding the prepared identity. `request_hash` is 64 hex digits.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> prepare_document_agent_model_call(
      std::string_view run_id, std::string request_hash, const nlohmann::json& checkpoint_payload);
  // Right before sending: the identity must be the prepared one; the turn is
  // counted and "model_call_dispatched" written.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> mark_document_agent_model_call_dispatched(
      std::string_view run_id, std::int64_t sequence, std::string_view idempotency_key,
      std::string_view request_hash, const nlohmann::json& checkpoint_payload);
  // A dispatched call that ends the run (`successor` Failed or
  // ContextExhausted): "model_call_completed" then "state_changed" with the
  // terminal reason, the task paused or failed.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail>
  complete_document_agent_model_call_with_failure(const core::agent_run::AgentRun& successor,
                                                  const nlohmann::json& checkpoint_payload,
                                                  core::agent_run::DocumentAgentTaskFailureReason reason);
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail>
  complete_document_agent_model_call_and_terminate(const core::agent_run::AgentRun& successor,
                                                   const nlohmann::json& checkpoint_payload);

  // --- Steps ---
  // One move of the run (`successor`, computed by the caller) with its one
  // event and new checkpoint payload; the task follows the run. Review moves
  // and resumes have their own operations.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> save_document_agent_run_step(
      const core::agent_run::AgentRun& successor, core::agent_run::AgentRunEventType type,
      const nlohmann::json& event_payload, const nlohmann::json& checkpoint_payload);
  // A "state_changed" step into Failed whose task takes the reason's error code.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> save_document_agent_run_failure_step(
      const core::agent_run::AgentRun& successor, const nlohmann::json& event_payload,
      const nlohmann::json& checkpoint_payload, core::agent_run::DocumentAgentTaskFailureReason reason);
  // A step that also replaces the coverage ledger, in the same transaction.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail>
  save_document_agent_run_step_with_coverage_ledger(const core::agent_run::AgentRun& successor,
                                                    core::agent_run::AgentRunEventType type,
                                                    const nlohmann::json& event_payload,
                                                    const nlohmann::json& checkpoint_payload,
                                                    const CoverageUpdate& coverage);

  // --- Resume ---
  // An interrupted run back to its cursor's state, its paused task running.
  // For an uncertain model call: without `abandon` a retry under the very
  // identity that was dispatched; with it the call is given up and a
  // replacement (`replacement_hash`) prepared, or, with no model turn left,
  // the run ends budget-exhausted.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> resume_document_agent_run(
      std::string_view run_id, bool abandon, std::optional<std::string> replacement_hash,
      const nlohmann::json& checkpoint_payload);
  // A run waiting for the user: the guidance appended as a user message,
  // then the run waits for the model.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> resume_document_agent_run_with_guidance(
      std::string_view run_id, std::string guidance, const nlohmann::json& checkpoint_payload);

  // --- Stale inputs (the caller found the run's frozen inputs changed) ---
  // A run interrupted by a restart, a manual pause or a quota shortage ends
  // Failed; a budget-stopped run stays as it is. Either way the task records
  // "DOCUMENT_AGENT_RESOURCE_STALE".
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> settle_stale_document_agent_recovery(
      std::string_view run_id, const nlohmann::json& checkpoint_payload);
  // A run stopped on an uncertain model call whose target document changed
  // ends Failed (BudgetExhausted without a turn left) instead of retrying.
  [[nodiscard]] StorageResult<core::agent_run::AgentRunDetail>
  abandon_stale_document_agent_uncertain_response(std::string_view run_id,
                                                  const nlohmann::json& checkpoint_payload);

  // --- Delivery ---
  // A Finalizing answer run: the answer as an assistant message with the
  // source chunks it cites (`citations`, stored against that message), the
  // result (at most 64 KiB of JSON) on the task, the run CompletedNoChange
  // and the task paused "waiting_for_user". Called again with the same
  // arguments on the completed run it writes nothing and answers the stored
  // state; with other arguments it is refused.
  [[nodiscard]] StorageResult<FinalizedDocumentAgentRun> finalize_document_agent_answer(
      std::string_view run_id, std::string_view answer_text,
      const core::task::DocumentAgentAnswerResult& result,
      std::span<const core::source::SourceCitation> citations, const nlohmann::json& checkpoint_payload);
  // A Finalizing run's proposal: stored pending with its citations and an
  // assistant message, the run and the task awaiting review; a replay of the
  // same delivery is verified, not written.
  [[nodiscard]] StorageResult<FinalizedDocumentAgentRun> finalize_document_agent_proposal(
      std::string_view run_id, const core::patch::PatchProposal& proposal, std::string_view message_text,
      std::span<const core::source::SourceCitation> citations, const nlohmann::json& checkpoint_payload);

 private:
  StorageResult<core::agent_run::AgentRunDetail> resume_inner(std::string_view run_id, bool abandon,
                                                              std::optional<std::string> replacement_hash,
                                                              std::optional<std::string> guidance,
                                                              const nlohmann::json& checkpoint_payload);
  StorageResult<core::agent_run::AgentRunDetail> complete_model_call_inner(
      const core::agent_run::AgentRun& successor, const nlohmann::json& checkpoint_payload,
      std::optional<core::agent_run::DocumentAgentTaskFailureReason> reason);
  StorageResult<core::agent_run::AgentRunDetail> save_step_inner(
      const core::agent_run::AgentRun& successor, core::agent_run::AgentRunEventType type,
      const nlohmann::json& event_payload, const nlohmann::json& checkpoint_payload,
      std::optional<core::agent_run::DocumentAgentTaskFailureReason> reason, const CoverageUpdate* coverage);
  StorageResult<core::agent_run::AgentRunDetail> begin_inner(std::string_view task_id, std::string run_id,
                                                             std::vector<std::string> available_tools,
                                                             core::agent_run::DocumentAgentBudget budget,
                                                             const nlohmann::json& checkpoint_payload,
                                                             const RunResources* resources);

  StoreHandle* m_store;
};

}  // namespace orvo::storage
