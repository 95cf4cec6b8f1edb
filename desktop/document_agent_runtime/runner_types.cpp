/*
 * Small helpers over the runner's shared value types: they map a model failure to a failure kind,
 * and read an outcome or error by its variant alternative.
 */
#include "desktop/document_agent_runtime/runner_types.h"

#include <array>

#include "core/id/new_id.h"

namespace orvo::desktop::document_agent_runtime {

std::optional<DocumentAgentFailureKind> failure_kind_of(DocumentAgentModelFailure failure) {
  return core::agent_protocol::run_failure_reason(failure);
}

const std::string& outcome_run_id(const DocumentAgentRunOutcome& outcome) {
  // The reference points into `outcome`, so it lives only as long as that object does.
  return std::visit([](const auto& o) -> const std::string& { return o.run_id; }, outcome);
}

std::string_view runner_error_name(const DocumentAgentRunnerError& error) {
  // Indexed by the variant's position, so a reordered error kind needs the same move here.
  static constexpr std::array<std::string_view, std::variant_size_v<DocumentAgentRunnerErrorKinds>> kNames = {
      "Storage",          "InvalidCheckpoint",  "InvalidState",       "InvalidSetup",
      "InvalidToolState", "StaleRuntimeInputs", "CoverageIncomplete", "WorkBudgetExhausted"};
  return kNames[error.index()];
}

DocumentAgentRunnerEnvironment DocumentAgentRunnerEnvironment::system() {
  return {.clock = core::system_utc_clock(), .new_id = [] { return core::new_id(); }};
}

}  // namespace orvo::desktop::document_agent_runtime
