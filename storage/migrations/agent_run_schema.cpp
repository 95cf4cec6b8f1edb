// Schema of document-agent runs (journal, checkpoints) and of the resource
// selections, manifests and coverage ledgers they read through.
//
// A domain hash is "sha256:" and 64 lower-case hexadecimal digits; every such
// column carries the same check.

#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage::schema {

// Runs the whole script in one call. IF NOT EXISTS goes by name alone: a table that is already
// there keeps its old columns and checks, so an edit to the text below reaches new databases only.
// Deleting a task removes its runs, and through them their events and checkpoint, but SQLite
// follows these cascades only on a connection with foreign keys switched on.
StorageResult<void> create_agent_run_tables(Database& db) {
  // A task's attempts count from 1, and UNIQUE (task_id, attempt) lets only one run claim each
  // number. SQLite uses the partial index task_runs_active only for queries whose own WHERE limits
  // them to the states listed there. Event sequences may start at 0; a repeated number within a
  // run is refused, a gap is not. With run_id as its primary key, a run has at most one
  // checkpoint, so a newer one must replace the row; its event_sequence is a plain number, not a
  // reference to an event. contract_hash and checkpoint_hash are tested for a length of 64 only,
  // so a prefixed hash of 71 characters fails.
  return db.execute(R"sql(
CREATE TABLE IF NOT EXISTS task_runs (
  run_id TEXT PRIMARY KEY NOT NULL CHECK (length(run_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  protocol_version TEXT NOT NULL CHECK (length(protocol_version) > 0),
  runtime_version INTEGER NOT NULL CHECK (runtime_version > 0),
  contract_json TEXT NOT NULL CHECK (json_valid(contract_json)),
  contract_hash TEXT NOT NULL CHECK (length(contract_hash) = 64),
  state TEXT NOT NULL CHECK (state IN ('preparing', 'model_waiting', 'tool_executing', 'interrupted',
    'scope_change_required', 'finalizing', 'awaiting_review', 'completed_accepted', 'completed_no_change',
    'completed_rejected', 'completed_superseded', 'budget_exhausted', 'context_exhausted', 'failed', 'cancelled')),
  model_turns INTEGER NOT NULL DEFAULT 0 CHECK (model_turns >= 0),
  tool_calls INTEGER NOT NULL DEFAULT 0 CHECK (tool_calls >= 0),
  interruption_json TEXT CHECK (interruption_json IS NULL OR json_valid(interruption_json)),
  started_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  ended_at TEXT,
  UNIQUE (task_id, attempt)
) STRICT;
CREATE INDEX IF NOT EXISTS task_runs_by_task_attempt ON task_runs (task_id, attempt DESC);
CREATE INDEX IF NOT EXISTS task_runs_active ON task_runs (state, updated_at, run_id)
  WHERE state IN ('preparing', 'model_waiting', 'tool_executing', 'interrupted', 'finalizing', 'awaiting_review');

CREATE TABLE IF NOT EXISTS task_run_events (
  event_id TEXT PRIMARY KEY NOT NULL CHECK (length(event_id) > 0),
  run_id TEXT NOT NULL REFERENCES task_runs (run_id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  event_type TEXT NOT NULL CHECK (event_type IN ('run_created', 'state_changed', 'checkpoint_updated',
    'model_call_prepared', 'model_call_dispatched', 'model_call_completed', 'model_call_uncertain',
    'tool_call_completed', 'user_guidance_queued', 'uncertain_response_abandoned')),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  created_at TEXT NOT NULL,
  UNIQUE (run_id, sequence)
) STRICT;
CREATE INDEX IF NOT EXISTS task_run_events_by_run ON task_run_events (run_id, sequence);

CREATE TABLE IF NOT EXISTS task_run_checkpoints (
  run_id TEXT PRIMARY KEY NOT NULL REFERENCES task_runs (run_id) ON DELETE CASCADE,
  event_sequence INTEGER NOT NULL CHECK (event_sequence >= 0),
  checkpoint_json TEXT NOT NULL CHECK (json_valid(checkpoint_json)),
  checkpoint_hash TEXT NOT NULL CHECK (length(checkpoint_hash) = 64),
  updated_at TEXT NOT NULL
) STRICT;
)sql");
}

// A selection belongs to the task and is shared by its attempts, while manifests, ledgers, units
// and fragments belong to one run. Rows of the run tables therefore need their task_runs row first
// when foreign keys are enforced, and go when it is deleted. A manifest repeats the selection_hash
// as a value without a foreign key, so the database does not compare it with the task's current
// selection.
StorageResult<void> create_resource_workspace_tables(Database& db) {
  // The hash check adds up as 7 characters of prefix plus 64 digits, 71 in all; substr from 8
  // takes the digits, and the GLOB pattern matches if a single character lies outside 0-9a-f, so
  // 'A' is refused. Ordinals are unique within a resource, fragment sequences within a unit. A
  // fragment may be empty: byte_start 10 with byte_end 10 passes, 10 with 9 does not. WITHOUT
  // ROWID stores rows in primary key order, which keeps a run's units together. The by_state
  // indexes return one state of a run already sorted by resource and position.
  return db.execute(R"sql(
CREATE TABLE IF NOT EXISTS task_resource_selections (
  task_id TEXT PRIMARY KEY NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  selection_json TEXT NOT NULL CHECK (json_valid(selection_json)),
  selection_hash TEXT NOT NULL CHECK (length(selection_hash) = 71 AND substr(selection_hash, 1, 7) = 'sha256:'
    AND substr(selection_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  created_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS task_resource_manifests (
  run_id TEXT PRIMARY KEY NOT NULL REFERENCES task_runs (run_id) ON DELETE CASCADE,
  manifest_json TEXT NOT NULL CHECK (json_valid(manifest_json)),
  manifest_hash TEXT NOT NULL CHECK (length(manifest_hash) = 71 AND substr(manifest_hash, 1, 7) = 'sha256:'
    AND substr(manifest_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  selection_hash TEXT NOT NULL CHECK (length(selection_hash) = 71 AND substr(selection_hash, 1, 7) = 'sha256:'
    AND substr(selection_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  created_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS task_coverage_ledgers (
  run_id TEXT PRIMARY KEY NOT NULL REFERENCES task_runs (run_id) ON DELETE CASCADE,
  ledger_json TEXT NOT NULL CHECK (json_valid(ledger_json)),
  ledger_hash TEXT NOT NULL CHECK (length(ledger_hash) = 71 AND substr(ledger_hash, 1, 7) = 'sha256:'
    AND substr(ledger_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS task_coverage_units (
  run_id TEXT NOT NULL REFERENCES task_runs (run_id) ON DELETE CASCADE,
  resource_id TEXT NOT NULL CHECK (length(resource_id) BETWEEN 1 AND 64),
  unit_id TEXT NOT NULL CHECK (length(unit_id) BETWEEN 1 AND 64),
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  locator_json TEXT NOT NULL CHECK (json_valid(locator_json)),
  unit_hash TEXT NOT NULL CHECK (length(unit_hash) = 71 AND substr(unit_hash, 1, 7) = 'sha256:'
    AND substr(unit_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL CHECK (state IN ('unvisited', 'in_progress', 'observed', 'covered', 'failed', 'skipped')),
  failure_code TEXT CHECK (failure_code IS NULL
    OR failure_code IN ('read_failed', 'work_budget_exhausted', 'context_limit', 'user_skipped')),
  digest_id TEXT,
  digest_payload_hash TEXT CHECK (digest_payload_hash IS NULL OR (length(digest_payload_hash) = 71
    AND substr(digest_payload_hash, 1, 7) = 'sha256:' AND substr(digest_payload_hash, 8) NOT GLOB '*[^0-9a-f]*')),
  PRIMARY KEY (run_id, resource_id, unit_id),
  UNIQUE (run_id, resource_id, ordinal)
) WITHOUT ROWID, STRICT;
CREATE INDEX IF NOT EXISTS task_coverage_units_by_state
  ON task_coverage_units (run_id, state, resource_id, ordinal);

CREATE TABLE IF NOT EXISTS task_coverage_fragments (
  run_id TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  unit_id TEXT NOT NULL,
  fragment_id TEXT NOT NULL CHECK (length(fragment_id) BETWEEN 1 AND 64),
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  byte_start INTEGER NOT NULL CHECK (byte_start >= 0),
  byte_end INTEGER NOT NULL CHECK (byte_end >= byte_start),
  fragment_hash TEXT NOT NULL CHECK (length(fragment_hash) = 71 AND substr(fragment_hash, 1, 7) = 'sha256:'
    AND substr(fragment_hash, 8) NOT GLOB '*[^0-9a-f]*'),
  state TEXT NOT NULL CHECK (state IN ('unvisited', 'in_progress', 'observed', 'covered', 'failed', 'skipped')),
  failure_code TEXT CHECK (failure_code IS NULL
    OR failure_code IN ('read_failed', 'work_budget_exhausted', 'context_limit', 'user_skipped')),
  digest_id TEXT,
  digest_payload_hash TEXT CHECK (digest_payload_hash IS NULL OR (length(digest_payload_hash) = 71
    AND substr(digest_payload_hash, 1, 7) = 'sha256:' AND substr(digest_payload_hash, 8) NOT GLOB '*[^0-9a-f]*')),
  PRIMARY KEY (run_id, resource_id, unit_id, fragment_id),
  UNIQUE (run_id, resource_id, unit_id, sequence),
  FOREIGN KEY (run_id, resource_id, unit_id) REFERENCES task_coverage_units (run_id, resource_id, unit_id)
    ON DELETE CASCADE
) WITHOUT ROWID, STRICT;
CREATE INDEX IF NOT EXISTS task_coverage_fragments_by_state
  ON task_coverage_fragments (run_id, state, resource_id, unit_id, sequence);
)sql");
}

}  // namespace orvo::storage::schema
