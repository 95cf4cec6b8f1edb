#pragma once
// What a full-coverage run shows the model for one fragment (its prompt
// item), the item's wire size by which the coverage scheduler packs batches,
// and how far a run's stored coverage ledger has come.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/coverage/coverage_ledger.h"
#include "core/resource_workspace/resource_manifest.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/resource_workspace/resource_workspace.h"
#include "desktop/document_agent_runtime/resource_provider.h"

namespace orvo::desktop::document_agent_runtime {

inline constexpr std::size_t kPromptQuestionMaxBytes = 2048;

// The same figures as the ledger's own counts.
using CoverageLedgerCounts = core::coverage::CoverageCounts;

// {"deterministicNameMatches", "expectedFragmentHash", "fragmentId",
// "resourceId", "text", "unitId"}; a question of 0 or over 2,048 bytes, or
// with NUL, is LimitExceeded; the name matches' failures pass through.
[[nodiscard]] ResourceResult<nlohmann::json> coverage_fragment_prompt_item(
    std::string_view question, std::string_view resource_id, std::string_view unit_id,
    const core::resource_workspace::ResourceFragment& fragment);

// The item's compact JSON length in bytes plus 1.
[[nodiscard]] ResourceResult<std::size_t> coverage_fragment_prompt_item_bytes(
    std::string_view question, std::string_view resource_id, std::string_view unit_id,
    const core::resource_workspace::ResourceFragment& fragment);

// The counts of the run's stored ledger, read against a provider built for
// the run's manifest (its failures pass through); a missing or unreadable
// ledger is StateInvalid.
[[nodiscard]] ResourceResult<CoverageLedgerCounts> persisted_coverage_counts(
    storage::ProfileStore& store, std::string_view task_id, std::string_view run_id,
    core::resource_workspace::ResourceSelection selection,
    const core::resource_workspace::ResourceManifest& manifest,
    const core::UtcClock& clock = core::system_utc_clock());

}  // namespace orvo::desktop::document_agent_runtime
