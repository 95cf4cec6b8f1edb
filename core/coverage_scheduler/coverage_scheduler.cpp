/*
 * Chooses the next step of a coverage run from the entry states of a ledger, and estimates how
 * many model calls a run will take. The chooser first pairs the caller's work items one to one
 * with the ledger's fragment entries, then looks for an answer, a finalize step and a map step, in
 * that order. It keeps no state and only reads the ledger, so the same input gives the same action
 * until ledger transitions are made elsewhere. The estimate packs fragments by the same size and
 * count rule as the chooser. The remaining functions write an action as JSON and read it back,
 * with the action's position in the variant tying both directions together.
 */
#include "core/coverage_scheduler/coverage_scheduler.h"

#include <array>
#include <limits>
#include <set>
#include <unordered_map>
#include <variant>

#include "core/coverage/coverage_ledger.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/resource_workspace/resource_json_internal.h"
#include "core/resource_workspace/resource_manifest.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::coverage_scheduler {
namespace {

using coverage::CoverageEntryKind;
using coverage::CoverageEntryState;
using resource_workspace::read_required;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Position is the contract here: the writer indexes this array by variant index and the reader
// switches on the position. The assertion below checks only the length, so reordering either side
// alone would still compile and mislabel actions.
constexpr std::array<std::string_view, 5> kKindNames = {"map_batch", "finalize_units", "submit_answer",
                                                        "coverage_incomplete", "work_budget_exhausted"};
static_assert(kKindNames.size() == std::variant_size_v<CoverageScheduleAction>,
              "one name per schedule action, in variant order");

std::unexpected<DomainError> fail(std::string_view message) {
  return std::unexpected(coverage::invalid_coverage(message));
}

// Both public calculations run this first. The lower bound of 1 on units per finalize also
// protects the division in the estimate. The remaining call count is not checked, since zero is a
// legal value that leads to WorkBudgetExhausted.
DomainResult<void> check_limits(const CoverageSchedulerLimits& limits) {
  const bool valid = limits.max_wire_bytes != 0 && limits.max_fragments_per_batch >= 1 &&
                     limits.max_fragments_per_batch <= 4 && limits.max_units_per_finalize >= 1 &&
                     limits.max_units_per_finalize <= 4 && limits.version == 1;
  if (!valid) return fail("Coverage scheduler limits are invalid");
  return {};
}

// Compares b with the room left above a, because testing a + b itself would be too late: the sum
// could already have wrapped to a small number and passed a size limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint32_t saturating_u32(std::uint64_t value) {
  return value > kU32Max ? kU32Max : static_cast<std::uint32_t>(value);
}

// Holds views, not copies, so the strings of the work items must outlive every map keyed by it.
struct Triple {
  std::string_view resource_id;
  std::string_view unit_id;
  std::string_view fragment_id;
  friend bool operator==(const Triple&, const Triple&) = default;
};

// The seed is mixed in between fields, so the order of the IDs affects the hash. A collision costs
// only time, as equality compares all three fields.
struct TripleHash {
  std::size_t operator()(const Triple& t) const {
    const std::hash<std::string_view> h;
    std::size_t seed = h(t.resource_id);
    seed ^= h(t.unit_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(t.fragment_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// A greedy pack: whether `bytes` still joins a pack of `count` items and `sum` bytes.
bool fits(std::uint64_t count, std::uint64_t sum, std::uint64_t bytes,
          const CoverageSchedulerLimits& limits) {
  // The byte limit is inclusive and the count is taken before joining. With a limit of 100 bytes,
  // a pack holding 60 accepts 40 more but not 41.
  return count < limits.max_fragments_per_batch && saturating_add(sum, bytes) <= limits.max_wire_bytes;
}

}  // namespace

DomainResult<CoverageScheduleAction> next_coverage_action(const coverage::CoverageLedger& ledger,
                                                          std::span<const CoverageFragmentWork> work,
                                                          const CoverageSchedulerLimits& limits) {
  TRY(check_limits(limits));
  std::unordered_map<Triple, const CoverageFragmentWork*, TripleHash> index;
  index.reserve(work.size());
  for (const CoverageFragmentWork& item : work) {
    // A repeated triple overwrites the earlier one, leaving the index smaller than the work list,
    // which the size check below turns into a failure.
    index[Triple{item.resource_id, item.unit_id, item.fragment_id}] = &item;
  }
  const auto& entries = ledger.payload.entries;
  const auto fragment_entries = static_cast<std::size_t>(std::count_if(
      entries.begin(), entries.end(), [](const auto& e) { return e.kind == CoverageEntryKind::Fragment; }));
  // Three items with one repeated give an index of 2 and fail. Equal sizes do not yet prove equal
  // IDs; the loop below does that by looking up every fragment entry.
  if (index.size() != work.size() || index.size() != fragment_entries) {
    return fail("Coverage scheduler Fragment work is not the exact Ledger projection");
  }
  // Each fragment entry's work item, in ledger order.
  std::vector<const CoverageFragmentWork*> items(entries.size(), nullptr);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.kind != CoverageEntryKind::Fragment) continue;
    if (!e.fragment_id) return fail("Coverage Fragment has no ID");
    const auto found = index.find(Triple{e.resource_id, e.unit_id, *e.fragment_id});
    if (found == index.end()) return fail("Coverage Fragment work is missing");
    const CoverageFragmentWork& item = *found->second;
    // Applies to every fragment, even a covered one. Since no item exceeds the limit, the first
    // eligible fragment always fits an empty batch, and the mapping step below relies on that.
    if (item.wire_bytes == 0 || item.wire_bytes > limits.max_wire_bytes ||
        text::trim_unicode_whitespace(item.fragment_hash).empty()) {
      return fail("Coverage Fragment work exceeds its map budget");
    }
    items[i] = &item;
  }
  // A map or finalize step needs two calls left, so that spending one still leaves the one
  // SubmitAnswer requires. With exactly one left, only a complete ledger can proceed.
  const bool can_step = limits.remaining_model_calls >= 2;
  if (ledger.is_complete()) {
    if (limits.remaining_model_calls >= 1) return SubmitAnswer{};
    return WorkBudgetExhausted{};
  }
  // Observed units go before any further mapping, in ledger order. With five observed and a limit
  // of 4, the first four are returned now and the fifth waits for a later call.
  FinalizeUnits finalize;
  for (const auto& e : entries) {
    if (finalize.units.size() >= limits.max_units_per_finalize) break;
    if (e.kind == CoverageEntryKind::Unit && e.state == CoverageEntryState::Observed) {
      finalize.units.push_back({e.resource_id, e.unit_id});
    }
  }
  if (!finalize.units.empty()) {
    if (can_step) return finalize;
    return WorkBudgetExhausted{};
  }
  const bool resuming = std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return e.kind == CoverageEntryKind::Fragment && e.state == CoverageEntryState::InProgress;
  });
  // One fragment in progress anywhere restricts the batch to fragments in progress, so interrupted
  // work is resumed before new work starts and the two are never mixed.
  const CoverageEntryState phase = resuming ? CoverageEntryState::InProgress : CoverageEntryState::Unvisited;
  MapBatch batch;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.kind != CoverageEntryKind::Fragment || e.state != phase) continue;
    // Stops at the first fragment that does not fit instead of trying smaller ones later, which
    // keeps ledger order. With a limit of 100, sizes 60, 50, 30 yield a batch of just the 60.
    if (!fits(batch.fragments.size(), sum, items[i]->wire_bytes, limits)) break;
    sum = saturating_add(sum, items[i]->wire_bytes);
    batch.fragments.push_back(*items[i]);
  }
  if (!batch.fragments.empty()) {
    if (can_step) return batch;
    return WorkBudgetExhausted{};
  }
  // By now no unit is observed and no fragment is in progress or unvisited. What can still match
  // is an observed fragment whose unit did not follow it, or a unit left in progress; neither has
  // a next step.
  if (std::any_of(entries.begin(), entries.end(), [](const auto& e) {
        return e.state == CoverageEntryState::InProgress || e.state == CoverageEntryState::Observed;
      })) {
    return fail("Coverage Ledger contains a phase state with no legal next batch");
  }
  // Reached whatever the call budget, for example when an entry failed or was skipped, or when all
  // entries are covered but a resource failure keeps the ledger from being complete.
  return CoverageIncomplete{};
}

// Works from the work list alone, in the order given, and ignores both ledger states and the
// remaining call count.
DomainResult<CoverageCallEstimate> coverage_call_estimate(
    const resource_workspace::ResourceManifest& manifest, std::span<const CoverageFragmentWork> work,
    const CoverageSchedulerLimits& limits) {
  TRY(check_limits(limits));
  std::uint32_t packs = 0;
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  for (const CoverageFragmentWork& item : work) {
    if (item.wire_bytes == 0 || item.wire_bytes > limits.max_wire_bytes) {
      return fail("Coverage Fragment cannot fit one map call");
    }
    // A full pack is closed and the item opens the next one. With a limit of 100 bytes, sizes 60,
    // 50, 30 make two packs: 60, then 50 with 30.
    if (count > 0 && !fits(count, sum, item.wire_bytes, limits)) {
      if (packs < kU32Max) ++packs;
      count = 0;
      sum = 0;
    }
    ++count;
    sum = saturating_add(sum, item.wire_bytes);
  }
  // Counts the pack still open after the loop; empty work adds nothing.
  if (count > 0 && packs < kU32Max) ++packs;

  std::set<std::string_view> required;
  for (const auto& item : manifest.resources) {
    if (item.requirement == resource_workspace::ResourceRequirement::Required)
      required.insert(item.resource_id);
  }
  // The set merges the fragments of one unit into a single pair, and units of resources that are
  // not required are left out.
  std::set<std::pair<std::string_view, std::string_view>> units;
  for (const CoverageFragmentWork& item : work) {
    if (required.contains(item.resource_id)) units.emplace(item.resource_id, item.unit_id);
  }
  const std::uint64_t unit_count = units.size();
  // Division rounded up: 5 units at 4 per call give (5 + 3) / 4 = 2 calls.
  const std::uint64_t finalize =
      (unit_count + limits.max_units_per_finalize - 1) / limits.max_units_per_finalize;
  if (finalize > kU32Max) return fail("Coverage Unit call estimate overflow");
  if (work.size() > kU32Max || unit_count > kU32Max)
    return fail("Coverage worst-case call estimate overflow");
  CoverageCallEstimate estimate;
  estimate.map_calls = packs;
  estimate.finalize_calls = static_cast<std::uint32_t>(finalize);
  estimate.answer_calls = 1;
  estimate.planned_calls = saturating_u32(std::uint64_t{packs} + finalize + 1);
  // One call per fragment and one per unit, with no batching, plus a fixed 4: six fragments in two
  // units give 12. Both counts were bounded above, so the 64-bit sum cannot wrap before it is
  // clamped.
  estimate.worst_case_calls = saturating_u32(work.size() + unit_count + 4);
  return estimate;
}

std::string_view action_kind_text(const CoverageScheduleAction& action) { return kKindNames[action.index()]; }

void write_fragment_work(json::JsonWriter& out, const CoverageFragmentWork& work) {
  out.begin_object().key("resourceId").string(work.resource_id).key("unitId").string(work.unit_id);
  out.key("fragmentId").string(work.fragment_id).key("fragmentHash").string(work.fragment_hash);
  out.key("wireBytes").unsigned_integer(work.wire_bytes).end_object();
}

// Only map and finalize actions carry a list; the other three are written as an object with just
// the kind.
void write_coverage_action(json::JsonWriter& out, const CoverageScheduleAction& action) {
  out.begin_object().key("kind").string(action_kind_text(action));
  if (const auto* batch = std::get_if<MapBatch>(&action)) {
    out.key("fragments").begin_array();
    for (const auto& work : batch->fragments) write_fragment_work(out, work);
    out.end_array();
  } else if (const auto* finalize = std::get_if<FinalizeUnits>(&action)) {
    out.key("units").begin_array();
    for (const auto& unit : finalize->units) {
      out.begin_object()
          .key("resourceId")
          .string(unit.resource_id)
          .key("unitId")
          .string(unit.unit_id)
          .end_object();
    }
    out.end_array();
  }
  out.end_object();
}

std::string coverage_action_json(const CoverageScheduleAction& action) {
  json::JsonWriter out;
  write_coverage_action(out, action);
  return out.take();
}

json::JsonResult<CoverageFragmentWork> read_fragment_work(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct CoverageFragmentWork", json::UnknownKeys::Refuse));
  CoverageFragmentWork work;
  work.resource_id = TRY(r.required_string("resourceId"));
  work.unit_id = TRY(r.required_string("unitId"));
  work.fragment_id = TRY(r.required_string("fragmentId"));
  work.fragment_hash = TRY(r.required_string("fragmentHash"));
  work.wire_bytes = TRY(read_required(r, "wireBytes", json::read_u64));
  TRY(r.finish());
  return work;
}

json::JsonResult<CoverageUnitWork> read_unit_work(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct CoverageUnitWork", json::UnknownKeys::Refuse));
  CoverageUnitWork unit;
  unit.resource_id = TRY(r.required_string("resourceId"));
  unit.unit_id = TRY(r.required_string("unitId"));
  TRY(r.finish());
  return unit;
}

// Unknown keys are ignored at this level because the keys depend on the kind, while the fragment
// and unit objects inside refuse them. The cases follow the order of kKindNames, with its last
// name handled by the default.
json::JsonResult<CoverageScheduleAction> read_coverage_action(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "enum CoverageScheduleAction", json::UnknownKeys::Ignore));
  const std::size_t kind = TRY(read_required(
      r, "kind", [](const json::Node& n) { return json::read_enum<std::size_t>(n, kKindNames); }));
  switch (kind) {
    case 0:
      return MapBatch{TRY(read_required(
          r, "fragments", [](const json::Node& n) { return json::read_list(n, read_fragment_work); }))};
    case 1:
      return FinalizeUnits{TRY(
          read_required(r, "units", [](const json::Node& n) { return json::read_list(n, read_unit_work); }))};
    case 2: return SubmitAnswer{};
    case 3: return CoverageIncomplete{};
    default: return WorkBudgetExhausted{};
  }
}

json::JsonResult<CoverageScheduleAction> parse_coverage_action(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_coverage_action(node);
}

}  // namespace orvo::core::coverage_scheduler
