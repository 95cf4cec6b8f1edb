/*
 * Compares a run's checkpoint with what the store holds now, and settles the run when the content
 * it was frozen against can no longer be rebuilt. Validation goes from the task through the target
 * document to the resource records, so a later step runs only once the earlier ones hold. A caller
 * that has just moved a run to a new state uses the transitioned variant, which sends only stale
 * results to settlement and hands other errors back with the run untouched. Settlement chooses its
 * path from the prepared call and the event log, because a call already dispatched cannot simply
 * be failed. Rebuilding the provider is a separate, narrower step that repeats only the hash
 * checks.
 */
#include "desktop/document_agent_runtime/runtime_inputs.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/scope/scope_hash.h"
#include "desktop/document_agent_runtime/stop_steps.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunState;
using core::resource_workspace::ResourceRetrievalPolicy;
using Json = nlohmann::json;

// A protocol string not listed here counts as needing no selection, so a run under it is refused
// as InvalidCheckpoint as soon as its task has one stored.
bool requires_selection(std::string_view protocol) {
  return protocol == core::agent_run::kDocumentLoopV1_2 || protocol == core::agent_run::kDocumentLoopV1_1;
}

// Decides whether an error may lead to settlement: only this alternative does, so a store failure
// or a hash disagreement never ends a run.
bool is_stale(const DocumentAgentRunnerError& error) {
  return std::holds_alternative<runner_error::StaleRuntimeInputs>(error);
}

// The event's "modelCallSequence" as a non-negative integer.
std::optional<std::int64_t> sequence_member(const Json& payload) {
  const auto it = payload.find("modelCallSequence");
  if (it == payload.end()) return std::nullopt;
  // The unsigned test must come first, since the library's is_number_integer is also true for
  // unsigned values and reading a large one as signed would wrap. 9223372036854775808, one above
  // the signed maximum, gives none here.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // Reached for numbers held as signed, where -1 gives none. A float such as 3.0 is not an integer
  // to the library and falls through to none as well.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

bool string_member_is(const Json& payload, const char* key, std::string_view expected) {
  // The string test guards get_ref, which throws on another type; a missing key or a non-string
  // value is just a mismatch.
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The resource inputs, once scope and document hold: the task has a
// selection exactly when the run's protocol needs one; without one the
// checkpoint names no resource hashes and no manifest exists; with one the
// checkpoint's selection and manifest hashes are the stored ones, the
// workspace still loads from them, and the coverage ledger is there, with
// the checkpoint's hash and a coverage schema, exactly for a coverage-first
// run.
RunnerResult<void> validate_resource_inputs(storage::ProfileStore& store, const AgentRunDetail& detail,
                                            const DocumentAgentRuntimeCheckpoint& checkpoint,
                                            const DocumentAgentRunnerEnvironment& environment) {
  const auto& contract = detail.run.contract;
  storage::AgentRunStore runs(store);
  auto selection = TRY(runs.get_resource_selection(contract.task_id));
  // Compares two booleans, so both mismatches fail: a protocol that needs a selection without one,
  // and a stored selection under a protocol that takes none.
  if (requires_selection(contract.protocol_version) != selection.has_value()) return invalid_checkpoint();
  if (!checkpoint.resource_selection_hash) {
    // A run whose protocol needs a selection and has one passes the check above, yet is refused
    // here if its checkpoint names no selection hash.
    if (checkpoint.resource_manifest_hash || checkpoint.coverage_ledger_hash || selection.has_value()) {
      return invalid_checkpoint();
    }
    // The selection is looked up by task but the manifest by run, so a manifest has to be ruled
    // out separately.
    auto manifest = TRY(runs.get_resource_manifest(contract.run_id));
    if (manifest.has_value()) return invalid_checkpoint();
    return {};
  }
  if (!checkpoint.resource_manifest_hash || !selection.has_value() ||
      selection->selection_hash != *checkpoint.resource_selection_hash) {
    return invalid_checkpoint();
  }
  auto manifest = TRY(runs.get_resource_manifest(contract.run_id));
  if (!manifest.has_value() || manifest->manifest_hash != *checkpoint.resource_manifest_hash) {
    return invalid_checkpoint();
  }
  // Tried only after both hashes agree, so a failure here is put down to changed content and not
  // to a bad checkpoint. The selection is passed without a move because the ledger lookup and the
  // policy test below still read it.
  auto provider = RepositoryDocumentAgentResourceProvider::create(store, contract.task_id, *selection,
                                                                  *manifest, environment.clock);
  if (!provider) return stale_runtime_inputs();
  // Needs the provider's workspace, so it cannot move ahead of the rebuild.
  auto ledger = TRY(runs.get_coverage_ledger(contract.run_id, *selection, provider->workspace()));
  if (selection->retrieval_policy == ResourceRetrievalPolicy::CoverageFirst) {
    if (!checkpoint.coverage_ledger_hash || !ledger.has_value() || !selection->coverage_schema ||
        ledger->hash != *checkpoint.coverage_ledger_hash) {
      return invalid_checkpoint();
    }
  } else if (checkpoint.coverage_ledger_hash || ledger.has_value() || selection->coverage_schema) {
    return invalid_checkpoint();
  }
  return {};
}

}  // namespace

RunnerResult<void> validate_runtime_inputs(storage::ProfileStore& store, const AgentRunDetail& detail,
                                           const DocumentAgentRuntimeCheckpoint& checkpoint,
                                           const DocumentAgentRunnerEnvironment& environment) {
  const auto& contract = detail.run.contract;
  // The task still has the run's frozen scope.
  auto task_detail = TRY(store.tasks().get_task(contract.task_id));
  const core::task::AgentTask& task = task_detail.task;
  if (task.execution_mode != core::task::TaskExecutionMode::DocumentLoopV1 ||
      task.scope != checkpoint.tool_state.scope || task.scope_hash != contract.scope_hash) {
    return invalid_state();
  }
  // The comparisons above trust the hash stored beside the scope. Hashing the scope again ties its
  // actual content to the contract, so a scope altered together with the checkpoint's copy but
  // under the old hash is still caught.
  const auto recomputed = core::scope::scope_hash(task.scope);
  if (!recomputed || *recomputed != contract.scope_hash) return invalid_state();
  // The target document still gives the frozen Blocks; whatever stops
  // that (the document gone included) is stale content.
  auto document = store.get_document(checkpoint.tool_state.document_id);
  if (!document || !checkpoint.tool_state.revalidate_frozen_document(*document, environment.clock)) {
    return stale_runtime_inputs();
  }
  // Comes last, so a stale document is reported even when the resource hashes disagree too.
  return validate_resource_inputs(store, detail, checkpoint, environment);
}

bool model_call_in_flight(const AgentRunDetail& detail) {
  const auto& prepared = detail.checkpoint.prepared_model_call;
  if (!prepared) return false;
  // Searches from the newest event back and skips those that do not match instead of stopping.
  // With call 4 prepared and only call 3 dispatched, no event fits and the answer is false: the
  // call was prepared but not recorded as sent.
  for (auto it = detail.events.rbegin(); it != detail.events.rend(); ++it) {
    if (it->event_type != core::agent_run::AgentRunEventType::ModelCallDispatched) continue;
    const Json& payload = it->payload.value();
    if (!payload.is_object()) continue;
    // An absent or unusable sequence is an empty optional, which never equals a number, so such an
    // event cannot match.
    if (sequence_member(payload) == prepared->sequence &&
        string_member_is(payload, "modelCallId", prepared->idempotency_key) &&
        string_member_is(payload, "requestHash", prepared->request_hash)) {
      return true;
    }
  }
  return false;
}

RunnerResult<DocumentAgentRunOutcome> settle_stale_runtime_inputs(
    storage::ProfileStore& store, AgentRunDetail detail, const DocumentAgentRuntimeCheckpoint& checkpoint,
    const DocumentAgentRunnerEnvironment& environment) {
  if (model_call_in_flight(detail)) {
    // Copied because the detail is moved away below while the abandonment still needs the id.
    const std::string run_id = detail.run.contract.run_id;
    const bool already_uncertain =
        detail.run.state == AgentRunState::Interrupted && detail.run.interruption &&
        detail.run.interruption->reason == core::agent_run::AgentRunInterruptionReason::ModelCallUncertain;
    // A run already interrupted for this reason is not recorded as uncertain a second time; it
    // goes straight to the abandonment.
    if (!already_uncertain) {
      // A copy, since the same call below also moves the detail that holds the identity.
      const core::agent_run::PreparedModelCallIdentity identity = *detail.checkpoint.prepared_model_call;
      TRY(persist_uncertain_model_call(store, std::move(detail), checkpoint, identity, environment));
    }
    // From here on a failure returns its own error, so StaleRuntimeInputs tells the caller that
    // the abandonment went through.
    auto payload = TRY(checkpoint_value(checkpoint));
    TRY(storage::AgentRunStore(store).abandon_stale_document_agent_uncertain_response(run_id, payload));
    return stale_runtime_inputs();
  }
  // The outcome is dropped: even a successful failure record is answered with StaleRuntimeInputs.
  TRY(fail_detail_with_reason(store, std::move(detail), checkpoint, DocumentAgentFailureKind::ResourceStale,
                              environment));
  return stale_runtime_inputs();
}

RunnerResult<AgentRunDetail> validate_transitioned_runtime_inputs_or_settle(
    storage::ProfileStore& store, AgentRunDetail detail, const DocumentAgentRuntimeCheckpoint& checkpoint,
    const DocumentAgentRunnerEnvironment& environment) {
  auto valid = validate_runtime_inputs(store, detail, checkpoint, environment);
  if (valid) return detail;
  if (!is_stale(valid.error())) return std::unexpected(std::move(valid).error());
  // An exhausted run takes the store's recovery settlement directly, without asking whether a call
  // is in flight.
  if (detail.run.state == AgentRunState::BudgetExhausted) {
    auto payload = TRY(checkpoint_value(checkpoint));
    TRY(storage::AgentRunStore(store).settle_stale_document_agent_recovery(detail.run.contract.run_id,
                                                                           payload));
    return stale_runtime_inputs();
  }
  // Reading the error without a test is sound only because settlement has no successful return;
  // adding one would make this undefined behaviour.
  auto settled = settle_stale_runtime_inputs(store, std::move(detail), checkpoint, environment);
  return std::unexpected(std::move(settled).error());
}

// Checks the selection and manifest hashes again but not the scope, the target document or the
// coverage ledger; those are covered by validate_runtime_inputs.
RunnerResult<std::optional<RepositoryDocumentAgentResourceProvider>> resource_provider_for_checkpoint(
    storage::ProfileStore& store, const AgentRunDetail& detail,
    const DocumentAgentRuntimeCheckpoint& checkpoint, const DocumentAgentRunnerEnvironment& environment) {
  using Provider = std::optional<RepositoryDocumentAgentResourceProvider>;
  if (!checkpoint.resource_selection_hash) {
    if (checkpoint.resource_manifest_hash || checkpoint.coverage_ledger_hash) return invalid_checkpoint();
    // An empty optional inside a success, so callers must tell "no resources" apart from an error.
    return Provider();
  }
  const auto& contract = detail.run.contract;
  storage::AgentRunStore runs(store);
  auto selection = TRY(runs.get_resource_selection(contract.task_id));
  if (!selection.has_value() || selection->selection_hash != *checkpoint.resource_selection_hash) {
    return invalid_checkpoint();
  }
  auto manifest = TRY(runs.get_resource_manifest(contract.run_id));
  if (!manifest.has_value() || !checkpoint.resource_manifest_hash ||
      manifest->manifest_hash != *checkpoint.resource_manifest_hash) {
    return invalid_checkpoint();
  }
  // Both records are moved in, unlike during validation, because nothing reads them afterwards.
  auto provider = RepositoryDocumentAgentResourceProvider::create(
      store, contract.task_id, *std::move(selection), *std::move(manifest), environment.clock);
  if (!provider) return stale_runtime_inputs();
  return Provider(*std::move(provider));
}

}  // namespace orvo::desktop::document_agent_runtime
