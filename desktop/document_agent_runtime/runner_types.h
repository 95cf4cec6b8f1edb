#pragma once
// The types every operation of the document-agent runner shares: the model
// interface and its one-byte failure codes (core/agent_protocol), the kinds a
// run is failed with, the host's hooks, the outcome a call of the runner
// reports and its error. Plain values; the runner keeps no run data between
// calls, only its clock and its id source, which tests fix.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/agent_protocol/document_agent_model.h"
#include "core/agent_run/agent_run.h"
#include "core/agent_run/run_failure_reason.h"
#include "core/agent_tools/tool_arguments.h"
#include "core/coverage/coverage_ledger.h"
#include "core/patch/patch_operation.h"
#include "core/time/utc_clock.h"
#include "storage/storage_error.h"

namespace orvo::desktop::document_agent_runtime {

using core::agent_protocol::DocumentAgentModelFailure;
// The terminal reason the store writes into the journal and the error the
// task takes (run_failure_reason.h).
using DocumentAgentFailureKind = core::agent_run::DocumentAgentTaskFailureReason;

// The failure kind of a model failure code 0-7 and 10-13; none for 8, 9 and 255.
[[nodiscard]] std::optional<DocumentAgentFailureKind> failure_kind_of(DocumentAgentModelFailure failure);

// The host's hooks, in slot order.
class DocumentAgentRunControl {
 public:
  virtual ~DocumentAgentRunControl() = default;
  // Asked at the start of every turn and before every tool call.
  [[nodiscard]] virtual bool cancellation_requested() = 0;
  // Told the ledger counts after every tool step that changed the ledger.
  virtual void coverage_progress(const core::coverage::CoverageCounts& counts) = 0;
};

namespace run_outcome {
struct ProposalReady {
  std::string run_id;
  std::string proposal_id;
  std::string summary;
  std::vector<std::string> citation_ids;
  core::patch::PatchOperations operations;
  friend bool operator==(const ProposalReady&, const ProposalReady&) = default;
};
struct AnswerReady {
  std::string run_id;
  std::string answer;
  std::vector<core::agent_tools::DocumentAgentAnswerCitation> citations;
  friend bool operator==(const AnswerReady&, const AnswerReady&) = default;
};
struct CompletedNoChanges {
  std::string run_id;
  std::string reason;
  friend bool operator==(const CompletedNoChanges&, const CompletedNoChanges&) = default;
};
struct Interrupted {
  std::string run_id;
  core::agent_run::AgentRunInterruptionReason reason =
      core::agent_run::AgentRunInterruptionReason::ManualPause;
  friend bool operator==(const Interrupted&, const Interrupted&) = default;
};
struct BudgetExhausted {
  std::string run_id;
  friend bool operator==(const BudgetExhausted&, const BudgetExhausted&) = default;
};
struct ContextExhausted {
  std::string run_id;
  friend bool operator==(const ContextExhausted&, const ContextExhausted&) = default;
};
struct Failed {
  std::string run_id;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Cancelled {
  std::string run_id;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
}  // namespace run_outcome

// The variant order fixes the outcome code the task commands report.
using DocumentAgentRunOutcome =
    std::variant<run_outcome::ProposalReady, run_outcome::AnswerReady, run_outcome::CompletedNoChanges,
                 run_outcome::Interrupted, run_outcome::BudgetExhausted, run_outcome::ContextExhausted,
                 run_outcome::Failed, run_outcome::Cancelled>;
inline constexpr std::size_t kRunOutcomeKindCount = 8;

[[nodiscard]] const std::string& outcome_run_id(const DocumentAgentRunOutcome& outcome);

namespace runner_error {
// A store failure, unchanged.
struct Storage {
  storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
// The checkpoint or the journal disagrees with the run.
struct InvalidCheckpoint {
  friend bool operator==(const InvalidCheckpoint&, const InvalidCheckpoint&) = default;
};
// The run's state does not allow the step.
struct InvalidState {
  friend bool operator==(const InvalidState&, const InvalidState&) = default;
};
// A model step could not be set up.
struct InvalidSetup {
  friend bool operator==(const InvalidSetup&, const InvalidSetup&) = default;
};
// A tool call or the tool state is invalid.
struct InvalidToolState {
  friend bool operator==(const InvalidToolState&, const InvalidToolState&) = default;
};
// The run's frozen inputs changed.
struct StaleRuntimeInputs {
  friend bool operator==(const StaleRuntimeInputs&, const StaleRuntimeInputs&) = default;
};
// Coverage cannot be closed.
struct CoverageIncomplete {
  friend bool operator==(const CoverageIncomplete&, const CoverageIncomplete&) = default;
};
// The coverage work budget is spent.
struct WorkBudgetExhausted {
  friend bool operator==(const WorkBudgetExhausted&, const WorkBudgetExhausted&) = default;
};
}  // namespace runner_error

// The runner's error kinds, in this order (names and tests index by it).
using DocumentAgentRunnerErrorKinds =
    std::variant<runner_error::Storage, runner_error::InvalidCheckpoint, runner_error::InvalidState,
                 runner_error::InvalidSetup, runner_error::InvalidToolState, runner_error::StaleRuntimeInputs,
                 runner_error::CoverageIncomplete, runner_error::WorkBudgetExhausted>;

// The runner's one error: one of its kinds. A store failure converts to the
// Storage kind unchanged, so TRY lifts a StorageResult inside a function
// answering RunnerResult.
class DocumentAgentRunnerError : public DocumentAgentRunnerErrorKinds {
 public:
  using DocumentAgentRunnerErrorKinds::DocumentAgentRunnerErrorKinds;

  // The one lift from the store.
  DocumentAgentRunnerError(storage::StorageError error)  // NOLINT(google-explicit-constructor)
      : DocumentAgentRunnerErrorKinds(runner_error::Storage{std::move(error)}) {}

  friend bool operator==(const DocumentAgentRunnerError&, const DocumentAgentRunnerError&) = default;
};

// "Storage", "InvalidCheckpoint", ... as written in code, for logs, tools and tests.
[[nodiscard]] std::string_view runner_error_name(const DocumentAgentRunnerError& error);

template <class T>
using RunnerResult = std::expected<T, DocumentAgentRunnerError>;

[[nodiscard]] inline std::unexpected<DocumentAgentRunnerError> invalid_checkpoint() {
  return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidCheckpoint{}));
}
[[nodiscard]] inline std::unexpected<DocumentAgentRunnerError> invalid_state() {
  return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidState{}));
}
[[nodiscard]] inline std::unexpected<DocumentAgentRunnerError> invalid_setup() {
  return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidSetup{}));
}
[[nodiscard]] inline std::unexpected<DocumentAgentRunnerError> invalid_tool_state() {
  return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidToolState{}));
}
[[nodiscard]] inline std::unexpected<DocumentAgentRunnerError> stale_runtime_inputs() {
  return std::unexpected(DocumentAgentRunnerError(runner_error::StaleRuntimeInputs{}));
}

// What the runner reads from outside besides the store: the current time and
// fresh identifiers (UUIDv7 by default). Tests fix both.
struct DocumentAgentRunnerEnvironment {
  core::UtcClock clock = core::system_utc_clock();
  std::function<std::string()> new_id;

  [[nodiscard]] static DocumentAgentRunnerEnvironment system();
  [[nodiscard]] core::Timestamp now() const { return clock(); }
};

}  // namespace orvo::desktop::document_agent_runtime
