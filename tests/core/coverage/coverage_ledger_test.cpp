/*
 * Tests the ledger that records how far each unit and fragment of a coverage-first workspace has
 * been read. A ledger is projected from the manifest, advanced by start, observe and cover calls
 * on fragments and then by cover_unit, and can be rebuilt from a payload and hash checked against
 * the same workspace and selection. Tests either make these calls in order or overwrite entries
 * through set_state, which sets up a state without walking to it. The hash is computed from the
 * payload, so a test that edits a payload and wants another rule to fail must rehash first.
 */
#include "core/coverage/coverage_ledger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

#include "core/json/canonical_json.h"
#include "core/result.h"
#include "tests/core/coverage/coverage_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::coverage {
namespace {

using namespace testing;
using S = CoverageEntryState;
using K = CoverageEntryKind;

// IDs are positional and nest: f:000:000:001 is the second fragment of the first unit of r:000.
// kF1 and kF2 both belong to kU1; the single fragment of kU2 is spelled out where a test needs it.
constexpr std::string_view kR = "r:000";
constexpr std::string_view kU1 = "u:000:000";
constexpr std::string_view kU2 = "u:000:001";
constexpr std::string_view kF1 = "f:000:000:000";
constexpr std::string_view kF2 = "f:000:000:001";

// Keeps ledger order, so for two_units the positions are kU1, kF1, kF2, kU2 and the fragment of
// kU2. Expected lists and direct indexes into entries rely on this order.
std::vector<S> states(const CoverageLedger& l) {
  std::vector<S> out;
  for (const auto& e : l.payload.entries) out.push_back(e.state);
  return out;
}

// Each unit entry stands directly before its own fragments. A unit has no fragment ID, so value_or
// falls back to the unit ID and one list of pairs can show both kinds.
TEST(CoverageLedger, ProjectionInManifestOrder) {
  const CoverageWorld w = two_units();
  const CoverageLedger l = w.ledger();
  std::vector<std::pair<K, std::string>> ids;
  for (const auto& e : l.payload.entries) ids.emplace_back(e.kind, e.fragment_id.value_or(e.unit_id));
  EXPECT_EQ(ids, (std::vector<std::pair<K, std::string>>{{K::Unit, "u:000:000"},
                                                         {K::Fragment, "f:000:000:000"},
                                                         {K::Fragment, "f:000:000:001"},
                                                         {K::Unit, "u:000:001"},
                                                         {K::Fragment, "f:000:001:000"}}));
  EXPECT_EQ(l.payload.ledger_version, 2U);
  EXPECT_EQ(l.payload.manifest_hash, w.workspace.manifest.manifest_hash);
  EXPECT_EQ(l.hash, coverage_ledger_hash(l.payload).value());
  EXPECT_FALSE(l.is_complete());
  EXPECT_EQ(l.counts(), (CoverageCounts{2, 0, 3, 0, 0, 0, 0}));
}

// A failed required reference is recorded as a resource failure, while a failed optional one is
// not, and a ready optional source adds no entries. The target takes r:000, so the first
// reference, f, is r:001.
TEST(CoverageLedger, RequiredFailedAndOptionalReferences) {
  const CoverageWorld w(
      {"x"},
      {source_of("f", {}, source::SourceParseStatus::Failed),
       source_of("g", {}, source::SourceParseStatus::Failed), source_of("s", {"chunk"})},
      {source_ref("f", rw::ResourceRequirement::Required), source_ref("g"), source_ref("s")});
  CoverageLedger l = w.ledger();
  ASSERT_EQ(l.payload.resource_failures.size(), 1U);
  EXPECT_EQ(l.payload.resource_failures[0].resource_id, "r:001");
  EXPECT_EQ(l.payload.entries.size(), 2U);  // only the target's unit and fragment
  ASSERT_OK(l.start_fragment(kR, kU1, kF1));
  ASSERT_OK(l.observe_fragment(kR, kU1, kF1));
  ASSERT_OK(l.cover_fragment(kR, kU1, kF1, fragment_digest('1'), digest_hash('1')));
  ASSERT_OK(l.cover_unit(kR, kU1, unit_digest('2'), digest_hash('2')));
  EXPECT_FALSE(l.is_complete());  // every entry covered, but a resource failed
  EXPECT_EQ(l.counts().resource_failures, 1U);
}

TEST(CoverageLedger, BuildFailures) {
  const CoverageWorld w = two_units();
  rw::ResourceSelection search = w.selection;
  // Both the policy and the schema are wrong here, and the policy message is expected, which fixes
  // the order of the two checks.
  search.retrieval_policy = rw::ResourceRetrievalPolicy::SearchFirst;
  search.coverage_schema.reset();
  EXPECT_EQ(error_of(CoverageLedger::new_v2(w.workspace, search, "q")),
            ws("Coverage Ledger requires the CoverageFirst policy"));
  rw::ResourceSelection schemaless = w.selection;
  schemaless.coverage_schema.reset();
  EXPECT_EQ(error_of(CoverageLedger::new_v2(w.workspace, schemaless, "q")),
            ws("Coverage Schema is required"));
  rw::ResourceWorkspace no_units = w.workspace;
  no_units.items[0].units.clear();
  EXPECT_EQ(error_of(CoverageLedger::new_v2(no_units, w.selection, "q")),
            ws("a ready required Resource must contain at least one Unit"));
  rw::ResourceWorkspace no_fragments = w.workspace;
  no_fragments.items[0].units[1].fragments.clear();
  EXPECT_EQ(error_of(CoverageLedger::new_v2(no_fragments, w.selection, "q")),
            ws("a ready Coverage Unit must contain at least one Fragment"));
  EXPECT_EQ(error_of(CoverageLedger::new_v2(w.workspace, w.selection, " \r\n\u3000")),
            ws("Coverage question is invalid"));
  EXPECT_EQ(error_of(CoverageLedger::new_with_identity(w.workspace, w.selection, 3, std::nullopt)),
            ws("Coverage Ledger version is unsupported"));
}

// Shows when a unit moves without being named. Starting its first fragment takes it from unvisited
// to in_progress, and covering its last one takes it to observed. The step to covered needs its
// own cover_unit call with a unit digest.
TEST(CoverageLedger, TwoFragmentWalkThrough) {
  const CoverageWorld w = two_units();
  CoverageLedger l = w.ledger();
  ASSERT_OK(l.start_fragment(kR, kU1, kF1));
  EXPECT_EQ(states(l),
            (std::vector<S>{S::InProgress, S::InProgress, S::Unvisited, S::Unvisited, S::Unvisited}));
  ASSERT_OK(l.start_fragment(kR, kU1, kF2));
  ASSERT_OK(l.observe_fragment(kR, kU1, kF1));
  ASSERT_OK(l.cover_fragment(kR, kU1, kF1, fragment_digest('a'), digest_hash('a')));
  EXPECT_EQ(states(l),
            (std::vector<S>{S::InProgress, S::Covered, S::InProgress, S::Unvisited, S::Unvisited}));
  ASSERT_OK(l.observe_fragment(kR, kU1, kF2));
  ASSERT_OK(l.cover_fragment(kR, kU1, kF2, fragment_digest('b'), digest_hash('b')));
  EXPECT_EQ(states(l), (std::vector<S>{S::Observed, S::Covered, S::Covered, S::Unvisited, S::Unvisited}));
  ASSERT_OK(l.cover_unit(kR, kU1, unit_digest('c'), digest_hash('c')));
  EXPECT_EQ(states(l), (std::vector<S>{S::Covered, S::Covered, S::Covered, S::Unvisited, S::Unvisited}));
  ASSERT_OK(l.validate(w.workspace, w.selection));
  EXPECT_EQ(l.hash, coverage_ledger_hash(l.payload).value());
  EXPECT_EQ(l.counts(), (CoverageCounts{2, 1, 3, 2, 0, 0, 0}));
}

// Sets an entry's state with the metadata its shape needs.
void set_state(CoverageLedgerEntry& e, S state) {
  e.state = state;
  // Old metadata is cleared first, because a code or digest left from an earlier state would break
  // the entry's shape. The digest ID and payload hash then get the same seed character, as a
  // covered entry is valid only when their digits agree.
  e.failure_code.reset();
  e.digest_id.reset();
  e.digest_payload_hash.reset();
  if (state == S::Covered) {
    e.digest_id = e.kind == K::Unit ? unit_digest('e') : fragment_digest('e');
    e.digest_payload_hash = digest_hash('e');
  } else if (state == S::Failed) {
    e.failure_code = CoverageFailureCode::ReadFailed;
  } else if (state == S::Skipped) {
    e.failure_code = CoverageFailureCode::UserSkipped;
  }
}

// Starts transitions from states written directly into the ledger, including combinations that
// validation would refuse, such as a covered unit over an unvisited fragment. This shows that each
// call checks its own preconditions.
TEST(CoverageLedger, TransitionTable) {
  const CoverageWorld w = two_units();
  const CoverageLedger fresh = w.ledger();
  const std::vector<S> all = {S::Unvisited, S::InProgress, S::Observed, S::Covered, S::Failed, S::Skipped};
  using Op = std::function<DomainResult<void>(CoverageLedger&)>;
  struct Transition {
    std::string name;
    Op op;
  };
  const std::vector<Transition> transitions = {
      {"start", [](CoverageLedger& l) { return l.start_fragment(kR, kU1, kF1); }},
      {"observe", [](CoverageLedger& l) { return l.observe_fragment(kR, kU1, kF1); }},
      {"cover",
       [](CoverageLedger& l) {
         return l.cover_fragment(kR, kU1, kF1, fragment_digest('d'), digest_hash('d'));
       }},
      {"cover_unit",
       [](CoverageLedger& l) { return l.cover_unit(kR, kU1, unit_digest('d'), digest_hash('d')); }},
  };
  // Expected (fragment f1 state, unit state) after each transition from each
  // (unit state, f1 state), with f2 covered; or the message.
  struct Row {
    S unit;
    S fragment;
    std::string transition;
    std::string expected;  // "ok:<unit>/<fragment>" or the message
  };
  // cover_unit depends on the unit's own state as well as its fragments: with both fragments
  // covered it still fails from in_progress and from covered, with the same message, and succeeds
  // from observed. Covering kF1 is refused under an unvisited unit, because kF2 is already covered
  // and the unit would have to jump straight to observed.
  const std::vector<Row> rows = {
      {S::Unvisited, S::Unvisited, "start", "ok:in_progress/in_progress"},
      {S::InProgress, S::Unvisited, "start", "ok:in_progress/in_progress"},
      {S::Observed, S::Unvisited, "start", ws("Fragment cannot start after its Unit reached this state")},
      {S::Covered, S::Unvisited, "start", ws("Fragment cannot start after its Unit reached this state")},
      {S::Failed, S::Unvisited, "start", ws("Fragment cannot start after its Unit reached this state")},
      {S::Skipped, S::Unvisited, "start", ws("Fragment cannot start after its Unit reached this state")},
      {S::InProgress, S::InProgress, "observe", "ok:in_progress/observed"},
      {S::InProgress, S::Observed, "cover", "ok:observed/covered"},
      {S::Unvisited, S::Observed, "cover", ws("fully observed Fragments require an in_progress Unit")},
      {S::Observed, S::Covered, "cover_unit", "ok:covered/covered"},
      {S::InProgress, S::Covered, "cover_unit", ws("Unit Digest requires every Fragment to be covered")},
      {S::Covered, S::Covered, "cover_unit", ws("Unit Digest requires every Fragment to be covered")},
      {S::Observed, S::Observed, "cover_unit", ws("Unit Digest requires every Fragment to be covered")},
  };
  // kF2 is covered in each run, so kF1 alone decides whether all the unit's fragments are covered.
  // For example, cover from in_progress and observed completes the set and returns
  // ok:observed/covered.
  const auto run = [&](S unit, S fragment, const Transition& t) {
    CoverageLedger l = fresh;
    set_state(l.payload.entries[0], unit);
    set_state(l.payload.entries[1], fragment);
    set_state(l.payload.entries[2], S::Covered);
    MUST(l.rehash());
    // Copied after the rehash, so a difference on failure can come only from the transition
    // itself.
    const CoverageLedger before = l;
    auto result = t.op(l);
    if (!result) {
      EXPECT_EQ(l, before) << t.name << ": a failed transition changed the ledger";
      return result.error().message();
    }
    // The transition must have refreshed the hash itself, as nothing here rehashes after the call.
    EXPECT_EQ(l.hash, coverage_ledger_hash(l.payload).value());
    return "ok:" + std::string(entry_state_text(l.payload.entries[0].state)) + "/" +
           std::string(entry_state_text(l.payload.entries[1].state));
  };
  for (const Row& row : rows) {
    const auto& t = *std::find_if(transitions.begin(), transitions.end(),
                                  [&](const auto& x) { return x.name == row.transition; });
    EXPECT_EQ(run(row.unit, row.fragment, t), row.expected)
        << row.transition << " from unit " << entry_state_text(row.unit) << ", fragment "
        << entry_state_text(row.fragment);
  }
  // Every fragment state against the three fragment transitions, under an in_progress unit.
  const std::map<std::string, std::pair<S, std::string>> only = {
      {"start", {S::Unvisited, ws("only an unvisited Fragment can enter in_progress")}},
      {"observe", {S::InProgress, ws("only an in_progress Fragment can become observed")}},
      {"cover", {S::Observed, ws("only an observed Fragment can become covered")}},
  };
  // Runs all six fragment states against three calls, 18 runs in total, with one accepted state
  // per call. Only the ok: prefix is compared on success, because the unit ends as in_progress
  // after start and observe but as observed after cover.
  for (const auto& [name, rule] : only) {
    const auto& t =
        *std::find_if(transitions.begin(), transitions.end(), [&](const auto& x) { return x.name == name; });
    for (S s : all) {
      const std::string got = run(S::InProgress, s, t);
      if (s == rule.first) {
        EXPECT_EQ(got.substr(0, 3), "ok:") << name << " from " << entry_state_text(s) << ": " << got;
      } else {
        EXPECT_EQ(got, rule.second) << name << " from " << entry_state_text(s);
      }
    }
  }
  // Lookups and digests.
  CoverageLedger l = fresh;
  EXPECT_EQ(error_of(l.start_fragment(kR, kU1, "f:000:009:000")), ws("Coverage Fragment was not found"));
  EXPECT_EQ(error_of(l.cover_unit(kR, "u:000:009", unit_digest('a'), digest_hash('a'))),
            ws("Coverage Unit was not found"));
  // Brings the fragment of kU2 to observed, the one state from which cover_fragment is accepted,
  // so that the digest is the only thing that can fail below.
  ASSERT_OK(l.start_fragment(kR, kU2, "f:000:001:000"));
  ASSERT_OK(l.observe_fragment(kR, kU2, "f:000:001:000"));
  const CoverageLedger observed = l;
  // The pairs cover upper-case hex digits, 63 digits instead of 64, a hash without its sha256:
  // prefix, a unit prefix on a fragment digest, and an ID and hash that are both well formed but
  // carry different digits.
  for (const auto& [id, hash] : std::vector<std::pair<std::string, std::string>>{
           {"fd_" + std::string(64, 'A'), "sha256:" + std::string(64, 'A')},
           {"fd_" + std::string(63, 'a'), "sha256:" + std::string(63, 'a')},
           {fragment_digest('a'), std::string(64, 'a')},
           {unit_digest('a'), digest_hash('a')},
           {fragment_digest('a'), digest_hash('b')}}) {
    EXPECT_EQ(error_of(l.cover_fragment(kR, kU2, "f:000:001:000", id, hash)),
              ws("Fragment Digest identity is invalid"))
        << id;
    EXPECT_EQ(l, observed);
  }
  ASSERT_OK(l.cover_fragment(kR, kU2, "f:000:001:000", fragment_digest('a'), digest_hash('a')));
  EXPECT_EQ(error_of(l.cover_unit(kR, kU2, fragment_digest('a'), digest_hash('a'))),
            ws("Unit Digest identity is invalid"));
}

// Where several rules are broken, the expected message also fixes which check speaks first. An
// entry's identity is compared before its shape, and an earlier entry is checked in full before a
// later one.
TEST(CoverageLedger, ValidationRejectsEachBrokenRule) {
  const CoverageWorld w = two_units();
  const CoverageLedger fresh = w.ledger();
  struct Case {
    std::string name;
    std::function<void(CoverageLedger&)> edit;
    // When true, the hash is recomputed after the edit, so a stale hash cannot be the cause of a
    // failure. It is false where the hash itself is the subject, and for the untouched ledger.
    bool rehash;
    std::string expected;
  };
  const auto entry = [](std::size_t i, std::function<void(CoverageLedgerEntry&)> f) {
    return [i, f](CoverageLedger& l) { f(l.payload.entries[i]); };
  };
  // Static storage lets the case lambdas use states_of without capturing it, including those with
  // an empty capture list. Entries past the end of the list stay unvisited:
  // states_of({S::InProgress}) gives an in_progress unit whose fragments are all unvisited.
  static const auto states_of = [](std::vector<S> s) {
    return [s](CoverageLedger& l) {
      for (std::size_t i = 0; i < s.size(); ++i) set_state(l.payload.entries[i], s[i]);
    };
  };
  // The later cases hold entries that are valid one by one and break the rule between a unit and
  // its fragments. An in_progress unit is refused when its fragments are all unvisited, all
  // covered or include a failed one, whereas a failed unit may keep one covered and one failed
  // fragment.
  const std::vector<Case> cases = {
      {"fresh", [](auto&) {}, false, "ok"},
      {"hash changed in one digit", [](auto& l) { l.hash.back() = l.hash.back() == '0' ? '1' : '0'; }, false,
       ws("Coverage Ledger identity is invalid")},
      {"hash under the other version's tag",
       [](auto& l) {
         // Computes the hash for the same fields labelled version 1 and puts it on a payload that
         // stays version 2. Both lose the question hash, so apart from the version number the two
         // payloads are equal.
         CoverageLedgerPayload other = l.payload;
         other.ledger_version = 1;
         other.question_hash.reset();
         l.hash = coverage_ledger_hash(other).value();
         l.payload.question_hash.reset();
       },
       false, ws("Coverage Ledger identity is invalid")},
      {"version 1 with a question hash", [](auto& l) { l.payload.ledger_version = 1; }, true,
       ws("Coverage Ledger identity is invalid")},
      {"version 1 without a question hash",
       [](auto& l) {
         // Version 1 carries no question hash, so both fields must change together; changing the
         // version alone is refused in the case before.
         l.payload.ledger_version = 1;
         l.payload.question_hash.reset();
       },
       true, "ok"},
      {"another manifest", [](auto& l) { l.payload.manifest_hash = digest_hash('9'); }, true,
       ws("Coverage Ledger identity is invalid")},
      {"another schema", [](auto& l) { l.payload.schema.id = rw::CoverageSchemaId::TeamWeeklyV1; }, true,
       ws("Coverage Ledger identity is invalid")},
      {"entries reordered", [](auto& l) { std::swap(l.payload.entries[1], l.payload.entries[2]); }, true,
       ws("Coverage Ledger entry order or identity is invalid")},
      {"an extra entry at the end", [](auto& l) { l.payload.entries.push_back(l.payload.entries.back()); },
       true, ws("Coverage Ledger collection is not the exact Manifest projection")},
      {"an invented resource failure",
       [](auto& l) {
         l.payload.resource_failures.push_back({"r:000", {}, {}});
       },
       true, ws("Coverage Ledger collection is not the exact Manifest projection")},
      {"fragment entry without an ID", entry(1, [](auto& e) { e.fragment_id.reset(); }), true,
       ws("Coverage Ledger entry order or identity is invalid")},
      {"covered digest differs in one digit",
       [](auto& l) {
         states_of({S::Observed, S::Covered, S::Covered})(l);
         // set_state ends both digests in e, so this ID stays well formed but no longer agrees
         // with the payload hash.
         l.payload.entries[1].digest_id->back() = 'f';
       },
       true, ws("covered entry requires a valid Digest and no failure")},
      {"covered with a failure code",
       [&](auto& l) {
         states_of({S::Observed, S::Covered, S::Covered})(l);
         l.payload.entries[2].failure_code = CoverageFailureCode::ReadFailed;
       },
       true, ws("covered entry requires a valid Digest and no failure")},
      {"failed with user_skipped",
       [&](auto& l) {
         states_of({S::Failed, S::Failed, S::Covered})(l);
         l.payload.entries[1].failure_code = CoverageFailureCode::UserSkipped;
       },
       true, ws("failed entry shape is invalid")},
      {"skipped with read_failed",
       [&](auto& l) {
         states_of({S::Skipped, S::Skipped, S::Covered})(l);
         l.payload.entries[1].failure_code = CoverageFailureCode::ReadFailed;
       },
       true, ws("skipped entry shape is invalid")},
      {"in_progress with a digest",
       [&](auto& l) {
         states_of({S::InProgress, S::InProgress})(l);
         l.payload.entries[1].digest_id = fragment_digest('a');
       },
       true, ws("non-terminal Coverage entry contains terminal metadata")},
      {"shape of entry 2 before identity of entry 4",
       [&](auto& l) {
         // entries[1] is unvisited but gets a failure code, and entries[3] names an unknown unit.
         // The expected message belongs to the earlier entry, so identities are not all compared
         // up front.
         l.payload.entries[1].failure_code = CoverageFailureCode::ContextLimit;
         l.payload.entries[3].unit_id = "u:000:009";
       },
       true, ws("non-terminal Coverage entry contains terminal metadata")},
      {"unvisited unit with a visited fragment", states_of({S::Unvisited, S::InProgress}), true,
       ws("unvisited Unit has a visited Fragment")},
      {"in_progress unit with all fragments covered", states_of({S::InProgress, S::Covered, S::Covered}),
       true, ws("in_progress Unit has an invalid terminal Fragment state")},
      {"in_progress unit with all fragments unvisited", states_of({S::InProgress}), true,
       ws("in_progress Unit has an invalid terminal Fragment state")},
      {"in_progress unit with a failed fragment", states_of({S::InProgress, S::InProgress, S::Failed}), true,
       ws("in_progress Unit has an invalid terminal Fragment state")},
      {"observed unit with an in_progress fragment", states_of({S::Observed, S::Covered, S::InProgress}),
       true, ws("observed or covered Unit has an uncovered Fragment")},
      {"failed unit with an unvisited fragment", states_of({S::Failed, S::Failed}), true,
       ws("failed Unit has a non-terminal uncovered Fragment")},
      {"failed unit with covered and failed fragments", states_of({S::Failed, S::Covered, S::Failed}), true,
       "ok"},
      {"skipped unit with an observed fragment", states_of({S::Skipped, S::Skipped, S::Observed}), true,
       ws("skipped Unit has a non-terminal uncovered Fragment")},
  };
  for (const Case& c : cases) {
    CoverageLedger l = fresh;
    c.edit(l);
    if (c.rehash) MUST(l.rehash());
    EXPECT_EQ(error_of(CoverageLedger::from_payload(w.workspace, w.selection, l.payload, l.hash)), c.expected)
        << c.name;
  }
  // A unit without children (a unit entry right before the next unit).
  std::vector<CoverageLedgerEntry> entries = fresh.payload.entries;
  // Removes both fragments of the first unit, which leaves a unit entry followed directly by the
  // next unit. The parent check is called directly because the shortened list is no longer the
  // projection that from_payload demands.
  entries.erase(entries.begin() + 1, entries.begin() + 3);
  EXPECT_EQ(error_of(CoverageLedger::validate_parent_states(entries)),
            ws("each Coverage Unit must own at least one ordered Fragment"));
  CoverageLedgerEntry unit_with_fragment_id = fresh.payload.entries[0];
  unit_with_fragment_id.fragment_id = "f";
  EXPECT_EQ(error_of(validate_entry_shape(unit_with_fragment_id)),
            ws("Coverage Unit entry must have a null Fragment ID"));
  // Tested on its own because from_payload answers a missing fragment ID with the entry identity
  // message, as the case above expects.
  CoverageLedgerEntry fragment_without_id = fresh.payload.entries[1];
  fragment_without_id.fragment_id.reset();
  EXPECT_EQ(error_of(validate_entry_shape(fragment_without_id)),
            ws("Coverage Fragment entry requires a Fragment ID"));
}

// Every entry of the first ledger has reached a final state, yet it is incomplete, because failed
// and skipped entries do not count as covered. The counts start with units, covered units,
// fragments and covered fragments; the two tallies of 2 after them, failed and skipped, each take
// in a unit and a fragment.
TEST(CoverageLedger, CountsAndCompleteness) {
  const CoverageWorld w = two_units();
  CoverageLedger l = w.ledger();
  set_state(l.payload.entries[0], S::Failed);
  set_state(l.payload.entries[1], S::Failed);
  set_state(l.payload.entries[2], S::Covered);
  set_state(l.payload.entries[3], S::Skipped);
  set_state(l.payload.entries[4], S::Skipped);
  EXPECT_EQ(l.counts(), (CoverageCounts{2, 0, 3, 1, 2, 2, 0}));
  EXPECT_FALSE(l.is_complete());
  // With no entries there is nothing uncovered, but an empty ledger must still not pass for a
  // finished one.
  CoverageLedger empty;
  EXPECT_FALSE(empty.is_complete());
  EXPECT_EQ(empty.counts(), CoverageCounts{});
}

// Normalization trims blank characters at both ends, U+3000 included, and turns an inner CR or
// CRLF into one LF. It does not collapse blank lines, so two inner line feeds hash differently
// from one.
TEST(CoverageLedger, QuestionHash) {
  const auto h = [](std::string_view q) { return error_of(normalized_document_question_hash(q)); };
  const std::string plain = normalized_document_question_hash("What changed?").value();
  EXPECT_EQ(normalized_document_question_hash("  What changed?\r\n").value(), plain);
  EXPECT_EQ(normalized_document_question_hash("\u3000\tWhat changed?\n\n").value(), plain);
  const std::string lf = normalized_document_question_hash("a\nb").value();
  EXPECT_EQ(normalized_document_question_hash("a\rb").value(), lf);
  EXPECT_EQ(normalized_document_question_hash("a\r\nb").value(), lf);
  EXPECT_NE(normalized_document_question_hash("a\n\nb").value(), lf);
  EXPECT_EQ(plain, canonical_json::domain_hash_v1("orvo-document-question-v1",
                                                  nlohmann::json{{"question", "What changed?"}})
                       .value());
  EXPECT_EQ(h(" \r\n\t"), ws("Coverage question is invalid"));
  // The explicit length of 3 keeps the NUL byte inside the string; without it the constructor
  // would stop after the a.
  EXPECT_EQ(h(std::string("a\0b", 3)), ws("Coverage question is invalid"));

  const CoverageWorld w = two_units();
  const CoverageLedger v2 = w.ledger("What changed?");
  EXPECT_TRUE(v2.validates_question(" What changed?\r\n").value());
  EXPECT_FALSE(v2.validates_question("What else?").value());
  EXPECT_EQ(error_of(v2.validates_question("  ")), ws("Coverage question is invalid"));
  // A version 1 ledger has no question hash to compare with, so it answers false. It does so even
  // for a blank question, for which a version 2 ledger returns an error.
  const CoverageLedger v1 =
      CoverageLedger::new_with_identity(w.workspace, w.selection, 1, std::nullopt).value();
  EXPECT_FALSE(v1.validates_question("What changed?").value());
  EXPECT_FALSE(v1.validates_question("  ").value());  // not even normalized
}

// Pins the text form: key order is fixed, and null entry fields are written out instead of left
// out. A version 1 payload differs in having no questionHash key at all.
TEST(CoverageLedger, JsonForm) {
  const CoverageWorld w = two_units();
  CoverageLedger l = w.ledger();
  ASSERT_OK(l.start_fragment(kR, kU2, "f:000:001:000"));
  const std::string text = coverage_ledger_payload_json(l.payload);
  EXPECT_EQ(text.rfind("{\"ledgerVersion\":2,\"manifestHash\":\"", 0), 0U);
  EXPECT_NE(
      text.find("{\"kind\":\"unit\",\"resourceId\":\"r:000\",\"unitId\":\"u:000:000\",\"fragmentId\":null,"
                "\"state\":\"unvisited\",\"failureCode\":null,\"digestId\":null,\"digestPayloadHash\":null}"),
      std::string::npos);
  EXPECT_NE(text.find("\"state\":\"in_progress\""), std::string::npos);
  EXPECT_EQ(parse_coverage_ledger_payload(text).value(), l.payload);
  const CoverageLedger v1 =
      CoverageLedger::new_with_identity(w.workspace, w.selection, 1, std::nullopt).value();
  EXPECT_EQ(coverage_ledger_payload_json(v1.payload).find("questionHash"), std::string::npos);

  const auto replaced = [&](std::string from, std::string to) {
    std::string t = text;
    // Changes only the first match. The text must contain from, since find would otherwise return
    // npos and replace would throw.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_FALSE(parse_coverage_ledger_payload(replaced("\"in_progress\"", "\"In_progress\"")));
  EXPECT_FALSE(
      parse_coverage_ledger_payload(replaced("\"fragmentId\":null,", "\"fragmentId\":null,\"x\":1,")));
  EXPECT_FALSE(parse_coverage_ledger_payload(replaced("\"resourceFailures\":[],", "")));
  EXPECT_FALSE(parse_coverage_ledger_payload(
      replaced("\"ledgerVersion\":2,", "\"ledgerVersion\":2,\"ledgerVersion\":2,")));
  EXPECT_FALSE(parse_coverage_ledger_payload(replaced("\"ledgerVersion\":2,", "\"ledgerVersion\":-1,")));
  EXPECT_FALSE(parse_coverage_ledger_payload(text + "x"));
  // A missing nullable key is accepted where a missing resourceFailures list is not: it reads as
  // null, so the payload still equals the original.
  const auto without_digest = parse_coverage_ledger_payload(replaced(",\"digestId\":null", ""));
  ASSERT_OK(without_digest);
  EXPECT_EQ(*without_digest, l.payload);
}

}  // namespace
}  // namespace orvo::core::coverage
