/*
 * Tests the function that picks the next step of a coverage run from a ledger, a fragment work
 * list and limits, together with the call estimate and the JSON form of actions. Limits are
 * checked first, then the work list against the ledger. After that a complete ledger leads to the
 * answer, observed units are finalized ahead of unvisited fragments, and the step must fit the
 * remaining calls. The tests set entry states directly and do not rehash, so the expected actions
 * rest on the entries and not on the ledger hash.
 */
#include "core/coverage_scheduler/coverage_scheduler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/core/coverage/coverage_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::coverage_scheduler {
namespace {

using namespace coverage::testing;
using coverage::CoverageEntryKind;
using coverage::CoverageEntryState;
using coverage::CoverageLedger;
using S = CoverageEntryState;

// Four is the largest batch size accepted for both fragments and units, as 5 is refused below. The
// default of 100 calls keeps the budget out of cases that do not test it.
CoverageSchedulerLimits limits(std::uint32_t calls = 100) { return {10240, 4, 4, calls, 1}; }

// The work list of a ledger, in ledger order, each fragment `bytes` wide.
std::vector<CoverageFragmentWork> work_of(const CoverageLedger& l, std::vector<std::uint64_t> bytes = {}) {
  std::vector<CoverageFragmentWork> out;
  for (const auto& e : l.payload.entries) {
    if (e.kind != CoverageEntryKind::Fragment) continue;
    // out.size() is the index of the next fragment, because unit entries were skipped above.
    // Fragments past the end of bytes get 100, so with an empty list four of them fit well under
    // 10240 and the count limit closes the batch.
    const std::uint64_t b = out.size() < bytes.size() ? bytes[out.size()] : 100;
    out.push_back({e.resource_id, e.unit_id, *e.fragment_id, "sha256:" + std::string(64, 'f'), b});
  }
  return out;
}

// A ledger of `units` one-fragment units (plus nothing else).
CoverageWorld units_world(std::size_t units) { return CoverageWorld(std::vector<std::string>(units, "x")); }

void set_state(coverage::CoverageLedgerEntry& e, S state) {
  e.state = state;
  // Clearing first matters when a case covers every entry and then sets some back: the observed
  // fragment must not keep the digest it got as covered.
  e.digest_id.reset();
  e.digest_payload_hash.reset();
  e.failure_code.reset();
  if (state == S::Covered) {
    e.digest_id = (e.kind == CoverageEntryKind::Unit ? unit_digest('a') : fragment_digest('a'));
    e.digest_payload_hash = digest_hash('a');
  } else if (state == S::Failed) {
    e.failure_code = coverage::CoverageFailureCode::ReadFailed;
  }
}

std::string map_of(const std::vector<std::string>& fragment_ids) {
  std::string out = "map";
  for (const auto& id : fragment_ids) out += " " + id;
  return out;
}

// A short form: "map f1 f2", "finalize u1 u2" or the action's kind.
std::string brief(const DomainResult<CoverageScheduleAction>& action) {
  // An error and an action both become a string, so one table can expect either. IDs stay in the
  // order the scheduler returned them, which makes batch order part of the comparison.
  if (!action) return action.error().message();
  if (const auto* batch = std::get_if<MapBatch>(&*action)) {
    std::vector<std::string> ids;
    for (const auto& f : batch->fragments) ids.push_back(f.fragment_id);
    return map_of(ids);
  }
  if (const auto* finalize = std::get_if<FinalizeUnits>(&*action)) {
    std::string out = "finalize";
    for (const auto& u : finalize->units) out += " " + u.unit_id;
    return out;
  }
  return std::string(action_kind_text(*action));
}

TEST(CoverageScheduler, EdgeCases) {
  const CoverageWorld five = units_world(5);
  const CoverageLedger fresh = five.ledger();
  const auto work = work_of(fresh);
  struct Case {
    std::string name;
    std::function<void(CoverageLedger&, std::vector<CoverageFragmentWork>&, CoverageSchedulerLimits&)> edit;
    std::string expected;
  };
  // Entries alternate between a unit and its one fragment, so positions 4 and 5 are the third
  // unit; entries beyond the list stay unvisited. In the case that uses those positions, the
  // in_progress fragment is returned ahead of earlier unvisited ones.
  const auto states = [](std::vector<S> s) {
    return [s](CoverageLedger& l, auto&, auto&) {
      for (std::size_t i = 0; i < s.size(); ++i) set_state(l.payload.entries[i], s[i]);
    };
  };
  const std::string limits_error = ws("Coverage scheduler limits are invalid");
  const std::string projection = ws("Coverage scheduler Fragment work is not the exact Ledger projection");
  const std::vector<Case> cases = {
      {"fresh: the first four fragments", [](auto&, auto&, auto&) {},
       map_of({"f:000:000:000", "f:000:001:000", "f:000:002:000", "f:000:003:000"})},
      {"maxFragmentsPerBatch 0", [](auto&, auto&, auto& lim) { lim.max_fragments_per_batch = 0; },
       limits_error},
      {"maxFragmentsPerBatch 5", [](auto&, auto&, auto& lim) { lim.max_fragments_per_batch = 5; },
       limits_error},
      {"maxUnitsPerFinalize 0", [](auto&, auto&, auto& lim) { lim.max_units_per_finalize = 0; },
       limits_error},
      {"maxUnitsPerFinalize 5", [](auto&, auto&, auto& lim) { lim.max_units_per_finalize = 5; },
       limits_error},
      {"maxWireBytes 0", [](auto&, auto&, auto& lim) { lim.max_wire_bytes = 0; }, limits_error},
      {"version 2, also with a bad work list",
       [](auto&, auto& w, auto& lim) {
         // The empty work list is wrong too, but the limits error wins, so limits are checked
         // before the work.
         lim.version = 2;
         w.clear();
       },
       limits_error},
      {"a repeated triple at the right length", [](auto&, auto& w, auto&) { w[1] = w[0]; }, projection},
      {"one item short", [](auto&, auto& w, auto&) { w.pop_back(); }, projection},
      {"an item of another fragment", [](auto&, auto& w, auto&) { w[4].fragment_id = "f:009:000:000"; },
       ws("Coverage Fragment work is missing")},
      {"zero bytes", [](auto&, auto& w, auto&) { w[2].wire_bytes = 0; },
       ws("Coverage Fragment work exceeds its map budget")},
      {"over the byte budget", [](auto&, auto& w, auto&) { w[2].wire_bytes = 10241; },
       ws("Coverage Fragment work exceeds its map budget")},
      {"blank fragment hash", [](auto&, auto& w, auto&) { w[2].fragment_hash = " \t"; },
       ws("Coverage Fragment work exceeds its map budget")},
      {"complete, one call left",
       [&](auto& l, auto&, auto& lim) {
         // Submitting the answer takes one call. Finalizing and mapping need more than one left,
         // since the last call is held back for the answer; with exactly one they end in
         // work_budget_exhausted.
         for (auto& e : l.payload.entries) set_state(e, S::Covered);
         lim.remaining_model_calls = 1;
       },
       "submit_answer"},
      {"complete, no call left",
       [&](auto& l, auto&, auto& lim) {
         for (auto& e : l.payload.entries) set_state(e, S::Covered);
         lim.remaining_model_calls = 0;
       },
       "work_budget_exhausted"},
      {"complete but a resource failed",
       [&](auto& l, auto&, auto&) {
         for (auto& e : l.payload.entries) set_state(e, S::Covered);
         l.payload.resource_failures.push_back({"r:001", {}, {}});
       },
       "coverage_incomplete"},
      {"five observed units: the first four are finalized",
       [&](auto& l, auto&, auto&) {
         // i steps over the unit entries and i + 1 is the fragment of each. Five units are ready
         // but one finalize action holds four, so u:000:004 has to wait.
         for (std::size_t i = 0; i < 10; i += 2) {
           set_state(l.payload.entries[i], S::Observed);
           set_state(l.payload.entries[i + 1], S::Covered);
         }
       },
       "finalize u:000:000 u:000:001 u:000:002 u:000:003"},
      {"observed units before unvisited fragments",
       states({S::Unvisited, S::Unvisited, S::Observed, S::Covered}), "finalize u:000:001"},
      {"observed unit with one call left",
       [&](auto& l, auto&, auto& lim) {
         set_state(l.payload.entries[0], S::Observed);
         set_state(l.payload.entries[1], S::Covered);
         lim.remaining_model_calls = 1;
       },
       "work_budget_exhausted"},
      {"map batch with one call left", [](auto&, auto&, auto& lim) { lim.remaining_model_calls = 1; },
       "work_budget_exhausted"},
      {"one in_progress fragment forms the batch alone",
       states({S::Unvisited, S::Unvisited, S::Unvisited, S::Unvisited, S::InProgress, S::InProgress}),
       map_of({"f:000:002:000"})},
      {"an observed fragment with nothing else to do",
       [&](auto& l, auto&, auto&) {
         // The unit is in_progress although its only fragment is observed. No fragment is left to
         // map and no unit is ready to finalize, so the scheduler reports an error instead of an
         // action.
         for (auto& e : l.payload.entries) set_state(e, S::Covered);
         set_state(l.payload.entries[0], S::InProgress);
         set_state(l.payload.entries[1], S::Observed);
       },
       ws("Coverage Ledger contains a phase state with no legal next batch")},
      {"only failed entries left",
       [&](auto& l, auto&, auto&) {
         for (auto& e : l.payload.entries) set_state(e, S::Covered);
         set_state(l.payload.entries[0], S::Failed);
         set_state(l.payload.entries[1], S::Failed);
       },
       "coverage_incomplete"},
      {"6000, 5000, 3000 bytes under 10240: only the first",
       [](auto&, auto& w, auto&) {
         // 6000 + 5000 = 11000 passes 10240 and closes the batch. The 3000 item would fit beside
         // 6000, but later work is not pulled forward, so ledger order holds.
         w[0].wire_bytes = 6000;
         w[1].wire_bytes = 5000;
         w[2].wire_bytes = 3000;
       },
       map_of({"f:000:000:000"})},
  };
  for (const Case& c : cases) {
    CoverageLedger l = fresh;
    auto w = work;
    auto lim = limits();
    c.edit(l, w, lim);
    EXPECT_EQ(brief(next_coverage_action(l, w, lim)), c.expected) << c.name;
  }
}

TEST(CoverageScheduler, EmptyLedger) {
  // With no entries the exact projection is an empty work list, so even one item is refused. An
  // empty ledger does not count as complete and gets no answer step.
  const CoverageLedger empty;
  EXPECT_EQ(brief(next_coverage_action(empty, {}, limits())), "coverage_incomplete");
  const std::vector<CoverageFragmentWork> one = {{"r", "u", "f", "h", 1}};
  EXPECT_EQ(brief(next_coverage_action(empty, one, limits())),
            ws("Coverage scheduler Fragment work is not the exact Ledger projection"));
  auto bad = limits();
  bad.max_units_per_finalize = 5;
  EXPECT_EQ(brief(next_coverage_action(empty, {}, bad)), ws("Coverage scheduler limits are invalid"));
}

TEST(CoverageScheduler, Estimate) {
  const CoverageWorld three({std::string(8500, 'a'), std::string(8500, 'b'), std::string(8500, 'c')});
  const CoverageLedger l = three.ledger();
  ASSERT_EQ(work_of(l).size(), 9U);  // three units of three fragments
  const auto estimate = [&](const rw::ResourceManifest& m, std::vector<CoverageFragmentWork> w,
                            CoverageSchedulerLimits lim = limits()) {
    auto e = coverage_call_estimate(m, w, lim);
    if (!e) return e.error().message();
    return fmt::format("{} {} {} {} {}", e->map_calls, e->finalize_calls, e->answer_calls, e->planned_calls,
                       e->worst_case_calls);
  };
  const auto& manifest = three.workspace.manifest;
  // Nine fragments at four per batch make 4 + 4 + 1, or three map calls; three units fit one
  // finalize call, and the answer brings the plan to 5. The worst case equals one call per
  // fragment, one per unit to finalize and four more: 9 + 3 + 4 = 16. Without work 4 remain, and
  // an optional resource has no units to finalize, which gives 9 + 4 = 13.
  EXPECT_EQ(estimate(manifest, work_of(l)), "3 1 1 5 16");
  EXPECT_EQ(estimate(manifest, {}), "0 0 1 1 4");
  rw::ResourceManifest optional_only = manifest;
  optional_only.resources[0].requirement = rw::ResourceRequirement::Optional;
  EXPECT_EQ(estimate(optional_only, work_of(l)), "3 0 1 4 13");
  auto zero = work_of(l);
  zero[4].wire_bytes = 0;
  EXPECT_EQ(estimate(manifest, zero), ws("Coverage Fragment cannot fit one map call"));
  auto bad = limits();
  bad.version = 2;
  EXPECT_EQ(estimate(manifest, {}, bad), ws("Coverage scheduler limits are invalid"));
  // Bytes close packs as the scheduler's batches do.
  EXPECT_EQ(estimate(manifest, work_of(l, {6000, 5000, 3000, 10240, 1, 1, 1, 1, 1})),
            "5 1 1 7 16");  // 6000 | 5000 3000 | 10240 | 1 1 1 1 | 1
}

TEST(CoverageScheduler, ActionJson) {
  const std::vector<CoverageScheduleAction> actions = {
      MapBatch{{{"r:000", "u:000:000", "f:000:000:000", "sha256:x", 12}}},
      FinalizeUnits{{{"r:000", "u:000:000"}}},
      SubmitAnswer{},
      CoverageIncomplete{},
      WorkBudgetExhausted{},
  };
  for (const auto& action : actions) {
    EXPECT_EQ(parse_coverage_action(coverage_action_json(action)).value(), action)
        << coverage_action_json(action);
  }
  EXPECT_EQ(coverage_action_json(actions[1]),
            "{\"kind\":\"finalize_units\",\"units\":[{\"resourceId\":\"r:000\",\"unitId\":\"u:000:000\"}]}");
  struct Case {
    std::string text;
    bool accepted;
  };
  // Unknown top-level keys are ignored, even a units list of the wrong type next to submit_answer.
  // A list the kind needs must be present and not repeated, and a unit object with an unknown key
  // is refused. Short values such as r and h pass, so the parser does not check the form of IDs
  // and hashes.
  const std::vector<Case> cases = {
      {"{\"kind\":\"submit_answer\",\"extra\":1}", true},
      {"{\"kind\":\"submit_answer\",\"units\":[1]}", true},
      {"{\"kind\":\"Submit_answer\"}", false},
      {"{\"units\":[]}", false},
      {"{\"kind\":\"finalize_units\"}", false},
      {"{\"kind\":\"finalize_units\",\"units\":[],\"units\":[]}", false},
      {"{\"kind\":\"finalize_units\",\"units\":[{\"resourceId\":\"r\",\"unitId\":\"u\",\"x\":0}]}", false},
      {"{\"kind\":\"map_batch\",\"fragments\":[{\"resourceId\":\"r\",\"unitId\":\"u\",\"fragmentId\":\"f\","
       "\"fragmentHash\":\"h\",\"wireBytes\":1}]}",
       true},
      {"{\"kind\":\"map_batch\",\"fragments\":[{\"resourceId\":\"r\",\"unitId\":\"u\",\"fragmentId\":\"f\","
       "\"fragmentHash\":\"h\"}]}",
       false},
      {"{\"kind\":\"map_batch\",\"fragments\":[{\"resourceId\":\"r\",\"unitId\":\"u\",\"fragmentId\":\"f\","
       "\"fragmentHash\":\"h\",\"wireBytes\":-1}]}",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_coverage_action(c.text).has_value(), c.accepted) << c.text;
}

}  // namespace
}  // namespace orvo::core::coverage_scheduler
