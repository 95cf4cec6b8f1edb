/*
 * Translates how a run ended, or the error that stopped it, into the codes and messages the
 * commands return. Outcomes that need the user to act, or that mean failure, become errors; the
 * rest answer with a short code. Errors without a specific text share one internal error that
 * differs by its event code.
 */
#include "desktop/document_agent_runtime/outcome_codes.h"

#include <array>
#include <variant>

#include "desktop/document_agent_runtime/document_agent_texts.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

// Indexed by the variant's index, so the order must follow the alternatives of
// DocumentAgentRunOutcome. The assertion below catches a wrong count but not two swapped entries.
constexpr std::array<std::string_view, kRunOutcomeKindCount> kOutcomeCodes = {
    "proposalReady",    "answerReady", "completedNoChanges", "interrupted", "budgetExhausted",
    "contextExhausted", "failed",      "cancelled"};
static_assert(kOutcomeCodes.size() == std::variant_size_v<DocumentAgentRunOutcome>,
              "one code per outcome, in variant order");

CommandError coded(const texts::CodedText& text) { return CommandError::make(text.code, text.message); }

}  // namespace

std::string_view document_agent_outcome_code(const DocumentAgentRunOutcome& outcome) {
  return kOutcomeCodes[outcome.index()];
}

// Two interruption reasons have their own error; an interruption for another reason falls through
// and succeeds with the code "interrupted". Cancelled runs succeed with their code too.
CommandResult<std::string_view> document_agent_outcome_answer(const DocumentAgentRunOutcome& outcome) {
  using core::agent_run::AgentRunInterruptionReason;
  if (const auto* interrupted = std::get_if<run_outcome::Interrupted>(&outcome)) {
    if (interrupted->reason == AgentRunInterruptionReason::QuotaInsufficient) {
      return std::unexpected(coded(texts::kQuotaInsufficient));
    }
    if (interrupted->reason == AgentRunInterruptionReason::ModelCallUncertain) {
      return std::unexpected(coded(texts::kNetworkUncertain));
    }
  }
  if (std::holds_alternative<run_outcome::BudgetExhausted>(outcome)) {
    return std::unexpected(coded(texts::kRunBudgetExhausted));
  }
  if (std::holds_alternative<run_outcome::ContextExhausted>(outcome)) {
    return std::unexpected(coded(texts::kContextTooLarge));
  }
  if (std::holds_alternative<run_outcome::Failed>(outcome)) {
    return std::unexpected(document_agent_internal_error(texts::kRunnerReturnedFailedOutcome));
  }
  return document_agent_outcome_code(outcome);
}

// Three kinds of error tell the user what to do next. Whatever else arrives is reduced to the
// internal error, so its details are not passed on to the caller.
CommandError document_agent_runtime_error(DocumentAgentRunnerError error) {
  if (std::holds_alternative<runner_error::StaleRuntimeInputs>(error)) return coded(texts::kResourceStale);
  if (std::holds_alternative<runner_error::CoverageIncomplete>(error))
    return coded(texts::kCoverageIncomplete);
  if (std::holds_alternative<runner_error::WorkBudgetExhausted>(error)) {
    return coded(texts::kCoverageWorkBudgetExhausted);
  }
  return document_agent_internal_error(texts::kRuntimeInvariantFailure);
}

CommandError document_agent_internal_error(std::string_view event_code) {
  // No context: the diagnostic must not name the task, run, document or source.
  return CommandError::diagnosed_with_context(texts::kInternal.code, texts::kInternal.message,
                                              texts::kInternalCategory, event_code, DiagnosticFacts{});
}

CommandError document_agent_runtime_error_untyped() { return coded(texts::kRuntimeFailed); }

CommandError document_agent_capability_unavailable() { return coded(texts::kCapabilityUnavailable); }

}  // namespace orvo::desktop::document_agent_runtime
