/*
 * Supplies known-good scopes and contracts to the run tests and turns results into plain strings
 * for comparison. Each contract is built over the matching scope here, and the two share task "t"
 * and document "d", so a test can start from a valid contract and break one thing.
 */
#pragma once
// Contracts, scopes and runs for the run-record tests.

#include <string>
#include <vector>

#include "core/agent_run/run_contract.h"
#include "core/scope/task_scope.h"
#include "tests/core/scope/scope_fixtures.h"

namespace orvo::core::agent_run::testing {

// Contracts are created with the clock held at this instant, and run_in starts its runs at it.
inline const Timestamp kRunT0 = Timestamp::from_unix(1'800'000'100, 0);

// A proposal scope: task "t" inserting after b1 of document "d" (revision 7).
inline scope::TaskScope proposal_scope() {
  return scope::TaskScope::for_document_agent_insert("t", "write", scope::testing::document(3), "b1",
                                                     scope::testing::held())
      .value();
}

// A read-only scope over document "d" for an answer run.
inline scope::TaskScope answer_scope() {
  return scope::TaskScope::for_document_read("t", "ask", scope::testing::document(3), scope::testing::held())
      .value();
}

inline std::vector<std::string> run_tools() { return {"read_document", "propose_patch"}; }

// A valid contract of run "r", attempt 1.
inline DocumentAgentRunContract proposal_contract(std::string protocol = std::string(kDocumentLoopV1)) {
  return DocumentAgentRunContract::new_for_protocol(std::move(protocol), "r", "t", 1, proposal_scope(),
                                                    {"d", 7}, run_tools(), DocumentAgentBudget::hard_limits(),
                                                    DocumentAgentDeliveryMode::Proposal,
                                                    scope::testing::held(kRunT0))
      .value();
}

inline DocumentAgentRunContract answer_contract() {
  // Answer delivery is paired with protocol V1_2, whereas proposal_contract() defaults to V1.
  return DocumentAgentRunContract::new_for_protocol(
             std::string(kDocumentLoopV1_2), "r", "t", 1, answer_scope(), {"d", 7}, run_tools(),
             DocumentAgentBudget::hard_limits(), DocumentAgentDeliveryMode::Answer,
             scope::testing::held(kRunT0))
      .value();
}

// Success becomes "ok" and failure its message, so one string comparison covers both outcomes and
// a mismatch prints the actual text.
inline std::string run_error_of(const DomainResult<void>& result) {
  return result ? std::string("ok") : result.error().message();
}
template <class T>
std::string run_error_of(const DomainResult<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

// Repeats the prefix of the domain error, so expected strings need only the specific part.
inline std::string invalid_run(std::string_view message) {
  return "document Agent Run is invalid: " + std::string(message);
}

}  // namespace orvo::core::agent_run::testing
