// Coverage submissions: verified against the frozen fragments, folded into
// the ledger as content-addressed digests.

#include "desktop/document_agent_runtime/coverage_submissions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "core/json/canonical_json.h"
#include "desktop/document_agent_runtime/coverage_phases.h"
#include "desktop/document_agent_runtime/name_matches.h"
#include "desktop/document_agent_runtime/runtime_inputs.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_tools::DocumentQaFragmentMap;
using core::agent_tools::DocumentQaRelevance;
using core::agent_tools::DocumentQaUnitFinalize;
using core::agent_tools::DocumentQaUnitStatus;

// The domain enters the hash while the prefix enters only the identifier, so changing a prefix
// renames records without altering their payload hash. The identifier is built before the hash is
// moved into the result, because it is cut from that same string.
RunnerResult<CoverageDigest> digest_of(std::string_view domain, std::string_view prefix,
                                       const nlohmann::json& payload) {
  auto hash = core::canonical_json::domain_hash_v1(domain, payload);
  if (!hash) return invalid_setup();
  auto id = TRY(coverage_digest_id(prefix, *hash));
  return CoverageDigest{.digest_id = std::move(id), .payload_hash = *std::move(hash)};
}

// Holds one submitted map against the fragment as the provider read it: same identity and hash,
// evidence ranges that cut no character, and every name match accounted for. It changes nothing,
// so the caller can run it before touching the ledger.
RunnerResult<void> check_map(const DocumentQaFragmentMap& map, const ResourceFragmentView& view,
                             std::string_view goal) {
  // The matches are computed again from the goal and the fragment text, not taken from the reply,
  // so a submission cannot drop one unnoticed.
  auto matches = deterministic_name_matches(goal, view.text);
  if (!matches) return invalid_tool_state();
  if (map.resource_id != view.resource_id || map.unit_id != view.unit_id ||
      map.fragment_id != view.fragment_id || map.expected_fragment_hash != view.fragment_hash) {
    return invalid_tool_state();
  }
  // Range ends are exclusive, so an end equal to the text's length is allowed and takes in the
  // last byte.
  for (const auto& range : map.evidence) {
    if (range.byte_end > view.text.size() || !utf8_boundary(view.text, range.byte_start) ||
        !utf8_boundary(view.text, range.byte_end)) {
      return invalid_tool_state();
    }
  }
  for (const auto& match : *matches) {
    // One range must hold the whole match. A match at 10 to 16 is inside 8 to 20, but ranges 8 to
    // 12 and 12 to 20 do not hold it between them.
    const bool inside = std::ranges::any_of(map.evidence, [&](const auto& range) {
      return range.byte_start <= match.byte_start && match.byte_end <= range.byte_end;
    });
    // Exclusions are compared by exact term, so one entry excuses every match of that term in this
    // fragment.
    const bool excluded = std::ranges::find(map.exclusions, match.term) != map.exclusions.end();
    if (!inside && !excluded) return invalid_tool_state();
  }
  return {};
}

// Reads all the fragments in one call, then checks, digests and records the maps one by one. A map
// that fails leaves the earlier ones already in the ledger and runtime passed in, which is why the
// caller hands over a copy of the ledger.
RunnerResult<void> apply_maps(std::span<const DocumentQaFragmentMap> maps,
                              DocumentAgentResourceProvider& provider, std::string_view goal,
                              core::coverage::CoverageLedger& ledger, CoverageRuntimeCheckpoint& runtime,
                              std::optional<DocumentAgentResourceError>* read_failure) {
  std::vector<ResourceFragmentRequest> requests;
  requests.reserve(maps.size());
  for (const auto& map : maps) {
    requests.push_back(ResourceFragmentRequest{.resource_id = map.resource_id,
                                               .unit_id = map.unit_id,
                                               .fragment_id = map.fragment_id,
                                               .expected_fragment_hash = map.expected_fragment_hash});
  }
  auto views = provider.read(requests);
  if (!views) {
    if (read_failure != nullptr) *read_failure = views.error();
    return invalid_tool_state();
  }
  // Views and maps are paired by index below, so a differing count must stop here.
  if (views->size() != maps.size()) return invalid_tool_state();
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const DocumentQaFragmentMap& map = maps[i];
    auto checked = check_map(map, (*views)[i], goal);
    if (!checked) return checked;
    auto digest = TRY(fragment_map_digest(map));
    // The three ledger steps run in this order and stop at the first refusal. A refusal here is a
    // setup error, not a fault of the submission, which has already passed its checks.
    if (!ledger.start_fragment(map.resource_id, map.unit_id, map.fragment_id) ||
        !ledger.observe_fragment(map.resource_id, map.unit_id, map.fragment_id) ||
        !ledger.cover_fragment(map.resource_id, map.unit_id, map.fragment_id, digest.digest_id,
                               digest.payload_hash)) {
      return invalid_setup();
    }
    // The order of appending matters: finalizing a unit later compares its digest identifiers in
    // this same order.
    runtime.fragment_digests.push_back(
        StoredFragmentDigest{.digest_id = digest.digest_id, .payload_hash = digest.payload_hash, .map = map});
  }
  return {};
}

// Closes units from the fragment digests already stored in the runtime. The expected identifiers
// and relevance are worked out here, and the submission has to agree with both before the ledger
// covers the unit.
RunnerResult<void> apply_finalizations(std::span<const DocumentQaUnitFinalize> finalizations,
                                       core::coverage::CoverageLedger& ledger,
                                       CoverageRuntimeCheckpoint& runtime) {
  for (const auto& finalize : finalizations) {
    std::vector<std::string> ids;
    bool relevant = false;
    for (const auto& digest : runtime.fragment_digests) {
      if (digest.map.resource_id != finalize.resource_id || digest.map.unit_id != finalize.unit_id) continue;
      ids.push_back(digest.digest_id);
      relevant = relevant || digest.map.relevance == DocumentQaRelevance::Relevant;
    }
    // The lists must agree in order as well as content: stored A, B refuses a submitted B, A. The
    // empty test is needed because a unit without stored digests would otherwise match an empty
    // submitted list.
    if (ids.empty() || ids != finalize.fragment_digest_ids) return invalid_tool_state();
    // With three digests of which one is relevant, only the relevant status passes; with none
    // relevant, that status is refused.
    if ((finalize.status == DocumentQaUnitStatus::Relevant) != relevant) return invalid_tool_state();
    auto digest = TRY(unit_finalize_digest(finalize));
    if (!ledger.cover_unit(finalize.resource_id, finalize.unit_id, digest.digest_id, digest.payload_hash)) {
      return invalid_setup();
    }
    runtime.unit_digests.push_back(StoredUnitDigest{
        .digest_id = digest.digest_id, .payload_hash = digest.payload_hash, .finalize = finalize});
  }
  return {};
}

}  // namespace

bool utf8_boundary(std::string_view text, std::uint64_t offset) {
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  // Continuation bytes have the top bits 10. In a three-byte character E2 82 AC, offset 0 is a
  // boundary, while 1 and 2 are not, since 82 and AC both mask to 80. The returns above keep the
  // index inside the text.
  return (static_cast<unsigned char>(text[offset]) & 0xC0U) != 0x80U;
}

// For example, prefix "p-" and hash "sha256:ab12" give "p-ab12".
RunnerResult<std::string> coverage_digest_id(std::string_view prefix, std::string_view payload_hash) {
  constexpr std::string_view kHashPrefix = "sha256:";
  if (!payload_hash.starts_with(kHashPrefix)) return invalid_setup();
  std::string id(prefix);
  id += payload_hash.substr(kHashPrefix.size());
  return id;
}

RunnerResult<CoverageDigest> fragment_map_digest(const DocumentQaFragmentMap& map) {
  return digest_of(kFragmentDigestDomain, core::coverage::kFragmentDigestPrefix,
                   core::agent_tools::fragment_map_value(map));
}

RunnerResult<CoverageDigest> unit_finalize_digest(const DocumentQaUnitFinalize& finalize) {
  return digest_of(kUnitDigestDomain, core::coverage::kUnitDigestPrefix,
                   core::agent_tools::unit_finalize_value(finalize));
}

// The provider comes first because the ledger is read against its workspace, and the selection
// second because the ledger needs that too. Each is moved into the result only after its last use.
RunnerResult<StoredCoverage> load_stored_coverage(storage::ProfileStore& store,
                                                  const core::agent_run::AgentRunDetail& detail,
                                                  const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                  const DocumentAgentRunnerEnvironment& environment) {
  auto provider = TRY(resource_provider_for_checkpoint(store, detail, checkpoint, environment));
  if (!provider) return invalid_checkpoint();
  storage::AgentRunStore runs(store);
  auto selection = TRY(runs.get_resource_selection(detail.run.contract.task_id));
  if (!selection) return invalid_checkpoint();
  auto ledger = TRY(runs.get_coverage_ledger(detail.run.contract.run_id, *selection, provider->workspace()));
  if (!ledger) return invalid_checkpoint();
  return StoredCoverage{std::move(*provider), std::move(*selection), std::move(*ledger)};
}

// Gates the call on the scheduled phase, then either checks an answer's citations or folds maps or
// finalizations into a copy of the stored ledger. Nothing is written to the store here; the caller
// receives the new ledger together with the hash of the one it replaces.
RunnerResult<std::optional<CoveragePersistence>> apply_coverage_invocation(
    storage::ProfileStore& store, const core::agent_run::AgentRunDetail& detail,
    DocumentAgentRuntimeCheckpoint& checkpoint,
    const core::agent_tools::DocumentAgentToolInvocation& invocation,
    const DocumentAgentRunnerEnvironment& environment,
    std::optional<DocumentAgentResourceError>* read_failure) {
  namespace inv = core::agent_tools::invocation;
  if (!checkpoint.coverage_runtime) return std::optional<CoveragePersistence>();
  if (!checkpoint.coverage_runtime->scheduled) return invalid_checkpoint();
  if (!coverage_invocation_matches_action(invocation, *checkpoint.coverage_runtime->scheduled)) {
    return invalid_tool_state();
  }
  // An answer changes no coverage, so it returns before the provider and ledger are loaded.
  if (const auto* answer = std::get_if<inv::SubmitAnswer>(&invocation)) {
    TRY(validate_coverage_answer_citations(checkpoint, answer->citations));
    return std::optional<CoveragePersistence>();
  }
  auto stored = TRY(load_stored_coverage(store, detail, checkpoint, environment));
  core::coverage::CoverageLedger ledger = stored.ledger;
  // Taken before any submission is applied, so it names the stored ledger that the changes were
  // built on.
  const std::string before = ledger.hash;
  CoverageRuntimeCheckpoint& runtime = *checkpoint.coverage_runtime;
  RunnerResult<void> applied;
  if (const auto* maps = std::get_if<inv::SubmitFragmentMaps>(&invocation)) {
    applied = apply_maps(maps->results, stored.provider, checkpoint.tool_state.scope.instruction, ledger,
                         runtime, read_failure);
  } else if (const auto* finals = std::get_if<inv::FinalizeCoverageUnits>(&invocation)) {
    applied = apply_finalizations(finals->results, ledger, runtime);
  } else {
    return invalid_tool_state();
  }
  if (!applied) return std::unexpected(std::move(applied).error());
  // Set only after every record was accepted, and before the ledger is moved into the result
  // below.
  checkpoint.coverage_ledger_hash = ledger.hash;
  return std::optional<CoveragePersistence>(CoveragePersistence{.selection = stored.selection,
                                                                .workspace = stored.provider.workspace(),
                                                                .expected_ledger_hash = before,
                                                                .ledger = std::move(ledger)});
}

// Citations are resolved against the checkpoint's own fragment digests, so an identifier that was
// never stored there cannot be cited.
RunnerResult<void> validate_coverage_answer_citations(
    const DocumentAgentRuntimeCheckpoint& checkpoint,
    std::span<const core::agent_tools::DocumentAgentAnswerCitation> citations) {
  if (!checkpoint.coverage_runtime) return invalid_checkpoint();
  const auto& digests = checkpoint.coverage_runtime->fragment_digests;
  if (citations.empty()) {
    // With no digests stored, or none relevant, an answer without citations passes; a single
    // relevant digest is enough to refuse it.
    const bool any_relevant = std::ranges::any_of(digests, [](const StoredFragmentDigest& digest) {
      return digest.map.relevance == DocumentQaRelevance::Relevant;
    });
    if (any_relevant) return invalid_tool_state();
    return {};
  }
  for (const auto& citation : citations) {
    const auto* cited = std::get_if<core::agent_tools::CoverageDigestCitation>(&citation);
    if (cited == nullptr) return invalid_tool_state();
    const auto found = std::ranges::find_if(digests, [&](const StoredFragmentDigest& digest) {
      return digest.digest_id == cited->fragment_digest_id;
    });
    // The end test comes first because the later conditions dereference the iterator.
    if (found == digests.end() || found->map.relevance != DocumentQaRelevance::Relevant ||
        found->map.evidence.empty()) {
      return invalid_tool_state();
    }
  }
  return {};
}

}  // namespace orvo::desktop::document_agent_runtime
