#pragma once
// Coverage submissions: a fragment-map or unit-finalization call that
// answered the scheduled phase, verified against the frozen fragments and
// folded into the run's coverage ledger. Every accepted map and finalization
// becomes a digest whose identifier is derived from its content alone, so
// the same record always yields the same identifier.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/agent_run/run_checkpoint.h"
#include "core/agent_tools/tool_invocation.h"
#include "core/coverage/coverage_ledger.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/resource_workspace/resource_workspace.h"
#include "desktop/document_agent_runtime/resource_provider.h"
#include "desktop/document_agent_runtime/runner_types.h"
#include "desktop/document_agent_runtime/runtime_checkpoint.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::document_agent_runtime {

inline constexpr std::string_view kFragmentDigestDomain = "document-qa-fragment-digest-v1";
inline constexpr std::string_view kUnitDigestDomain = "document-qa-unit-digest-v1";

// Whether `offset` is a character boundary of UTF-8 `text`: 0, its length,
// or an offset whose byte is not a continuation byte.
[[nodiscard]] bool utf8_boundary(std::string_view text, std::uint64_t offset);

// `prefix` and the payload hash without its "sha256:"; InvalidSetup when the
// hash does not begin with it.
[[nodiscard]] RunnerResult<std::string> coverage_digest_id(std::string_view prefix,
                                                           std::string_view payload_hash);
// The payload hash and identifier of an accepted record.
struct CoverageDigest {
  std::string digest_id;
  std::string payload_hash;
};
[[nodiscard]] RunnerResult<CoverageDigest> fragment_map_digest(
    const core::agent_tools::DocumentQaFragmentMap& map);
[[nodiscard]] RunnerResult<CoverageDigest> unit_finalize_digest(
    const core::agent_tools::DocumentQaUnitFinalize& finalize);

// What a coverage step works on, read back for the run: its resource provider,
// its task's frozen selection and its stored coverage ledger; InvalidCheckpoint
// when the run lacks one of them.
struct StoredCoverage {
  RepositoryDocumentAgentResourceProvider provider;
  core::resource_workspace::ResourceSelection selection;
  core::coverage::CoverageLedger ledger;
};
[[nodiscard]] RunnerResult<StoredCoverage> load_stored_coverage(
    storage::ProfileStore& store, const core::agent_run::AgentRunDetail& detail,
    const DocumentAgentRuntimeCheckpoint& checkpoint, const DocumentAgentRunnerEnvironment& environment);

// What an accepted submission hands to the tool step to store with its step.
struct CoveragePersistence {
  core::resource_workspace::ResourceSelection selection;
  core::resource_workspace::ResourceWorkspace workspace;
  std::string expected_ledger_hash;
  core::coverage::CoverageLedger ledger;
};

// Why a submission was refused as the model's mistake: the runner's error,
// and the provider's when the fragments could not be read.
struct CoverageSubmissionFault {
  DocumentAgentRunnerError error;
  std::optional<DocumentAgentResourceError> read_failure;
};

// Nothing without a coverage runtime or for an accepted answer; otherwise the
// changes to store. `checkpoint` gains the accepted digests and the new
// ledger hash; on failure it may hold part of them and must be discarded.
// `fault`, when given, receives the provider's error of a failed read.
[[nodiscard]] RunnerResult<std::optional<CoveragePersistence>> apply_coverage_invocation(
    storage::ProfileStore& store, const core::agent_run::AgentRunDetail& detail,
    DocumentAgentRuntimeCheckpoint& checkpoint,
    const core::agent_tools::DocumentAgentToolInvocation& invocation,
    const DocumentAgentRunnerEnvironment& environment,
    std::optional<DocumentAgentResourceError>* read_failure = nullptr);

// The citations of a coverage answer: none only while no stored fragment
// digest is relevant; otherwise each a digest citation of a relevant stored
// digest with evidence. InvalidCheckpoint without a coverage runtime,
// InvalidToolState otherwise.
[[nodiscard]] RunnerResult<void> validate_coverage_answer_citations(
    const DocumentAgentRuntimeCheckpoint& checkpoint,
    std::span<const core::agent_tools::DocumentAgentAnswerCitation> citations);

}  // namespace orvo::desktop::document_agent_runtime
