#pragma once
// The frozen reading material of document-agent runs in the store: a task's
// resource selection (task_resource_selections), a run's manifest
// (task_resource_manifests) and a run's coverage ledger, kept both as its
// JSON payload with its hash (task_coverage_ledgers) and as one row per unit
// and fragment entry (task_coverage_units, task_coverage_fragments), which
// the schema indexes by run and state.
//
// Every primitive runs on the caller's connection inside the caller's
// transaction, never begins, commits or rolls back, and returns at the first
// failure; the caller's rollback then removes whatever was written. JSON
// bodies are measured on their serialised bytes before anything is written,
// and in SQL (length(CAST(... AS BLOB))) before they are read. A ledger is
// replaced only under the hash its writer loaded (compare-and-swap), so a
// writer holding an older ledger can never overwrite newer progress.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/coverage/coverage_ledger.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/time/utc_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::core::task {
struct AgentTask;
}

namespace orvo::storage::agent_run_repository {

inline constexpr std::int64_t kMaxSelectionJsonBytes = 131'072;
inline constexpr std::int64_t kMaxManifestJsonBytes = 262'144;
inline constexpr std::int64_t kMaxLedgerJsonBytes = 524'288;

// The refusal contexts of the three bounds (TaskContextTooLarge).
inline constexpr std::string_view kSelectionContext = "Resource Selection";
inline constexpr std::string_view kManifestContext = "Resource Manifest";
inline constexpr std::string_view kLedgerContext = "Coverage Ledger";

// The conversion of every ordinal, sequence, byte offset and count written
// or compared: InvalidData "Resource ordinal overflow" above INT64_MAX.
[[nodiscard]] StorageResult<std::int64_t> usize_to_i64(std::uint64_t value);

// Freezes the selection of a new document-agent task, in the transaction that
// stores the queued task (after its row). The same selection again writes
// nothing and succeeds whatever the task's state; another one is refused
// ("Resource Selection is immutable after Preflight"). The task row must be
// queued, at attempt 0, "document-loop-v1" and of the task's scope hash.
// `clock` is what the selection's scope checks read.
[[nodiscard]] StorageResult<void> insert_resource_selection(
    Database& db, const core::task::AgentTask& task,
    const core::resource_workspace::ResourceSelection& selection, std::string_view created_at,
    const core::UtcClock& clock);

// Stores a run's manifest (after its run row) and, when `ledger` is given,
// the ledger with its normalised rows, all stamped `created_at`. The selection
// must be the task's stored one, byte for byte.
[[nodiscard]] StorageResult<void> insert_resource_workspace(
    Database& db, std::string_view run_id, std::string_view task_id,
    const core::resource_workspace::ResourceSelection& selection,
    const core::resource_workspace::ResourceWorkspace& workspace,
    const core::coverage::CoverageLedger* ledger, std::string_view created_at);

// One unit row per unit entry and one fragment row per fragment entry, in
// workspace order (a unit before its fragments); units the ledger does not
// cover get no rows. Ends with the row counts checked against the entries.
[[nodiscard]] StorageResult<void> insert_coverage_entries(
    Database& db, std::string_view run_id,
    std::span<const core::resource_workspace::ResourceWorkspaceItem> items,
    std::span<const core::coverage::CoverageLedgerEntry> entries);

// Replaces the run's ledger provided the stored hash is still
// `expected_ledger_hash`, and moves every row to its entry's new state; the
// workspace-derived columns are never rewritten.
[[nodiscard]] StorageResult<void> update_coverage_ledger_in_transaction(
    Database& db, std::string_view run_id, const core::resource_workspace::ResourceSelection& selection,
    const core::resource_workspace::ResourceWorkspace& workspace, std::string_view expected_ledger_hash,
    const core::coverage::CoverageLedger& ledger, std::string_view updated_at);

// Runs `sql` (one text parameter; columns: the JSON text and its length in
// bytes) for `key`: absent without a row; TaskContextTooLarge(`context`) when
// the length is negative or above `limit`.
[[nodiscard]] StorageResult<std::optional<std::string>> load_bounded_json(Database& db, std::string_view sql,
                                                                          std::string_view key,
                                                                          std::int64_t limit,
                                                                          std::string_view context);

// Proves that the run's unit and fragment rows equal the ledger's entries, in
// order, and the workspace's units and fragments.
[[nodiscard]] StorageResult<void> validate_normalized_coverage_rows(
    Database& db, std::string_view run_id, const core::resource_workspace::ResourceWorkspace& workspace,
    const core::coverage::CoverageLedger& ledger);

// The task's stored selection, read under its bound and checked against its
// hash column; absent without a row.
[[nodiscard]] StorageResult<std::optional<core::resource_workspace::ResourceSelection>>
load_resource_selection(Database& db, std::string_view task_id);

// The run's stored manifest, read under its bound; its hash and selection
// hash columns must equal the JSON's. Absent without a row.
[[nodiscard]] StorageResult<std::optional<core::resource_workspace::ResourceManifest>> load_resource_manifest(
    Database& db, std::string_view run_id);

// The run's ledger: JSON, its length and its hash read by one statement
// under the bound, validated against the workspace and the selection, and
// its rows checked. Absent without a ledger row.
[[nodiscard]] StorageResult<std::optional<core::coverage::CoverageLedger>> load_coverage_ledger(
    Database& db, std::string_view run_id, const core::resource_workspace::ResourceSelection& selection,
    const core::resource_workspace::ResourceWorkspace& workspace);

}  // namespace orvo::storage::agent_run_repository
