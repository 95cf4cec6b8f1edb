#pragma once
// DocumentAgentRunner: the entry points of a document-agent run. `begin`
// stores a task's next attempt and leaves it waiting for the model; `run`
// drives a stored run through crash-safe model calls (prepared, marked
// dispatched, then completed, failed or recorded uncertain) and one durable
// step per tool call until it needs the host again; the resume operations
// bring an interrupted run back and `continue_after_budget` starts the next
// attempt of a budget-stopped full-coverage answer run.
//
// Nothing survives in memory between calls: every operation loads the run,
// decodes and validates its checkpoint and re-checks its frozen inputs first,
// and every change is one store transaction holding the run, one event and
// the whole checkpoint. A failed write leaves the stored run as it was, so
// calling again goes on from the journal.
//
// The model is a template parameter of `run` (the DocumentAgentModel
// concept); the loop itself sees it through two borrowed callables, so that
// its body is compiled once.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent_protocol/document_agent_model.h"
#include "core/agent_run/run_checkpoint.h"
#include "desktop/document_agent_runtime/runner_types.h"
#include "desktop/document_agent_runtime/runtime_checkpoint.h"

namespace orvo::storage {
class ProfileStore;
struct FinalizedDocumentAgentRun;
}  // namespace orvo::storage

namespace orvo::desktop::document_agent_runtime {

// The model as the loop calls it; both callables are borrowed for one call of run.
struct DocumentAgentModelCalls {
  std::function<core::agent_protocol::DocumentAgentPrepareResult(
      std::string_view, const core::agent_protocol::DocumentAgentModelRequest&)>
      prepare;
  std::function<core::agent_protocol::DocumentAgentDispatchResult(
      core::agent_protocol::PreparedDocumentAgentRequest)>
      dispatch;
};

// --- Tool results and exchanges ---

// True exactly when `text` is JSON whose "ok" is the boolean true.
[[nodiscard]] bool tool_result_succeeded(std::string_view text);
// "ok" on success; else the string at "/error/code", "TOOL_ERROR" without
// one, "TOOL_RESULT_INVALID" when the text is not JSON.
[[nodiscard]] std::string tool_result_code(std::string_view text);
// The assistant message with the exchange's calls, then one tool message per
// call with its result; InvalidCheckpoint when a result is missing or a call
// cannot be written. `messages` is unchanged on failure.
[[nodiscard]] RunnerResult<void> append_completed_exchange(
    std::vector<core::agent_protocol::DocumentAgentModelMessage>& messages,
    const PendingToolExchange& exchange);
// The bytes call `index` of `exchange` may answer with: the budget's result
// limit, cut to what is left of the exchange limit after the results already
// stored and the 12-byte placeholder of every later call, so that the next
// turn's checkpoint check always holds.
[[nodiscard]] std::size_t tool_result_limit(const core::agent_run::DocumentAgentBudget& budget,
                                            const PendingToolExchange& exchange, std::size_t index);

// What a tool step gives the loop: the run as saved (go on) or an outcome (stop).
using ToolStepResult = RunnerResult<std::variant<core::agent_run::AgentRunDetail, DocumentAgentRunOutcome>>;

// One step of a tool-executing run: the next call executed and journaled, or
// the batch closed. `detail` is the stored run; `checkpoint` is changed in
// place and is only meaningful once the step saved.
[[nodiscard]] ToolStepResult run_tool_step(storage::ProfileStore& store,
                                           core::agent_run::AgentRunDetail detail,
                                           DocumentAgentRuntimeCheckpoint& checkpoint,
                                           DocumentAgentRunControl& control,
                                           const DocumentAgentRunnerEnvironment& environment);

class DocumentAgentRunner {
 public:
  explicit DocumentAgentRunner(
      DocumentAgentRunnerEnvironment environment = DocumentAgentRunnerEnvironment::system())
      : m_environment(std::move(environment)) {}

  // Drives the run until it needs the host; for a run no longer active, its
  // outcome, writing nothing.
  template <core::agent_protocol::DocumentAgentModel Model>
  [[nodiscard]] RunnerResult<DocumentAgentRunOutcome> run(storage::ProfileStore& store,
                                                          std::string_view run_id, Model& model,
                                                          DocumentAgentRunControl& control) const {
    DocumentAgentModelCalls calls{
        .prepare =
            [&model](std::string_view id, const core::agent_protocol::DocumentAgentModelRequest& request) {
              return model.prepare(id, request);
            },
        .dispatch =
            [&model](core::agent_protocol::PreparedDocumentAgentRequest prepared) {
              return model.dispatch(std::move(prepared));
            }};
    return run_with(store, run_id, calls, control);
  }
  [[nodiscard]] RunnerResult<DocumentAgentRunOutcome> run_with(storage::ProfileStore& store,
                                                               std::string_view run_id,
                                                               const DocumentAgentModelCalls& model,
                                                               DocumentAgentRunControl& control) const;

  // The task's next attempt, stored and waiting for the model: its run id.
  [[nodiscard]] RunnerResult<std::string> begin(storage::ProfileStore& store, std::string_view task_id,
                                                const core::agent_run::DocumentAgentBudget& budget) const;
  // A new attempt of a budget-stopped full-coverage answer run: its run id.
  [[nodiscard]] RunnerResult<std::string> continue_after_budget(
      storage::ProfileStore& store, std::string_view run_id,
      const core::agent_run::DocumentAgentBudget& budget) const;

  // An interrupted run back to its resume state (clientRestarted,
  // manualPause, quotaInsufficient).
  [[nodiscard]] RunnerResult<core::agent_run::AgentRunDetail> resume_after_pause(
      storage::ProfileStore& store, std::string_view run_id) const;
  // A run waiting for the user (userInputRequired, insufficientContext): the
  // finished exchange and the guidance appended to the conversation. The
  // next request is built first: guidance it refuses is InvalidSetup and
  // nothing is stored.
  [[nodiscard]] RunnerResult<core::agent_run::AgentRunDetail> resume_with_guidance(
      storage::ProfileStore& store, std::string_view run_id, std::string guidance) const;
  // Retries the uncertain model call under its own identity.
  [[nodiscard]] RunnerResult<core::agent_run::AgentRunDetail> resume_uncertain_response(
      storage::ProfileStore& store, std::string_view run_id) const;
  // Gives the uncertain model call up: the next call prepared, or, with no
  // model turn left, the run ended budget-exhausted.
  [[nodiscard]] RunnerResult<core::agent_run::AgentRunDetail> abandon_uncertain_response(
      storage::ProfileStore& store, std::string_view run_id) const;

  // A finalizing answer run delivered: its citations resolved and re-checked
  // against the frozen fragments, the answer stored and the run completed.
  [[nodiscard]] RunnerResult<storage::FinalizedDocumentAgentRun> finalize_answer(
      storage::ProfileStore& store, std::string_view run_id) const;
  // A finalizing proposal run stored for review with its source citations.
  [[nodiscard]] RunnerResult<storage::FinalizedDocumentAgentRun> finalize_proposal(
      storage::ProfileStore& store, std::string_view run_id) const;

  [[nodiscard]] const DocumentAgentRunnerEnvironment& environment() const { return m_environment; }

 private:
  DocumentAgentRunnerEnvironment m_environment;
};

}  // namespace orvo::desktop::document_agent_runtime
