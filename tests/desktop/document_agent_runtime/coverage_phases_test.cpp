#include "desktop/document_agent_runtime/coverage_phases.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

#include "desktop/document_agent_runtime/coverage_submissions.h"
#include "desktop/document_agent_runtime/finalize.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

namespace at = core::agent_tools;
namespace sch = core::coverage_scheduler;

at::DocumentQaFragmentMap map_of(std::string resource, std::string unit, std::string fragment, bool relevant,
                                 std::vector<at::DocumentQaEvidenceRange> evidence = {}) {
  at::DocumentQaFragmentMap map;
  map.resource_id = std::move(resource);
  map.unit_id = std::move(unit);
  map.fragment_id = std::move(fragment);
  map.expected_fragment_hash = "sha256:" + std::string(64, 'b');
  map.relevance = relevant ? at::DocumentQaRelevance::Relevant : at::DocumentQaRelevance::NoMatch;
  map.evidence = std::move(evidence);
  if (relevant) map.claims = {"claim"};
  return map;
}

StoredFragmentDigest stored(const at::DocumentQaFragmentMap& map) {
  const auto digest = fragment_map_digest(map).value();
  return {.digest_id = digest.digest_id, .payload_hash = digest.payload_hash, .map = map};
}

StoredUnitDigest stored_unit(std::string resource, std::string unit, bool relevant) {
  at::DocumentQaUnitFinalize finalize;
  finalize.resource_id = std::move(resource);
  finalize.unit_id = std::move(unit);
  finalize.status = relevant ? at::DocumentQaUnitStatus::Relevant : at::DocumentQaUnitStatus::NoMatch;
  finalize.summary = "summary of " + finalize.unit_id;
  const auto digest = unit_finalize_digest(finalize).value();
  return {.digest_id = digest.digest_id, .payload_hash = digest.payload_hash, .finalize = finalize};
}

TEST(CoveragePhaseTest, FixedTextsHaveTheirByteLengths) {
  EXPECT_EQ(kCoveragePhasePrefix.size(), 85U);
  EXPECT_EQ(kMapPhaseInstruction.size(), 266U);
  EXPECT_EQ(kFinalizePhaseInstruction.size(), 134U);
  EXPECT_EQ(kAnswerPhaseInstruction.size(), 327U);
  const auto text = coverage_phase_text(nlohmann::json{{"b", 1}, {"a", "é"}}).value();
  EXPECT_EQ(text, std::string(kCoveragePhasePrefix) + "\n" + R"({"a":"é","b":1})");
}

TEST(CoveragePhaseTest, DigestIdentifiersDependOnlyOnTheRecord) {
  const auto map = map_of("r", "u", "f", true, {{0, 3}});
  const auto first = fragment_map_digest(map).value();
  EXPECT_EQ(first.digest_id, fragment_map_digest(map_of("r", "u", "f", true, {{0, 3}})).value().digest_id);
  EXPECT_NE(first.digest_id, fragment_map_digest(map_of("r", "u", "f", true, {{0, 4}})).value().digest_id);
  EXPECT_EQ(first.digest_id.size(), 67U);
  EXPECT_EQ(first.digest_id.substr(0, 3), "fd_");
  EXPECT_EQ(first.digest_id.substr(3), first.payload_hash.substr(7));
  EXPECT_EQ(stored_unit("r", "u", true).digest_id.substr(0, 3), "ud_");
  EXPECT_EQ(coverage_digest_id("fd_", "sha256:abc").value(), "fd_abc");
  EXPECT_FALSE(coverage_digest_id("fd_", "sha25:abc"));
  EXPECT_FALSE(coverage_digest_id("fd_", "abc"));
}

TEST(CoveragePhaseTest, AnswerCatalogueFollowsStoredOrderAndPointsAtTheFirstMatchingUnit) {
  CoverageRuntimeCheckpoint runtime;
  const auto b = stored(map_of("r1", "B", "fb", true, {{0, 1}}));
  const auto a = stored(map_of("r1", "A", "fa", true, {{0, 1}}));
  const auto quiet = stored(map_of("r1", "A", "fq", false));
  runtime.fragment_digests = {b, quiet, a};
  runtime.unit_digests = {stored_unit("r1", "A", true), stored_unit("r1", "B", true)};
  core::resource_workspace::ResourceManifest manifest;
  manifest.resources.resize(2);
  manifest.resources[0].resource_id = "opt";
  manifest.resources[0].requirement = core::resource_workspace::ResourceRequirement::Optional;
  manifest.resources[1].resource_id = "r1";
  manifest.resources[1].requirement = core::resource_workspace::ResourceRequirement::Required;
  core::coverage::CoverageLedger ledger;
  const auto phase = coverage_answer_phase(runtime, manifest, ledger).value();
  EXPECT_EQ(phase["evidenceCatalog"], (nlohmann::json{{1, b.digest_id}, {0, a.digest_id}}));
  EXPECT_EQ(phase["requiredResourceId"], "r1");
  EXPECT_EQ(phase["unitDigests"][0], (nlohmann::json{"A", "relevant", "summary of A"}));
  const auto text = coverage_phase_text(phase).value();
  const std::vector<std::string> keys = {"coverage",           "evidenceCatalog", "instruction", "phase",
                                         "requiredResourceId", "requiredTool",    "unitDigests"};
  std::size_t at = 0;
  for (const auto& key : keys) {
    const auto found = text.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }

  // A relevant digest whose unit was never finalized; a manifest without a required resource.
  runtime.unit_digests.pop_back();
  EXPECT_FALSE(coverage_answer_phase(runtime, manifest, ledger));
  manifest.resources.pop_back();
  runtime.fragment_digests.clear();
  EXPECT_FALSE(coverage_answer_phase(runtime, manifest, ledger));
}

TEST(CoveragePhaseTest, FinalizeListsAUnitsDigestsInStoredOrder) {
  CoverageRuntimeCheckpoint runtime;
  const auto second = stored(map_of("r", "u", "f2", false));
  const auto first = stored(map_of("r", "u", "f1", true, {{0, 1}}));
  runtime.fragment_digests = {second, stored(map_of("r", "v", "f1", false)), first};
  const std::vector<sch::CoverageUnitWork> units = {{"r", "u"}};
  const auto phase = coverage_finalize_phase(runtime, units).value();
  const auto& digests = phase["units"][0]["fragmentDigests"];
  ASSERT_EQ(digests.size(), 2U);
  EXPECT_EQ(digests[0]["digestId"], second.digest_id);
  EXPECT_EQ(digests[1]["digestId"], first.digest_id);
  EXPECT_FALSE(digests[0].contains("evidence"));
  const std::vector<sch::CoverageUnitWork> missing = {{"r", "w"}};
  EXPECT_FALSE(coverage_finalize_phase(runtime, missing));
}

TEST(CoveragePhaseTest, InvocationsAnswerOnlyTheirScheduledAction) {
  const std::string hash = "sha256:" + std::string(64, 'b');
  const sch::MapBatch batch{{{"r", "u", "f1", hash, 10}, {"r", "u", "f2", hash, 10}}};
  const ScheduledCoveragePhase map_phase{.model_call_sequence = 1, .action = batch};
  const ScheduledCoveragePhase finalize_phase{.model_call_sequence = 1,
                                              .action = sch::FinalizeUnits{{{"r", "u"}}}};
  const ScheduledCoveragePhase answer_phase{.model_call_sequence = 1, .action = sch::SubmitAnswer{}};
  const at::invocation::SubmitFragmentMaps in_order{
      {map_of("r", "u", "f1", false), map_of("r", "u", "f2", false)}};
  const at::invocation::SubmitFragmentMaps swapped{
      {map_of("r", "u", "f2", false), map_of("r", "u", "f1", false)}};
  const at::invocation::SubmitFragmentMaps short_list{{map_of("r", "u", "f1", false)}};
  at::invocation::SubmitFragmentMaps other_hash = in_order;
  other_hash.results[1].expected_fragment_hash = "sha256:" + std::string(64, 'c');
  at::DocumentQaUnitFinalize unit;
  unit.resource_id = "r";
  unit.unit_id = "u";
  const at::invocation::FinalizeCoverageUnits finalize{{unit}};
  const at::invocation::SubmitAnswer answer{};
  struct Case {
    at::DocumentAgentToolInvocation invocation;
    const ScheduledCoveragePhase* phase;
    bool answers;
  };
  const std::vector<Case> cases = {
      {in_order, &map_phase, true},     {swapped, &map_phase, false},
      {short_list, &map_phase, false},  {other_hash, &map_phase, false},
      {finalize, &map_phase, false},    {finalize, &finalize_phase, true},
      {answer, &finalize_phase, false}, {answer, &answer_phase, true},
      {in_order, &answer_phase, false}, {at::invocation::UpdatePlan{}, &answer_phase, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(coverage_invocation_matches_action(cases[i].invocation, *cases[i].phase), cases[i].answers)
        << i;
  }
}

TEST(CoveragePhaseTest, CoverageAnswerCitationsNameRelevantDigestsWithEvidence) {
  DocumentAgentRuntimeCheckpoint checkpoint;
  EXPECT_FALSE(validate_coverage_answer_citations(checkpoint, {}));
  checkpoint.coverage_runtime.emplace();
  const auto relevant = stored(map_of("r", "u", "f1", true, {{0, 2}}));
  const auto quiet = stored(map_of("r", "u", "f2", false));
  const auto bare = stored(map_of("r", "u", "f3", true));
  checkpoint.coverage_runtime->fragment_digests = {quiet};
  EXPECT_TRUE(validate_coverage_answer_citations(checkpoint, {}));
  checkpoint.coverage_runtime->fragment_digests = {relevant, quiet, bare};
  using Citations = std::vector<at::DocumentAgentAnswerCitation>;
  struct Case {
    Citations citations;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{at::CoverageDigestCitation{relevant.digest_id}}, true},
      {{at::CoverageDigestCitation{relevant.digest_id}, at::CoverageDigestCitation{quiet.digest_id}}, false},
      {{at::CoverageDigestCitation{bare.digest_id}}, false},
      {{at::CoverageDigestCitation{"fd_unknown"}}, false},
      {{core::task::DocumentAgentAnswerCitation{}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(validate_coverage_answer_citations(checkpoint, cases[i].citations).has_value(),
              cases[i].accepted)
        << i;
  }
}

TEST(CoveragePhaseTest, AnswerCitationsResolveByTheRunsKind) {
  using Citations = std::vector<at::DocumentAgentAnswerCitation>;
  core::task::DocumentAgentAnswerCitation exact;
  exact.resource_id = "r";
  exact.unit_id = "u";
  exact.fragment_id = "f1";
  exact.expected_fragment_hash = "sha256:" + std::string(64, 'b');
  exact.byte_start = 0;
  exact.byte_end = 2;
  const auto two_ranges = stored(map_of("r", "u", "f1", true, {{0, 2}, {5, 9}}));
  const auto other = stored(map_of("r", "u", "f2", true, {{1, 3}}));
  const auto quiet = stored(map_of("r", "u", "f3", false));
  DocumentAgentRuntimeCheckpoint plain;
  DocumentAgentRuntimeCheckpoint coverage;
  coverage.coverage_runtime.emplace();
  coverage.coverage_runtime->fragment_digests = {two_ranges, other, quiet};
  const auto digest = [](const StoredFragmentDigest& d) { return at::CoverageDigestCitation{d.digest_id}; };
  struct Case {
    std::string label;
    const DocumentAgentRuntimeCheckpoint* checkpoint;
    Citations citations;
    std::vector<std::array<std::uint64_t, 2>> ranges;  // of the resolved citations, or
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"exact without coverage: copied", &plain, {exact}, {{0, 2}}},
      {"none without coverage", &plain, {}, {}},
      {"a digest without coverage", &plain, {digest(two_ranges)}, {}, true},
      {"one range per evidence range, in citation order",
       &coverage,
       {digest(other), digest(two_ranges)},
       {{1, 3}, {0, 2}, {5, 9}}},
      {"exact with coverage", &coverage, {exact}, {}, true},
      {"a no_match digest", &coverage, {digest(quiet)}, {}, true},
      {"an unknown digest", &coverage, {at::CoverageDigestCitation{"fd_" + std::string(64, 'e')}}, {}, true},
      {"none while a digest is relevant", &coverage, {}, {}, true},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_answer_citations(*c.checkpoint, c.citations);
    ASSERT_EQ(!resolved.has_value(), c.refused) << c.label;
    if (!resolved) {
      EXPECT_EQ(runner_error_name(resolved.error()), "InvalidToolState") << c.label;
      continue;
    }
    std::vector<std::array<std::uint64_t, 2>> ranges;
    for (const auto& citation : *resolved) ranges.push_back({citation.byte_start, citation.byte_end});
    EXPECT_EQ(ranges, c.ranges) << c.label;
  }
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
