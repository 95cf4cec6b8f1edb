/*
 * Keeps a task's frozen resource selection, and a run's resource manifest and coverage ledger, in
 * SQLite, and refuses to return stored data that disagrees with itself. The selection must be
 * stored first, while the task is still queued; the manifest and optional ledger of a run are then
 * accepted only against that same selection. A ledger is held twice, as one JSON payload with its
 * hash and as a row per unit and fragment, and both forms are written together and compared on
 * load. Later ledger changes go through a swap keyed on the hash the caller last read. Nothing
 * here begins, commits or rolls back a transaction, so writes made before a failure are left for
 * the caller to undo.
 */
#include "storage/agent_run_repository/resource_workspace_repository.h"

#include <sqlite3.h>

#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "core/tasks/agent_task.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/task_columns.h"

namespace orvo::storage::agent_run_repository {
namespace {

namespace rw = core::resource_workspace;
namespace cov = core::coverage;

// Used both when a different selection is already stored and when the row read back after the
// insert differs from what was bound.
constexpr std::string_view kSelectionImmutable = "Resource Selection is immutable after Preflight";
constexpr std::string_view kSelectionNotQueued =
    "Resource Selection must be frozen with the queued Task before the first Run";
// Returned when a run's workspace is stored with a selection that is absent from the task or
// differs from the stored one.
constexpr std::string_view kSelectionMismatch = "Resource Selection does not match the persisted Preflight";

StorageError rw_invalid(std::string_view text) { return StorageError::invalid_data(std::string(text)); }

// SQLite's no-rows condition, for reads that require their row.
StorageError rw_no_rows() {
  return StorageError::sqlite({SQLITE_ERROR, SQLITE_ERROR, "query returned no rows"});
}

// Passes the text through unchanged when it fits; a body of exactly `limit` bytes is accepted. The
// limit must not be negative, since the cast would turn it into a huge unsigned bound.
StorageResult<std::string> bounded_body(std::string json, std::int64_t limit, std::string_view context) {
  if (static_cast<std::uint64_t>(json.size()) > static_cast<std::uint64_t>(limit)) {
    return std::unexpected(StorageError::task_context_too_large(std::string(context)));
  }
  return json;
}

// An absent code stays absent instead of becoming a text, so the same helper serves for writing
// the column and for comparing it in entry_columns_match.
std::optional<std::string> failure_text(const std::optional<cov::CoverageFailureCode>& code) {
  if (!code) return std::nullopt;
  return std::string(cov::failure_code_text(*code));
}

struct StoredSelection {
  std::string json;
  std::string hash;
};

// S1: the task's stored selection JSON and hash; absent without a row.
StorageResult<std::optional<StoredSelection>> stored_selection(Database& db, std::string_view task_id) {
  Statement query = TRY(
      db.prepare("SELECT selection_json, selection_hash FROM task_resource_selections WHERE task_id = ?1"));
  TRY(query.bind_all(task_id));
  if (!TRY(query.step())) return std::optional<StoredSelection>();
  return std::optional<StoredSelection>(
      StoredSelection{TRY(query.column_text(0)), TRY(query.column_text(1))});
}

using EntryKey =
    std::tuple<cov::CoverageEntryKind, std::string_view, std::string_view, std::optional<std::string_view>>;

// The key holds views into the entry's own strings, so a map of these keys must not outlive the
// entries or see them modified. The fragment part is absent when the entry has no fragment id,
// which is how a unit is looked up.
EntryKey key_of(const cov::CoverageLedgerEntry& entry) {
  std::optional<std::string_view> fragment;
  if (entry.fragment_id) fragment = *entry.fragment_id;
  return {entry.kind, entry.resource_id, entry.unit_id, fragment};
}

// Compares the four columns that change as coverage progresses. An absent optional equals only
// another absent one, so a digest id stored where the ledger has none counts as a mismatch.
bool entry_columns_match(const cov::CoverageLedgerEntry& entry, std::string_view state,
                         const std::optional<std::string>& failure_code,
                         const std::optional<std::string>& digest_id,
                         const std::optional<std::string>& digest_payload_hash) {
  return state == cov::entry_state_text(entry.state) && failure_code == failure_text(entry.failure_code) &&
         digest_id == entry.digest_id && digest_payload_hash == entry.digest_payload_hash;
}

}  // namespace

// SQLite integers are signed 64-bit, so 9223372036854775807 passes and 9223372036854775808 is
// refused instead of wrapping to a negative number. The same check serves ordinals, sequences and
// byte offsets, all under the one error text.
StorageResult<std::int64_t> usize_to_i64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(rw_invalid("Resource ordinal overflow"));
  }
  return static_cast<std::int64_t>(value);
}

// Stores the selection once per task. Repeating the call with the same content succeeds without a
// write, while other content is refused.
StorageResult<void> insert_resource_selection(Database& db, const core::task::AgentTask& task,
                                              const rw::ResourceSelection& selection,
                                              std::string_view created_at, const core::UtcClock& clock) {
  if (task.execution_mode != core::task::TaskExecutionMode::DocumentLoopV1) {
    return std::unexpected(rw_invalid("Resource Selection requires a Document Agent task"));
  }
  // Checked against the task's scope before the first database access, so an invalid selection is
  // refused even when an identical row already exists.
  TRY(selection.validate(task.scope, clock));
  const std::string json =
      TRY(bounded_body(rw::resource_selection_json(selection), kMaxSelectionJsonBytes, kSelectionContext));

  // This comes before the status check on purpose of order: an identical repeat succeeds even
  // after the task has left the queue. The JSON is compared as text, so the serializer must give
  // the same bytes for the same selection.
  if (const auto existing = TRY(stored_selection(db, task.id))) {
    if (existing->json == json && existing->hash == selection.selection_hash) return {};
    return std::unexpected(rw_invalid(kSelectionImmutable));
  }

  // The task's stored row decides, not the caller's object, which may have been loaded before the
  // row changed.
  Statement task_row =
      TRY(db.prepare("SELECT status, attempt, execution_mode, scope_hash FROM tasks WHERE task_id = ?1"));
  TRY(task_row.bind_all(task.id));
  if (!TRY(task_row.step())) return std::unexpected(rw_no_rows());
  const std::string status = TRY(task_row.column_text(0));
  const std::int64_t attempt = TRY(task_row.column_int64(1));
  const std::string mode = TRY(task_row.column_text(2));
  const std::string scope_hash = TRY(task_row.column_text(3));
  // The selection can be added only before the first run. A task that is queued again with attempt
  // 1 is refused, as is one whose stored scope hash differs from the scope the selection was just
  // validated against.
  if (status != task_status_column(core::task::TaskStatus::Queued) || attempt != 0 ||
      mode != task_execution_mode_column(core::task::TaskExecutionMode::DocumentLoopV1) ||
      scope_hash != task.scope_hash) {
    return std::unexpected(rw_invalid(kSelectionNotQueued));
  }

  Statement insert = TRY(
      db.prepare("INSERT INTO task_resource_selections (task_id, selection_json, selection_hash, created_at) "
                 "VALUES (?1, ?2, ?3, ?4)"));
  TRY(insert.bind_all(task.id, json, selection.selection_hash, created_at));
  TRY(insert.run());

  // Reads the row back, so success is reported only when the stored text and hash equal the ones
  // that were bound.
  const auto written = TRY(stored_selection(db, task.id));
  if (!written) return std::unexpected(rw_no_rows());
  if (written->json != json || written->hash != selection.selection_hash) {
    return std::unexpected(rw_invalid(kSelectionImmutable));
  }
  return {};
}

// Stores the manifest of a run and, when `ledger` is not null, its ledger and the normalized rows.
// With a null ledger only the manifest row is written.
StorageResult<void> insert_resource_workspace(Database& db, std::string_view run_id, std::string_view task_id,
                                              const rw::ResourceSelection& selection,
                                              const rw::ResourceWorkspace& workspace,
                                              const cov::CoverageLedger* ledger,
                                              std::string_view created_at) {
  // Both the JSON and the hash must equal the task's stored selection, which ties the run to what
  // was frozen by insert_resource_selection.
  const auto stored = TRY(stored_selection(db, task_id));
  const std::string selection_json = rw::resource_selection_json(selection);
  if (!stored || stored->json != selection_json || stored->hash != selection.selection_hash) {
    return std::unexpected(rw_invalid(kSelectionMismatch));
  }
  const std::string manifest_json = TRY(
      bounded_body(rw::resource_manifest_json(workspace.manifest), kMaxManifestJsonBytes, kManifestContext));
  // The ledger is serialized and measured before the manifest is inserted, so an oversized ledger
  // fails without any row having been written.
  std::string ledger_json;
  if (ledger) {
    ledger_json = TRY(bounded_body(cov::coverage_ledger_payload_json(ledger->payload), kMaxLedgerJsonBytes,
                                   kLedgerContext));
  }

  Statement manifest =
      TRY(db.prepare("INSERT INTO task_resource_manifests (run_id, manifest_json, manifest_hash, "
                     "selection_hash, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)"));
  // The selection hash column is taken from the selection, while load_resource_manifest compares
  // it with the hash inside the manifest. The two must agree, or the stored manifest cannot be
  // loaded again.
  TRY(manifest.bind_all(run_id, manifest_json, workspace.manifest.manifest_hash, selection.selection_hash,
                        created_at));
  TRY(manifest.run());
  if (!ledger) return {};

  Statement ledger_row =
      TRY(db.prepare("INSERT INTO task_coverage_ledgers (run_id, ledger_json, ledger_hash, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4)"));
  TRY(ledger_row.bind_all(run_id, ledger_json, ledger->hash, created_at));
  TRY(ledger_row.run());
  return insert_coverage_entries(db, run_id, workspace.items, ledger->payload.entries);
}

// Joins two sources by key: the workspace items give ordinals, locators, byte ranges and content
// hashes, and the ledger entries give state, failure code and digest. The closing row count proves
// that each entry found its place.
StorageResult<void> insert_coverage_entries(Database& db, std::string_view run_id,
                                            std::span<const rw::ResourceWorkspaceItem> items,
                                            std::span<const cov::CoverageLedgerEntry> entries) {
  // Holds pointers into `entries`, which therefore has to stay in place for the whole call.
  std::map<EntryKey, const cov::CoverageLedgerEntry*> by_key;
  std::int64_t unit_entries = 0;
  std::int64_t fragment_entries = 0;
  for (const auto& entry : entries) {
    // A duplicate key is dropped by emplace but still counted below. Two entries for the same unit
    // give one row against a count of 2, and the final check refuses them.
    by_key.emplace(key_of(entry), &entry);
    (entry.kind == cov::CoverageEntryKind::Unit ? unit_entries : fragment_entries) += 1;
  }

  // With no entries there is nothing to prepare or insert, but the count below still runs and then
  // requires that the run has no rows at all.
  if (!by_key.empty()) {
    Statement unit_insert = TRY(db.prepare(
        "INSERT INTO task_coverage_units (run_id, resource_id, unit_id, ordinal, locator_json, unit_hash, "
        "state, "
        "failure_code, digest_id, digest_payload_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    Statement fragment_insert =
        TRY(db.prepare("INSERT INTO task_coverage_fragments (run_id, resource_id, unit_id, fragment_id, "
                       "sequence, byte_start, "
                       "byte_end, fragment_hash, state, failure_code, digest_id, digest_payload_hash) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"));
    for (const auto& item : items) {
      for (const auto& unit : item.units) {
        const auto found =
            by_key.find(EntryKey{cov::CoverageEntryKind::Unit, item.resource_id, unit.unit_id, std::nullopt});
        // A unit the ledger doesn't list is skipped together with its fragments. If the workspace
        // has 3 units and the ledger lists 2 of them, 2 rows are written and the count still
        // agrees.
        if (found == by_key.end()) continue;
        const cov::CoverageLedgerEntry& entry = *found->second;
        const std::string locator = rw::unit_locator_json(unit.locator);
        const std::int64_t ordinal = TRY(usize_to_i64(unit.ordinal));
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before the bindings of each row.
        unit_insert.reset();
        TRY(unit_insert.bind_all(run_id, item.resource_id, unit.unit_id, ordinal, locator, unit.unit_hash,
                                 cov::entry_state_text(entry.state), failure_text(entry.failure_code),
                                 entry.digest_id, entry.digest_payload_hash));
        TRY(unit_insert.run());
        for (const auto& fragment : unit.fragments) {
          const auto fragment_found =
              by_key.find(EntryKey{cov::CoverageEntryKind::Fragment, item.resource_id, unit.unit_id,
                                   std::string_view(fragment.fragment_id)});
          // Unlike a unit, a fragment may not be left out: once its unit is listed, each of the
          // unit's fragments needs an entry of its own.
          if (fragment_found == by_key.end()) {
            return std::unexpected(rw_invalid("Coverage Fragment is missing from its Ledger"));
          }
          const cov::CoverageLedgerEntry& fragment_entry = *fragment_found->second;
          const std::int64_t sequence = TRY(usize_to_i64(fragment.sequence));
          const std::int64_t byte_start = TRY(usize_to_i64(fragment.byte_start));
          const std::int64_t byte_end = TRY(usize_to_i64(fragment.byte_end));
          fragment_insert.reset();
          TRY(fragment_insert.bind_all(run_id, item.resource_id, unit.unit_id, fragment.fragment_id, sequence,
                                       byte_start, byte_end, fragment.fragment_hash,
                                       cov::entry_state_text(fragment_entry.state),
                                       failure_text(fragment_entry.failure_code), fragment_entry.digest_id,
                                       fragment_entry.digest_payload_hash));
          TRY(fragment_insert.run());
        }
      }
    }
  }

  // Counts all rows of the run, not only those added here, so rows already present for this run
  // also make the check fail.
  Statement counts =
      TRY(db.prepare("SELECT (SELECT COUNT(*) FROM task_coverage_units WHERE run_id = ?1), "
                     "(SELECT COUNT(*) FROM task_coverage_fragments WHERE run_id = ?1)"));
  TRY(counts.bind_all(run_id));
  if (!TRY(counts.step())) return std::unexpected(rw_no_rows());
  // Catches ledger entries that the workspace walk never reached. With 3 unit entries, one naming
  // a unit the workspace lacks, only 2 rows exist and 2 != 3 is refused. The rows are already
  // inserted by then, so the caller has to roll back.
  if (TRY(counts.column_int64(0)) != unit_entries || TRY(counts.column_int64(1)) != fragment_entries) {
    return std::unexpected(rw_invalid("normalized Coverage rows do not match the Ledger"));
  }
  return {};
}

// Replaces a run's ledger if it still has the hash the caller loaded, then carries each entry's
// state into its normalized row. A failure in the row loop comes after the payload was swapped, so
// both belong in one transaction.
StorageResult<void> update_coverage_ledger_in_transaction(Database& db, std::string_view run_id,
                                                          const rw::ResourceSelection& selection,
                                                          const rw::ResourceWorkspace& workspace,
                                                          std::string_view expected_ledger_hash,
                                                          const cov::CoverageLedger& ledger,
                                                          std::string_view updated_at) {
  TRY(ledger.validate(workspace, selection));
  const std::string json = TRY(
      bounded_body(cov::coverage_ledger_payload_json(ledger.payload), kMaxLedgerJsonBytes, kLedgerContext));
  // The old hash in the WHERE clause acts as a version number. Of two callers that loaded the same
  // hash, the second to write a different ledger matches no row.
  Statement swap =
      TRY(db.prepare("UPDATE task_coverage_ledgers SET ledger_json = ?3, ledger_hash = ?4, updated_at = ?5 "
                     "WHERE run_id = ?1 AND ledger_hash = ?2"));
  TRY(swap.bind_all(run_id, expected_ledger_hash, json, ledger.hash, updated_at));
  TRY(swap.run());
  // SQLite counts a matched row even when its values stay the same, so writing an identical ledger
  // still gives 1. A run without a ledger row gives 0 and gets the same error as a changed hash.
  if (db.last_changes() != 1) {
    return std::unexpected(rw_invalid("Coverage Ledger changed after the caller loaded it"));
  }

  // Only the progress columns are updated. Ordinals, locators, byte ranges and content hashes keep
  // the values written by insert_coverage_entries.
  Statement unit_update =
      TRY(db.prepare("UPDATE task_coverage_units SET state = ?4, failure_code = ?5, digest_id = ?6, "
                     "digest_payload_hash = ?7 "
                     "WHERE run_id = ?1 AND resource_id = ?2 AND unit_id = ?3"));
  Statement fragment_update =
      TRY(db.prepare("UPDATE task_coverage_fragments SET state = ?5, failure_code = ?6, digest_id = ?7, "
                     "digest_payload_hash = ?8 "
                     "WHERE run_id = ?1 AND resource_id = ?2 AND unit_id = ?3 AND fragment_id = ?4"));
  for (const auto& entry : ledger.payload.entries) {
    if (entry.kind == cov::CoverageEntryKind::Unit) {
      unit_update.reset();
      TRY(unit_update.bind_all(run_id, entry.resource_id, entry.unit_id, cov::entry_state_text(entry.state),
                               failure_text(entry.failure_code), entry.digest_id, entry.digest_payload_hash));
      TRY(unit_update.run());
    } else {
      fragment_update.reset();
      TRY(fragment_update.bind_all(run_id, entry.resource_id, entry.unit_id, entry.fragment_id,
                                   cov::entry_state_text(entry.state), failure_text(entry.failure_code),
                                   entry.digest_id, entry.digest_payload_hash));
      TRY(fragment_update.run());
    }
    // The count belongs to the update that has just run, so no other write may come between. An
    // entry without a row changes 0 rows and is refused, which means an update can't add units or
    // fragments.
    if (db.last_changes() != 1) {
      return std::unexpected(rw_invalid("Coverage Ledger entry set changed unexpectedly"));
    }
  }
  return {};
}

// The query must select the text as column 0 and its byte length as column 1, and take `key` as
// its only parameter. No row gives an empty optional, not an error.
StorageResult<std::optional<std::string>> load_bounded_json(Database& db, std::string_view sql,
                                                            std::string_view key, std::int64_t limit,
                                                            std::string_view context) {
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(key));
  if (!TRY(query.step())) return std::optional<std::string>();
  const std::int64_t length = TRY(query.column_int64(1));
  // The length is tested before the text column is read, so an oversized body is never copied into
  // a string.
  if (length < 0 || length > limit) {
    return std::unexpected(StorageError::task_context_too_large(std::string(context)));
  }
  return std::optional<std::string>(TRY(query.column_text(0)));
}

// Compares rows and ledger entries pairwise by position, units first and then fragments. The
// ledger must therefore list its entries in the order the two queries sort by; the same set in
// another order is refused.
StorageResult<void> validate_normalized_coverage_rows(Database& db, std::string_view run_id,
                                                      const rw::ResourceWorkspace& workspace,
                                                      const cov::CoverageLedger& ledger) {
  // The fields stand in the order of the SELECT columns, because each row is filled by position.
  // Changing one order means changing the other.
  struct UnitRow {
    std::string resource_id, unit_id;
    std::int64_t ordinal;
    std::string locator_json, unit_hash, state;
    std::optional<std::string> failure_code, digest_id, digest_payload_hash;
  };
  std::vector<UnitRow> unit_rows;
  {
    Statement query = TRY(db.prepare(
        "SELECT resource_id, unit_id, ordinal, locator_json, unit_hash, state, failure_code, digest_id, "
        "digest_payload_hash FROM task_coverage_units WHERE run_id = ?1 ORDER BY resource_id, ordinal"));
    TRY(query.bind_all(run_id));
    while (TRY(query.step())) {
      unit_rows.push_back({TRY(query.column_text(0)), TRY(query.column_text(1)), TRY(query.column_int64(2)),
                           TRY(query.column_text(3)), TRY(query.column_text(4)), TRY(query.column_text(5)),
                           TRY(query.column_optional_text(6)), TRY(query.column_optional_text(7)),
                           TRY(query.column_optional_text(8))});
    }
  }
  std::vector<const cov::CoverageLedgerEntry*> unit_entries;
  std::vector<const cov::CoverageLedgerEntry*> fragment_entries;
  // Splits the ledger by kind while keeping its order, so unit and fragment entries may be
  // interleaved in the payload.
  for (const auto& entry : ledger.payload.entries) {
    (entry.kind == cov::CoverageEntryKind::Unit ? unit_entries : fragment_entries).push_back(&entry);
  }
  // Equal sizes are also what makes it valid to index both vectors with the same `i` below.
  if (unit_entries.size() != unit_rows.size()) {
    return std::unexpected(rw_invalid("normalized Coverage Unit rows are incomplete"));
  }
  for (std::size_t i = 0; i < unit_rows.size(); ++i) {
    const UnitRow& row = unit_rows[i];
    const cov::CoverageLedgerEntry& entry = *unit_entries[i];
    const rw::ResourceUnit* unit = workspace.unit(entry.resource_id, entry.unit_id);
    // The entry names a unit that the given workspace doesn't have, so there is nothing to compare
    // the stored ordinal, locator and hash with.
    if (!unit) return std::unexpected(rw_invalid("Coverage Unit locator is stale"));
    // Locators are compared as parsed values, so a stored JSON text that is merely formatted
    // differently still matches.
    const rw::ResourceUnitLocator locator = TRY(from_json_result(rw::parse_unit_locator(row.locator_json)));
    const std::int64_t ordinal = TRY(usize_to_i64(unit->ordinal));
    // Identity is checked against the ledger entry, position and content against the workspace,
    // and progress against the entry again. One differing column is enough to refuse the whole
    // ledger.
    if (row.resource_id != entry.resource_id || row.unit_id != entry.unit_id || row.ordinal != ordinal ||
        locator != unit->locator || row.unit_hash != unit->unit_hash ||
        !entry_columns_match(entry, row.state, row.failure_code, row.digest_id, row.digest_payload_hash)) {
      return std::unexpected(rw_invalid("normalized Coverage Unit row is invalid"));
    }
  }

  // Filled by position like UnitRow, so its fields must follow the column order of the fragment
  // query.
  struct FragmentRow {
    std::string resource_id, unit_id, fragment_id;
    std::int64_t sequence, byte_start, byte_end;
    std::string fragment_hash, state;
    std::optional<std::string> failure_code, digest_id, digest_payload_hash;
  };
  std::vector<FragmentRow> fragment_rows;
  {
    // Fragments are sorted by unit id, not by the unit's ordinal as in the unit query. The
    // ledger's fragment entries must follow this order within a resource for the pairs to line up.
    Statement query = TRY(db.prepare(
        "SELECT resource_id, unit_id, fragment_id, sequence, byte_start, byte_end, fragment_hash, state, "
        "failure_code, digest_id, digest_payload_hash FROM task_coverage_fragments WHERE run_id = ?1 "
        "ORDER BY resource_id, unit_id, sequence"));
    TRY(query.bind_all(run_id));
    while (TRY(query.step())) {
      fragment_rows.push_back(
          {TRY(query.column_text(0)), TRY(query.column_text(1)), TRY(query.column_text(2)),
           TRY(query.column_int64(3)), TRY(query.column_int64(4)), TRY(query.column_int64(5)),
           TRY(query.column_text(6)), TRY(query.column_text(7)), TRY(query.column_optional_text(8)),
           TRY(query.column_optional_text(9)), TRY(query.column_optional_text(10))});
    }
  }
  if (fragment_entries.size() != fragment_rows.size()) {
    return std::unexpected(rw_invalid("normalized Coverage Fragment rows are incomplete"));
  }
  for (std::size_t i = 0; i < fragment_rows.size(); ++i) {
    const FragmentRow& row = fragment_rows[i];
    const cov::CoverageLedgerEntry& entry = *fragment_entries[i];
    const rw::ResourceFragment* fragment =
        workspace.fragment(entry.resource_id, entry.unit_id, entry.fragment_id.value_or(std::string()));
    if (!fragment) return std::unexpected(rw_invalid("Coverage Fragment locator is stale"));
    const std::int64_t sequence = TRY(usize_to_i64(fragment->sequence));
    const std::int64_t byte_start = TRY(usize_to_i64(fragment->byte_start));
    const std::int64_t byte_end = TRY(usize_to_i64(fragment->byte_end));
    // An entry without a fragment id was looked up above with an empty one. Testing for the id
    // here refuses such an entry, and must stay ahead of the dereference that follows it.
    if (row.resource_id != entry.resource_id || row.unit_id != entry.unit_id || !entry.fragment_id ||
        row.fragment_id != *entry.fragment_id || row.sequence != sequence || row.byte_start != byte_start ||
        row.byte_end != byte_end || row.fragment_hash != fragment->fragment_hash ||
        !entry_columns_match(entry, row.state, row.failure_code, row.digest_id, row.digest_payload_hash)) {
      return std::unexpected(rw_invalid("normalized Coverage Fragment row is invalid"));
    }
  }
  return {};
}

// Returns the task's selection, or an empty optional when none was stored. Size, parsing and hash
// are checked in that order.
StorageResult<std::optional<rw::ResourceSelection>> load_resource_selection(Database& db,
                                                                            std::string_view task_id) {
  // The cast to BLOB makes length() count bytes, as the limit does. For text SQLite counts
  // characters, so "é" would measure 1 instead of its 2 bytes in UTF-8.
  Statement query =
      TRY(db.prepare("SELECT selection_json, length(CAST(selection_json AS BLOB)), selection_hash FROM "
                     "task_resource_selections "
                     "WHERE task_id = ?1"));
  TRY(query.bind_all(task_id));
  if (!TRY(query.step())) return std::optional<rw::ResourceSelection>();
  const std::int64_t length = TRY(query.column_int64(1));
  if (length < 0 || length > kMaxSelectionJsonBytes) {
    return std::unexpected(StorageError::task_context_too_large(std::string(kSelectionContext)));
  }
  const std::string json = TRY(query.column_text(0));
  const std::string hash = TRY(query.column_text(2));
  rw::ResourceSelection selection = TRY(from_json_result(rw::parse_resource_selection(json)));
  // The hash carried by the parsed payload must equal the column beside it, so a change to only
  // one of the two is noticed.
  if (selection.selection_hash != hash) {
    return std::unexpected(rw_invalid("persisted Resource Selection Hash does not match its payload"));
  }
  return std::optional<rw::ResourceSelection>(std::move(selection));
}

// Follows the same steps as load_resource_selection, but is keyed by run and has two hashes to
// compare.
StorageResult<std::optional<rw::ResourceManifest>> load_resource_manifest(Database& db,
                                                                          std::string_view run_id) {
  Statement query = TRY(
      db.prepare("SELECT manifest_json, length(CAST(manifest_json AS BLOB)), manifest_hash, selection_hash "
                 "FROM task_resource_manifests WHERE run_id = ?1"));
  TRY(query.bind_all(run_id));
  if (!TRY(query.step())) return std::optional<rw::ResourceManifest>();
  const std::int64_t length = TRY(query.column_int64(1));
  if (length < 0 || length > kMaxManifestJsonBytes) {
    return std::unexpected(StorageError::task_context_too_large(std::string(kManifestContext)));
  }
  const std::string json = TRY(query.column_text(0));
  rw::ResourceManifest manifest = TRY(from_json_result(rw::parse_resource_manifest(json)));
  // The manifest's own hash and the hash of the selection it was built from are both held in the
  // payload and in columns, and both pairs must agree.
  if (manifest.manifest_hash != TRY(query.column_text(2)) ||
      manifest.selection_hash != TRY(query.column_text(3))) {
    return std::unexpected(rw_invalid("persisted Resource Manifest Hashes do not match its payload"));
  }
  return std::optional<rw::ResourceManifest>(std::move(manifest));
}

// Rebuilds the ledger against the given selection and workspace, so those have to be loaded first.
// An empty optional means the run has no ledger row, as after an insert with a null ledger.
StorageResult<std::optional<cov::CoverageLedger>> load_coverage_ledger(
    Database& db, std::string_view run_id, const rw::ResourceSelection& selection,
    const rw::ResourceWorkspace& workspace) {
  // JSON, length and hash in one statement: another connection committing a
  // step between two reads would otherwise pair a payload with a foreign hash.
  Statement query = TRY(db.prepare(
      "SELECT ledger_json, length(CAST(ledger_json AS BLOB)), ledger_hash FROM task_coverage_ledgers "
      "WHERE run_id = ?1"));
  TRY(query.bind_all(run_id));
  if (!TRY(query.step())) return std::optional<cov::CoverageLedger>();
  const std::int64_t length = TRY(query.column_int64(1));
  if (length < 0 || length > kMaxLedgerJsonBytes) {
    return std::unexpected(StorageError::task_context_too_large(std::string(kLedgerContext)));
  }
  const std::string json = TRY(query.column_text(0));
  std::string hash = TRY(query.column_text(2));
  cov::CoverageLedgerPayload payload = TRY(from_json_result(cov::parse_coverage_ledger_payload(json)));
  // The stored hash goes in with the payload, so the ledger is built from the pair that was read
  // together in one row.
  cov::CoverageLedger ledger =
      TRY(cov::CoverageLedger::from_payload(workspace, selection, std::move(payload), std::move(hash)));
  // The normalized rows are read by later statements than the payload. A surrounding transaction
  // keeps them on the same state; otherwise a step committed in between can show up here as a
  // mismatch.
  TRY(validate_normalized_coverage_rows(db, run_id, workspace, ledger));
  return std::optional<cov::CoverageLedger>(std::move(ledger));
}

}  // namespace orvo::storage::agent_run_repository
