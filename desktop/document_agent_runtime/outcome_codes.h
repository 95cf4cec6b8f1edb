#pragma once
// How the document-agent task commands answer: the outcome code of each run
// outcome, the rule that turns an outcome into a result code or a command
// error, the command error of each runner error, and the shared fixed
// errors. An internal error records one diagnostic of category
// "document_agent_internal" that names no task, run, document or source.

#include <string_view>

#include "desktop/command_error.h"
#include "desktop/document_agent_runtime/runner_types.h"

namespace orvo::desktop::document_agent_runtime {

// "proposalReady", "answerReady", "completedNoChanges", "interrupted",
// "budgetExhausted", "contextExhausted", "failed", "cancelled".
[[nodiscard]] std::string_view document_agent_outcome_code(const DocumentAgentRunOutcome& outcome);

// The answer of a step to the outcome the run loop returned: the result's
// outcome code (for proposalReady and answerReady once the caller has
// finalized the proposal or the answer), or the command error. A failed
// outcome records its diagnostic here.
[[nodiscard]] CommandResult<std::string_view> document_agent_outcome_answer(
    const DocumentAgentRunOutcome& outcome);

// The command error of a runner error: stale resources, incomplete coverage
// and the coverage work budget keep their own codes; every other kind, a
// store failure included, is the diagnosed internal error.
[[nodiscard]] CommandError document_agent_runtime_error(DocumentAgentRunnerError error);

// "DOCUMENT_AGENT_INTERNAL" with a recorded diagnostic of `event_code` (a
// static lower-snake-case text).
[[nodiscard]] CommandError document_agent_internal_error(std::string_view event_code);

[[nodiscard]] CommandError document_agent_runtime_error_untyped();
[[nodiscard]] CommandError document_agent_capability_unavailable();

}  // namespace orvo::desktop::document_agent_runtime
