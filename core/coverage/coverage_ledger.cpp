/*
 * Tracks how far the units and fragments of the required resources have been read and digested,
 * and binds that progress to a hash. A new ledger projects the manifest into a flat entry list,
 * with each unit directly followed by its fragments, then hashes and validates itself. Fragments
 * go from unvisited through in_progress and observed to covered; when the last one is covered the
 * unit becomes observed, and only then can it be covered with its own digest. The hash is taken
 * over the nlohmann value form of the payload, while a JsonWriter form and a reader carry the
 * payload as text. A payload that was read back gets its full check in from_payload.
 */
#include "core/coverage/coverage_ledger.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/json/canonical_json.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/resource_workspace/resource_json_internal.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::coverage {
namespace {

namespace rw = resource_workspace;
using rw::enum_text;
using rw::read_required;

// These names are used for both writing and reading, and they enter the hashed value, so renaming
// one changes the hash of every ledger that contains it.
constexpr std::array<std::string_view, 2> kKindNames = {"unit", "fragment"};
constexpr std::array<std::string_view, 6> kStateNames = {"unvisited", "in_progress", "observed",
                                                         "covered",   "failed",      "skipped"};
constexpr std::array<std::string_view, 4> kFailureNames = {"read_failed", "work_budget_exhausted",
                                                           "context_limit", "user_skipped"};
constexpr std::array<std::string_view, 1> kResourceStateNames = {"failed"};
constexpr std::array<std::string_view, 1> kResourceCodeNames = {"parse_failed"};

std::unexpected<DomainError> fail(std::string_view message) {
  return std::unexpected(invalid_coverage(message));
}

using State = CoverageEntryState;
using Kind = CoverageEntryKind;

bool is_lower_domain_hash(std::string_view text) { return canonical_json::is_domain_hash_v1(text); }

// The manifest projection: entries and failures of the required resources.
// `strict` refuses a ready required resource without units and a unit
// without fragments; otherwise they give no entries and a childless unit.
DomainResult<void> project(const rw::ResourceWorkspace& workspace, bool strict,
                           std::vector<CoverageResourceFailure>& failures,
                           std::vector<CoverageLedgerEntry>& entries) {
  // Manifest items and workspace items are paired by index; the shorter length bounds the loop so
  // that neither lookup runs past its end.
  const auto& resources = workspace.manifest.resources;
  const std::size_t pairs = std::min(resources.size(), workspace.items.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const rw::ResourceManifestItem& item = resources[i];
    if (item.requirement != rw::ResourceRequirement::Required) continue;
    // A failed resource is recorded as a failure and adds no entries, which is enough to keep
    // is_complete false.
    if (item.parse_state == rw::ResourceParseState::Failed) {
      failures.push_back(
          {item.resource_id, CoverageResourceFailureState::Failed, CoverageResourceFailureCode::ParseFailed});
      continue;
    }
    // A resource that is neither failed nor ready leaves no trace in either list.
    if (item.parse_state != rw::ResourceParseState::Ready) continue;
    const rw::ResourceWorkspaceItem& content = workspace.items[i];
    if (strict && content.units.empty())
      return fail("a ready required Resource must contain at least one Unit");
    for (const rw::ResourceUnit& unit : content.units) {
      if (strict && unit.fragments.empty())
        return fail("a ready Coverage Unit must contain at least one Fragment");
      // The unit goes in before its fragments, and validate_parent_states depends on that order: a
      // unit with two fragments gives Unit, Fragment, Fragment.
      entries.push_back({Kind::Unit, item.resource_id, unit.unit_id, std::nullopt, State::Unvisited,
                         std::nullopt, std::nullopt, std::nullopt});
      for (const rw::ResourceFragment& fragment : unit.fragments) {
        entries.push_back({Kind::Fragment, item.resource_id, unit.unit_id, fragment.fragment_id,
                           State::Unvisited, std::nullopt, std::nullopt, std::nullopt});
      }
    }
  }
  return {};
}

// True for an empty index list, so a caller cannot take true as proof that the unit has fragments.
bool all_covered(const CoverageLedgerPayload& payload, const std::vector<std::size_t>& indices) {
  return std::all_of(indices.begin(), indices.end(),
                     [&](std::size_t i) { return payload.entries[i].state == State::Covered; });
}

// A missing value is written as an explicit null under its key, matching what optional_value puts
// into the hashed form.
void write_optional(json::JsonWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

nlohmann::json optional_value(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

json::JsonResult<std::optional<std::string>> read_optional_string(json::ObjectReader& r,
                                                                  std::string_view key) {
  return r.optional_string(key);
}

// Checks only the shape of the JSON and the enum names. Rules that span several fields, such as a
// covered entry needing a digest, are left to validate_entry_shape.
json::JsonResult<CoverageLedgerEntry> read_entry(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct CoverageLedgerEntry", json::UnknownKeys::Refuse));
  CoverageLedgerEntry entry;
  entry.kind =
      TRY(read_required(r, "kind", [](const json::Node& n) { return json::read_enum<Kind>(n, kKindNames); }));
  entry.resource_id = TRY(r.required_string("resourceId"));
  entry.unit_id = TRY(r.required_string("unitId"));
  entry.fragment_id = TRY(read_optional_string(r, "fragmentId"));
  entry.state = TRY(
      read_required(r, "state", [](const json::Node& n) { return json::read_enum<State>(n, kStateNames); }));
  // A null pointer here leaves failure_code empty, the state that entries other than failed and
  // skipped ones must have.
  if (const json::Node* code = TRY(r.optional("failureCode"))) {
    entry.failure_code = TRY(json::read_enum<CoverageFailureCode>(*code, kFailureNames));
  }
  entry.digest_id = TRY(read_optional_string(r, "digestId"));
  entry.digest_payload_hash = TRY(read_optional_string(r, "digestPayloadHash"));
  TRY(r.finish());
  return entry;
}

// Both name tables hold a single string, so the only accepted pair is "failed" with
// "parse_failed".
json::JsonResult<CoverageResourceFailure> read_failure(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct CoverageResourceFailure", json::UnknownKeys::Refuse));
  CoverageResourceFailure failure;
  failure.resource_id = TRY(r.required_string("resourceId"));
  failure.state = TRY(read_required(r, "state", [](const json::Node& n) {
    return json::read_enum<CoverageResourceFailureState>(n, kResourceStateNames);
  }));
  failure.failure_code = TRY(read_required(r, "failureCode", [](const json::Node& n) {
    return json::read_enum<CoverageResourceFailureCode>(n, kResourceCodeNames);
  }));
  TRY(r.finish());
  return failure;
}

}  // namespace

std::string_view entry_kind_text(CoverageEntryKind value) { return enum_text(kKindNames, value); }
std::string_view entry_state_text(CoverageEntryState value) { return enum_text(kStateNames, value); }
std::string_view failure_code_text(CoverageFailureCode value) { return enum_text(kFailureNames, value); }

DomainError invalid_coverage(std::string_view message) { return rw::invalid_workspace(message); }

// The question is hashed first, so a blank question fails before the workspace or the selection is
// examined.
DomainResult<CoverageLedger> CoverageLedger::new_v2(const rw::ResourceWorkspace& workspace,
                                                    const rw::ResourceSelection& selection,
                                                    std::string_view question) {
  std::string question_hash = TRY(normalized_document_question_hash(question));
  return new_with_identity(workspace, selection, 2, std::move(question_hash));
}

// Builds a ledger whose entries are all unvisited. The version and question hash must agree, none
// for version 1 and one for version 2; a mismatch surfaces in the validate call at the end.
DomainResult<CoverageLedger> CoverageLedger::new_with_identity(const rw::ResourceWorkspace& workspace,
                                                               const rw::ResourceSelection& selection,
                                                               std::uint32_t ledger_version,
                                                               std::optional<std::string> question_hash) {
  if (selection.retrieval_policy != rw::ResourceRetrievalPolicy::CoverageFirst) {
    return fail("Coverage Ledger requires the CoverageFirst policy");
  }
  if (!selection.coverage_schema) return fail("Coverage Schema is required");
  TRY(workspace.manifest.validate(selection));
  CoverageLedger ledger;
  // Strict projection stops here on a ready resource without units or a unit without fragments,
  // with a message naming the cause.
  TRY(project(workspace, true, ledger.payload.resource_failures, ledger.payload.entries));
  ledger.payload.ledger_version = ledger_version;
  ledger.payload.manifest_hash = workspace.manifest.manifest_hash;
  ledger.payload.schema = *selection.coverage_schema;
  ledger.payload.question_hash = std::move(question_hash);
  // Hashing has to wait until every payload field is set, because the hash covers them all and
  // validate recomputes it.
  ledger.hash = TRY(coverage_ledger_hash(ledger.payload));
  TRY(ledger.validate(workspace, selection));
  return ledger;
}

// Restores a ledger at any stage of progress. The given hash is kept as it is, and validate
// compares it with a fresh one, so a payload that differs from the hashed one is refused.
DomainResult<CoverageLedger> CoverageLedger::from_payload(const rw::ResourceWorkspace& workspace,
                                                          const rw::ResourceSelection& selection,
                                                          CoverageLedgerPayload payload, std::string hash) {
  CoverageLedger ledger{std::move(hash), std::move(payload)};
  TRY(ledger.validate(workspace, selection));
  return ledger;
}

// Brings the hash in line with the current payload without validating it. If hashing fails, the
// previous hash stays in place.
DomainResult<void> CoverageLedger::rehash() {
  hash = TRY(coverage_ledger_hash(payload));
  return {};
}

DomainResult<bool> CoverageLedger::validates_question(std::string_view question) const {
  // Version 1 carries no question hash, so it answers false rather than failing. For version 2 a
  // question that cannot be normalized is an error, not a false.
  if (payload.ledger_version != 2) return false;
  const std::string expected = TRY(normalized_document_question_hash(question));
  return payload.question_hash.has_value() && *payload.question_hash == expected;
}

// Linear scan over the entries. The index also fits a copy of the payload, since the transitions
// change entries in place and never reorder them; they look up here and write to the copy.
DomainResult<std::size_t> CoverageLedger::unit_index(std::string_view resource_id,
                                                     std::string_view unit_id) const {
  for (std::size_t i = 0; i < payload.entries.size(); ++i) {
    const auto& e = payload.entries[i];
    if (e.kind == Kind::Unit && e.resource_id == resource_id && e.unit_id == unit_id) return i;
  }
  return fail("Coverage Unit was not found");
}

DomainResult<std::size_t> CoverageLedger::fragment_index(std::string_view resource_id,
                                                         std::string_view unit_id,
                                                         std::string_view fragment_id) const {
  for (std::size_t i = 0; i < payload.entries.size(); ++i) {
    const auto& e = payload.entries[i];
    // All three ids must match, so the same fragment id under another unit is not mistaken for
    // this one.
    if (e.kind == Kind::Fragment && e.fragment_id && e.resource_id == resource_id && e.unit_id == unit_id &&
        *e.fragment_id == fragment_id) {
      return i;
    }
  }
  return fail("Coverage Fragment was not found");
}

// Returns indices in entry order, and an empty vector rather than an error when nothing matches,
// unlike the two lookups above.
std::vector<std::size_t> CoverageLedger::fragment_indices(std::string_view resource_id,
                                                          std::string_view unit_id) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < payload.entries.size(); ++i) {
    const auto& e = payload.entries[i];
    if (e.kind == Kind::Fragment && e.resource_id == resource_id && e.unit_id == unit_id) out.push_back(i);
  }
  return out;
}

// Each transition checks everything first, then changes a copy of the payload
// and takes it only once the copy is hashed.
DomainResult<void> CoverageLedger::start_fragment(std::string_view resource_id, std::string_view unit_id,
                                                  std::string_view fragment_id) {
  const std::size_t f = TRY(fragment_index(resource_id, unit_id, fragment_id));
  if (payload.entries[f].state != State::Unvisited)
    return fail("only an unvisited Fragment can enter in_progress");
  const std::size_t u = TRY(unit_index(resource_id, unit_id));
  const State unit_state = payload.entries[u].state;
  // Unvisited is the case of the first fragment to start, in_progress that of the later ones. Once
  // a unit is observed or beyond, its fragments are settled.
  if (unit_state != State::Unvisited && unit_state != State::InProgress) {
    return fail("Fragment cannot start after its Unit reached this state");
  }
  CoverageLedgerPayload next = payload;
  // Unit and fragment move together, because validate_parent_states refuses an unvisited unit with
  // a visited fragment. For later fragments this assignment changes nothing.
  next.entries[u].state = State::InProgress;
  next.entries[f].state = State::InProgress;
  hash = TRY(coverage_ledger_hash(next));
  payload = std::move(next);
  return {};
}

DomainResult<void> CoverageLedger::observe_fragment(std::string_view resource_id, std::string_view unit_id,
                                                    std::string_view fragment_id) {
  // The unit is left in_progress here even when this was its last unread fragment; it advances
  // only when all of its fragments are covered.
  const std::size_t f = TRY(fragment_index(resource_id, unit_id, fragment_id));
  if (payload.entries[f].state != State::InProgress)
    return fail("only an in_progress Fragment can become observed");
  CoverageLedgerPayload next = payload;
  next.entries[f].state = State::Observed;
  hash = TRY(coverage_ledger_hash(next));
  payload = std::move(next);
  return {};
}

DomainResult<void> CoverageLedger::cover_fragment(std::string_view resource_id, std::string_view unit_id,
                                                  std::string_view fragment_id, std::string digest_id,
                                                  std::string digest_payload_hash) {
  const std::size_t f = TRY(fragment_index(resource_id, unit_id, fragment_id));
  if (payload.entries[f].state != State::Observed)
    return fail("only an observed Fragment can become covered");
  // Has to run before the strings are moved into the entry below, which leaves the parameters
  // without their values.
  if (!valid_artifact_binding(digest_id, kFragmentDigestPrefix, digest_payload_hash)) {
    return fail("Fragment Digest identity is invalid");
  }
  CoverageLedgerPayload next = payload;
  CoverageLedgerEntry& fragment = next.entries[f];
  fragment.state = State::Covered;
  fragment.digest_id = std::move(digest_id);
  fragment.digest_payload_hash = std::move(digest_payload_hash);
  // Looks at the copy, since the fragment just covered is still observed in the current payload.
  // With fragments covered and observed, covering the second makes all covered and moves the unit
  // to observed in the same step. Leaving it in_progress would break the rule in
  // validate_parent_states.
  if (all_covered(next, fragment_indices(resource_id, unit_id))) {
    const std::size_t u = TRY(unit_index(resource_id, unit_id));
    // Returning at this point leaves the ledger as it was, because only the copy has been changed.
    if (next.entries[u].state != State::InProgress)
      return fail("fully observed Fragments require an in_progress Unit");
    next.entries[u].state = State::Observed;
  }
  hash = TRY(coverage_ledger_hash(next));
  payload = std::move(next);
  return {};
}

DomainResult<void> CoverageLedger::cover_unit(std::string_view resource_id, std::string_view unit_id,
                                              std::string digest_id, std::string digest_payload_hash) {
  const std::size_t u = TRY(unit_index(resource_id, unit_id));
  // The unit must be observed, so a second call for a unit that is already covered fails here
  // instead of replacing its digest.
  if (payload.entries[u].state != State::Observed ||
      !all_covered(payload, fragment_indices(resource_id, unit_id))) {
    return fail("Unit Digest requires every Fragment to be covered");
  }
  if (!valid_artifact_binding(digest_id, kUnitDigestPrefix, digest_payload_hash)) {
    return fail("Unit Digest identity is invalid");
  }
  CoverageLedgerPayload next = payload;
  CoverageLedgerEntry& unit = next.entries[u];
  unit.state = State::Covered;
  unit.digest_id = std::move(digest_id);
  unit.digest_payload_hash = std::move(digest_payload_hash);
  hash = TRY(coverage_ledger_hash(next));
  payload = std::move(next);
  return {};
}

// Failed and skipped totals mix units and fragments: a failed unit with one failed fragment adds 2
// to failed_entries. Resource failures are counted apart, as they have no entries.
CoverageCounts CoverageLedger::counts() const {
  CoverageCounts counts;
  for (const auto& e : payload.entries) {
    const bool unit = e.kind == Kind::Unit;
    (unit ? counts.total_units : counts.total_fragments) += 1;
    if (e.state == State::Covered) (unit ? counts.covered_units : counts.covered_fragments) += 1;
    if (e.state == State::Failed) ++counts.failed_entries;
    if (e.state == State::Skipped) ++counts.skipped_entries;
  }
  counts.resource_failures = payload.resource_failures.size();
  return counts;
}

// The emptiness test matters because all_of is true for an empty list, which would make a ledger
// without entries complete. One resource failure also keeps it incomplete, however many entries
// are covered.
bool CoverageLedger::is_complete() const {
  return payload.resource_failures.empty() && !payload.entries.empty() &&
         std::all_of(payload.entries.begin(), payload.entries.end(),
                     [](const CoverageLedgerEntry& e) { return e.state == State::Covered; });
}

// Checks run from the outside in: identity fields, then the hash, then the manifest, then the
// entry list against a fresh projection, and last the states. The later steps rely on the earlier
// ones, so keep the order.
DomainResult<void> CoverageLedger::validate(const rw::ResourceWorkspace& workspace,
                                            const rw::ResourceSelection& selection) const {
  constexpr std::string_view kIdentity = "Coverage Ledger identity is invalid";
  const bool version_ok = payload.ledger_version == 1 || payload.ledger_version == 2;
  // Version 1 must lack a question hash and version 2 must have a well-formed one. An unsupported
  // version takes the second branch too, but version_ok already refuses it.
  const bool question_ok = payload.ledger_version == 1 ? !payload.question_hash.has_value()
                                                       : payload.question_hash.has_value() &&
                                                             is_lower_domain_hash(*payload.question_hash);
  if (selection.retrieval_policy != rw::ResourceRetrievalPolicy::CoverageFirst || !version_ok ||
      !question_ok || payload.manifest_hash != workspace.manifest.manifest_hash ||
      !selection.coverage_schema || *selection.coverage_schema != payload.schema ||
      !canonical_json::is_domain_hash_v1(hash)) {
    return fail(kIdentity);
  }
  // Recomputing the hash catches a payload that was changed without a rehash.
  if (TRY(coverage_ledger_hash(payload)) != hash) return fail(kIdentity);
  TRY(workspace.manifest.validate(selection));
  std::vector<CoverageResourceFailure> failures;
  std::vector<CoverageLedgerEntry> expected;
  // Non-strict here, so a unit without fragments still gets its entry and is then refused by
  // validate_parent_states.
  TRY(project(workspace, false, failures, expected));
  const bool failures_match =
      failures.size() == payload.resource_failures.size() &&
      std::equal(failures.begin(), failures.end(), payload.resource_failures.begin(),
                 [](const auto& a, const auto& b) { return a.resource_id == b.resource_id; });
  if (!failures_match || expected.size() != payload.entries.size()) {
    return fail("Coverage Ledger collection is not the exact Manifest projection");
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const CoverageLedgerEntry& want = expected[i];
    const CoverageLedgerEntry& have = payload.entries[i];
    // Identity alone is compared, position by position. The projected entries are all unvisited,
    // so comparing states would refuse any ledger that has made progress.
    if (have.kind != want.kind || have.resource_id != want.resource_id || have.unit_id != want.unit_id ||
        have.fragment_id != want.fragment_id) {
      return fail("Coverage Ledger entry order or identity is invalid");
    }
    TRY(validate_entry_shape(have));
  }
  // Comes last because it finds a unit's fragments by position, which the loop above has just
  // confirmed.
  return validate_parent_states(payload.entries);
}

// Checks each unit's state against the states of its fragments. Fragments are reached through the
// unit they follow, so the loop passes over them on their own.
DomainResult<void> CoverageLedger::validate_parent_states(std::span<const CoverageLedgerEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CoverageLedgerEntry& unit = entries[i];
    if (unit.kind != Kind::Unit) continue;
    // The children are the run of fragments right after the unit. For a unit at 0 with fragments
    // at 1 and 2, end becomes 3 and the span starts at 1 with length 2.
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].kind == Kind::Fragment) ++end;
    const auto children = entries.subspan(i + 1, end - i - 1);
    if (children.empty() || std::any_of(children.begin(), children.end(), [&](const auto& c) {
          return c.resource_id != unit.resource_id || c.unit_id != unit.unit_id;
        })) {
      return fail("each Coverage Unit must own at least one ordered Fragment");
    }
    const auto count = [&](auto predicate) {
      return static_cast<std::size_t>(std::count_if(children.begin(), children.end(), predicate));
    };
    // The predicate holds a view of the braced list, not its elements, so it must be used within
    // the same full expression, as in the calls below. Stored in a variable, it would dangle.
    const auto in = [](std::initializer_list<State> states) {
      return [states](const CoverageLedgerEntry& c) {
        return std::find(states.begin(), states.end(), c.state) != states.end();
      };
    };
    const std::size_t n = children.size();
    switch (unit.state) {
      case State::Unvisited:
        if (count(in({State::Unvisited})) != n) return fail("unvisited Unit has a visited Fragment");
        break;
      case State::InProgress:
        // All unvisited means that nothing has started, and all covered means that the unit should
        // already be observed. Covered with unvisited passes; covered with covered does not.
        if (count(in({State::Unvisited})) == n || count(in({State::Covered})) == n ||
            count(in({State::Failed, State::Skipped})) != 0) {
          return fail("in_progress Unit has an invalid terminal Fragment state");
        }
        break;
      case State::Observed:
      // Both states ask the same of the fragments. What sets them apart is the unit's own digest,
      // which validate_entry_shape requires for covered alone.
      case State::Covered:
        if (count(in({State::Covered})) != n)
          return fail("observed or covered Unit has an uncovered Fragment");
        break;
      case State::Failed:
        // Fragments covered before the failure may stay covered, but unvisited, in_progress,
        // observed or skipped ones are refused.
        if (count(in({State::Covered, State::Failed})) != n) {
          return fail("failed Unit has a non-terminal uncovered Fragment");
        }
        break;
      case State::Skipped:
        // Mirrors the failed case with skipped in its place, so a failed fragment cannot sit under
        // a skipped unit.
        if (count(in({State::Covered, State::Skipped})) != n) {
          return fail("skipped Unit has a non-terminal uncovered Fragment");
        }
        break;
    }
  }
  return {};
}

// Each version has its own tag, so hashes of different versions are computed in separate domains.
// An unknown version stops here, which also means that no transition can succeed on such a
// payload.
DomainResult<std::string> coverage_ledger_hash(const CoverageLedgerPayload& payload) {
  std::string_view tag;
  if (payload.ledger_version == 1) {
    tag = "orvo-coverage-ledger-v1";
  } else if (payload.ledger_version == 2) {
    tag = "orvo-coverage-ledger-v2";
  } else {
    return fail("Coverage Ledger version is unsupported");
  }
  // Uses the nlohmann value, not the JsonWriter text, so key order or layout in the written text
  // has no bearing on the hash.
  auto hash = canonical_json::domain_hash_v1(tag, coverage_ledger_payload_value(payload));
  if (!hash) return fail("Coverage Ledger cannot be canonicalized");
  return *std::move(hash);
}

// Makes questions that differ only in line endings or surrounding whitespace hash alike. Inner
// spacing and letter case still count.
DomainResult<std::string> normalized_document_question_hash(std::string_view question) {
  std::string normalized;
  normalized.reserve(question.size());
  for (std::size_t i = 0; i < question.size(); ++i) {
    // Both CRLF and a lone CR become one LF, so "a\r\nb\rc" turns into "a\nb\nc". The extra
    // increment steps over the LF of a CRLF pair, which would otherwise give two line breaks.
    if (question[i] == '\r') {
      normalized += '\n';
      if (i + 1 < question.size() && question[i + 1] == '\n') ++i;
    } else {
      normalized += question[i];
    }
  }
  // The result is a view into normalized, so that string has to stay alive and unchanged until the
  // hash is made.
  const std::string_view trimmed = text::trim_unicode_whitespace(normalized);
  if (trimmed.empty() || std::memchr(trimmed.data(), '\0', trimmed.size()) != nullptr) {
    return fail("Coverage question is invalid");
  }
  auto hash = canonical_json::domain_hash_v1("orvo-document-question-v1", {{"question", trimmed}});
  if (!hash) return fail("Coverage question cannot be hashed");
  return *std::move(hash);
}

DomainResult<void> validate_entry_shape(const CoverageLedgerEntry& entry) {
  if (entry.kind == Kind::Fragment && !entry.fragment_id)
    return fail("Coverage Fragment entry requires a Fragment ID");
  if (entry.kind == Kind::Unit && entry.fragment_id)
    return fail("Coverage Unit entry must have a null Fragment ID");
  // One digest field is enough to count, so a half-filled pair is refused in every state that must
  // have none.
  const bool has_digest = entry.digest_id || entry.digest_payload_hash;
  switch (entry.state) {
    case State::Covered: {
      // The prefix depends on the entry kind, so a fragment digest id cannot stand in for a unit
      // digest, nor the reverse.
      const std::string_view prefix = entry.kind == Kind::Unit ? kUnitDigestPrefix : kFragmentDigestPrefix;
      if (entry.failure_code || !entry.digest_id || !entry.digest_payload_hash ||
          !valid_artifact_binding(*entry.digest_id, prefix, *entry.digest_payload_hash)) {
        return fail("covered entry requires a valid Digest and no failure");
      }
      return {};
    }
    case State::Failed: {
      // A code is required, and the user_skipped code is reserved for skipped entries.
      const bool code_ok = entry.failure_code && *entry.failure_code != CoverageFailureCode::UserSkipped;
      if (!code_ok || has_digest) return fail("failed entry shape is invalid");
      return {};
    }
    case State::Skipped:
      // An empty optional compares unequal to the value, so a missing code is refused along with a
      // wrong one.
      if (entry.failure_code != CoverageFailureCode::UserSkipped || has_digest) {
        return fail("skipped entry shape is invalid");
      }
      return {};
    case State::Unvisited:
    case State::InProgress:
    case State::Observed:
      if (entry.failure_code || has_digest)
        return fail("non-terminal Coverage entry contains terminal metadata");
      return {};
  }
  return {};
}

// Ties a digest id to its payload hash: after the prefix, the id must repeat the hash from its
// eighth character on. With 64 characters left in the id, the hash must be 7 + 64 = 71 long.
bool valid_artifact_binding(std::string_view digest_id, std::string_view prefix,
                            std::string_view digest_payload_hash) {
  // Has to come first, because substr(7) throws on a string shorter than 7 characters.
  if (!is_lower_domain_hash(digest_payload_hash)) return false;
  return digest_id.size() == prefix.size() + 64 && digest_id.starts_with(prefix) &&
         digest_id.substr(prefix.size()) == digest_payload_hash.substr(7);
}

// Keep this in step with coverage_ledger_payload_value and the readers: a field added here alone
// would be refused on reading, since the readers reject unknown keys, and would not be covered by
// the hash.
void write_coverage_ledger_payload(json::JsonWriter& out, const CoverageLedgerPayload& payload) {
  out.begin_object();
  out.key("ledgerVersion").unsigned_integer(payload.ledger_version);
  out.key("manifestHash").string(payload.manifest_hash);
  out.key("schema");
  rw::write_coverage_schema(out, payload.schema);
  // Left out entirely when absent, unlike the optional entry fields, which are written as null.
  if (payload.question_hash) out.key("questionHash").string(*payload.question_hash);
  out.key("resourceFailures").begin_array();
  for (const auto& failure : payload.resource_failures) {
    out.begin_object().key("resourceId").string(failure.resource_id);
    out.key("state").string(enum_text(kResourceStateNames, failure.state));
    out.key("failureCode").string(enum_text(kResourceCodeNames, failure.failure_code)).end_object();
  }
  out.end_array().key("entries").begin_array();
  for (const auto& e : payload.entries) {
    out.begin_object().key("kind").string(entry_kind_text(e.kind));
    out.key("resourceId").string(e.resource_id).key("unitId").string(e.unit_id);
    write_optional(out, "fragmentId", e.fragment_id);
    out.key("state").string(entry_state_text(e.state)).key("failureCode");
    if (e.failure_code) {
      out.string(failure_code_text(*e.failure_code));
    } else {
      out.null();
    }
    write_optional(out, "digestId", e.digest_id);
    write_optional(out, "digestPayloadHash", e.digest_payload_hash);
    out.end_object();
  }
  out.end_array().end_object();
}

std::string coverage_ledger_payload_json(const CoverageLedgerPayload& payload) {
  json::JsonWriter out;
  write_coverage_ledger_payload(out, payload);
  return out.take();
}

// This value is what gets hashed, so adding a key, renaming one or swapping null for an absent key
// gives existing payloads a different hash.
nlohmann::json coverage_ledger_payload_value(const CoverageLedgerPayload& payload) {
  nlohmann::json value = nlohmann::json::object();
  value["ledgerVersion"] = payload.ledger_version;
  value["manifestHash"] = payload.manifest_hash;
  value["schema"] = rw::coverage_schema_value(payload.schema);
  if (payload.question_hash) value["questionHash"] = *payload.question_hash;
  nlohmann::json failures = nlohmann::json::array();
  for (const auto& failure : payload.resource_failures) {
    // nlohmann turns a braced list of pairs that start with a string into an object, so every
    // element must keep its key and value form.
    failures.push_back({{"resourceId", failure.resource_id},
                        {"state", enum_text(kResourceStateNames, failure.state)},
                        {"failureCode", enum_text(kResourceCodeNames, failure.failure_code)}});
  }
  value["resourceFailures"] = std::move(failures);
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& e : payload.entries) {
    entries.push_back({{"kind", entry_kind_text(e.kind)},
                       {"resourceId", e.resource_id},
                       {"unitId", e.unit_id},
                       {"fragmentId", optional_value(e.fragment_id)},
                       {"state", entry_state_text(e.state)},
                       {"failureCode", e.failure_code ? nlohmann::json(failure_code_text(*e.failure_code))
                                                      : nlohmann::json(nullptr)},
                       {"digestId", optional_value(e.digest_id)},
                       {"digestPayloadHash", optional_value(e.digest_payload_hash)}});
  }
  value["entries"] = std::move(entries);
  return value;
}

// Accepts any version number that read_u32 yields; an unsupported one is refused later, in
// validate.
json::JsonResult<CoverageLedgerPayload> read_coverage_ledger_payload(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct CoverageLedgerPayload", json::UnknownKeys::Refuse));
  CoverageLedgerPayload payload;
  payload.ledger_version = TRY(read_required(r, "ledgerVersion", rw::read_u32));
  payload.manifest_hash = TRY(r.required_string("manifestHash"));
  payload.schema = TRY(read_required(r, "schema", rw::read_coverage_schema));
  payload.question_hash = TRY(r.optional_string("questionHash"));
  payload.resource_failures = TRY(read_required(
      r, "resourceFailures", [](const json::Node& n) { return json::read_list(n, read_failure); }));
  payload.entries =
      TRY(read_required(r, "entries", [](const json::Node& n) { return json::read_list(n, read_entry); }));
  TRY(r.finish());
  return payload;
}

// Parses text into a payload and nothing more. Hash, manifest and state rules are applied when the
// payload goes through from_payload.
json::JsonResult<CoverageLedgerPayload> parse_coverage_ledger_payload(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_coverage_ledger_payload(node);
}

}  // namespace orvo::core::coverage
