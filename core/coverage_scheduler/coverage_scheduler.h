#pragma once
// The coverage scheduler: picks the next model call of a full-coverage answer
// from the ledger (a map batch of fragments, a set of observed units to
// finalize, the answer, or one of two ways of stopping) within the calls a
// run has left, and estimates a run's calls before it starts. Pure functions;
// neither keeps state between calls. Failures are
// DomainError::InvalidResourceWorkspace with fixed messages.
//
// JSON: work objects refuse unknown and repeated keys; action objects take
// `kind` (and their list) and ignore other keys.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain_error.h"
#include "core/json/json_error.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::coverage {
struct CoverageLedger;
}

namespace orvo::core::resource_workspace {
struct ResourceManifest;
}

namespace orvo::core::coverage_scheduler {

struct CoverageSchedulerLimits {
  std::uint64_t max_wire_bytes = 10240;
  std::uint64_t max_fragments_per_batch = 4;
  std::uint64_t max_units_per_finalize = 4;
  std::uint32_t remaining_model_calls = 0;
  std::uint32_t version = 1;
  friend bool operator==(const CoverageSchedulerLimits&, const CoverageSchedulerLimits&) = default;
};

struct CoverageFragmentWork {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string fragment_hash;
  std::uint64_t wire_bytes = 0;
  friend bool operator==(const CoverageFragmentWork&, const CoverageFragmentWork&) = default;
};

struct CoverageUnitWork {
  std::string resource_id;
  std::string unit_id;
  friend bool operator==(const CoverageUnitWork&, const CoverageUnitWork&) = default;
};

// "map_batch".
struct MapBatch {
  std::vector<CoverageFragmentWork> fragments;
  friend bool operator==(const MapBatch&, const MapBatch&) = default;
};
// "finalize_units".
struct FinalizeUnits {
  std::vector<CoverageUnitWork> units;
  friend bool operator==(const FinalizeUnits&, const FinalizeUnits&) = default;
};
// "submit_answer".
struct SubmitAnswer {
  friend bool operator==(const SubmitAnswer&, const SubmitAnswer&) = default;
};
// "coverage_incomplete".
struct CoverageIncomplete {
  friend bool operator==(const CoverageIncomplete&, const CoverageIncomplete&) = default;
};
// "work_budget_exhausted".
struct WorkBudgetExhausted {
  friend bool operator==(const WorkBudgetExhausted&, const WorkBudgetExhausted&) = default;
};

using CoverageScheduleAction =
    std::variant<MapBatch, FinalizeUnits, SubmitAnswer, CoverageIncomplete, WorkBudgetExhausted>;

struct CoverageCallEstimate {
  std::uint32_t map_calls = 0;
  std::uint32_t finalize_calls = 0;
  std::uint32_t answer_calls = 1;
  std::uint32_t planned_calls = 0;
  std::uint32_t worst_case_calls = 0;
  friend bool operator==(const CoverageCallEstimate&, const CoverageCallEstimate&) = default;
};

// Limits; the work list against the ledger's fragment entries; then the
// answer when complete, finalizing before mapping, a greedy map batch of the
// phase's fragments, or stopping. A map or finalize step needs two calls left
// (itself and the answer), the answer one.
[[nodiscard]] DomainResult<CoverageScheduleAction> next_coverage_action(
    const coverage::CoverageLedger& ledger, std::span<const CoverageFragmentWork> work,
    const CoverageSchedulerLimits& limits);

// Map calls by the same greedy packing over the whole list, finalize calls
// for the units of required resources, one answer call; planned and worst
// case (work items + units + 4) totals saturate at the 32-bit maximum.
[[nodiscard]] DomainResult<CoverageCallEstimate> coverage_call_estimate(
    const resource_workspace::ResourceManifest& manifest, std::span<const CoverageFragmentWork> work,
    const CoverageSchedulerLimits& limits);

// The JSON `kind` of an action.
[[nodiscard]] std::string_view action_kind_text(const CoverageScheduleAction& action);

void write_fragment_work(json::JsonWriter& out, const CoverageFragmentWork& work);
void write_coverage_action(json::JsonWriter& out, const CoverageScheduleAction& action);
[[nodiscard]] std::string coverage_action_json(const CoverageScheduleAction& action);
[[nodiscard]] json::JsonResult<CoverageFragmentWork> read_fragment_work(const json::Node& node);
[[nodiscard]] json::JsonResult<CoverageUnitWork> read_unit_work(const json::Node& node);
[[nodiscard]] json::JsonResult<CoverageScheduleAction> read_coverage_action(const json::Node& node);
[[nodiscard]] json::JsonResult<CoverageScheduleAction> parse_coverage_action(std::string_view text);

}  // namespace orvo::core::coverage_scheduler
