// Schema of the source files frozen into tasks, citations of their chunks, and
// the records of external agents that reach the workspace.

#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage::schema {

// Builds the tables, their indexes and triggers in one script. The CREATE statements have no IF
// NOT EXISTS, so running it on a database that already holds these tables is an error. With
// foreign keys enforced, deleting a task removes its task_source_files rows and, through them, the
// citations, while a source file stays undeletable as long as one task has it frozen.
StorageResult<void> create_task_source_tables(Database& db) {
  // usage_status and used_chunk_count must change in one UPDATE: with 5 frozen chunks, 'used' with
  // 3 passes, but 'used' with 0 or 'available' with 3 fails the CHECK. Both columns are left out
  // of the snapshot trigger's list, so they stay writable. For citations, the composite key on
  // chunk_id and source_file_id ties a chunk to its own file. SQLite treats NULLs in a unique
  // index as distinct, so citations without a proposal need their own partial index to keep
  // sequences unique.
  return db.execute(R"sql(
CREATE TABLE task_source_files (
  task_id TEXT NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  source_file_id TEXT NOT NULL REFERENCES source_files (source_file_id) ON DELETE RESTRICT,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  frozen_content_hash TEXT NOT NULL CHECK (length(frozen_content_hash) = 64),
  frozen_chunk_count INTEGER NOT NULL CHECK (frozen_chunk_count >= 0),
  frozen_chunk_set_hash TEXT CHECK (frozen_chunk_set_hash IS NULL OR length(frozen_chunk_set_hash) = 64),
  frozen_parse_status TEXT NOT NULL
    CHECK (frozen_parse_status IN ('pending', 'parsing', 'ready', 'failed', 'stale')),
  usage_status TEXT NOT NULL CHECK (usage_status IN ('available', 'used', 'failed', 'stale')),
  used_chunk_count INTEGER NOT NULL DEFAULT 0
    CHECK (used_chunk_count >= 0 AND used_chunk_count <= frozen_chunk_count),
  created_at TEXT NOT NULL,
  PRIMARY KEY (task_id, source_file_id),
  UNIQUE (task_id, ordinal),
  CHECK ((usage_status = 'used' AND used_chunk_count > 0) OR (usage_status <> 'used' AND used_chunk_count = 0))
) WITHOUT ROWID, STRICT;
CREATE INDEX task_source_files_by_source ON task_source_files (source_file_id, task_id);

CREATE TRIGGER task_source_snapshot_is_immutable
BEFORE UPDATE OF source_file_id, ordinal, frozen_content_hash, frozen_chunk_count, frozen_chunk_set_hash,
  frozen_parse_status ON task_source_files
BEGIN
  SELECT RAISE(ABORT, 'task source snapshot is immutable');
END;

CREATE TABLE task_citations (
  citation_id TEXT PRIMARY KEY NOT NULL CHECK (length(citation_id) > 0),
  task_id TEXT NOT NULL,
  proposal_id TEXT,
  source_file_id TEXT NOT NULL,
  chunk_id TEXT NOT NULL,
  target_block_id TEXT,
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  file_name TEXT NOT NULL CHECK (length(trim(file_name)) > 0),
  heading TEXT,
  page_number INTEGER CHECK (page_number IS NULL OR page_number > 0),
  excerpt TEXT NOT NULL CHECK (length(trim(excerpt)) > 0),
  created_at TEXT NOT NULL,
  FOREIGN KEY (task_id, source_file_id) REFERENCES task_source_files (task_id, source_file_id) ON DELETE CASCADE,
  FOREIGN KEY (chunk_id, source_file_id) REFERENCES source_chunks (chunk_id, source_file_id) ON DELETE RESTRICT,
  FOREIGN KEY (proposal_id, task_id) REFERENCES task_proposals (proposal_id, task_id) ON DELETE CASCADE
) STRICT;
CREATE UNIQUE INDEX task_citations_proposal_sequence ON task_citations (task_id, proposal_id, sequence)
  WHERE proposal_id IS NOT NULL;
CREATE UNIQUE INDEX task_citations_task_sequence_without_proposal ON task_citations (task_id, sequence)
  WHERE proposal_id IS NULL;
CREATE INDEX task_citations_by_source ON task_citations (source_file_id, chunk_id, created_at, citation_id);

CREATE TRIGGER task_citation_is_immutable
BEFORE UPDATE ON task_citations
BEGIN
  SELECT RAISE(ABORT, 'task citation is immutable');
END;
)sql");
}

// IF NOT EXISTS lets this run again without error, but a table that already exists keeps the
// columns and checks it has; changing the text here does not alter it.
StorageResult<void> create_local_agent_tables(Database& db) {
  // The key of an invocation is the pair of integration and request id, so two integrations may
  // use the same request id. RESTRICT keeps an integration with invocations from being deleted,
  // which leaves the 'revoked' status to retire it. Deleting a task or document only clears the
  // reference and keeps the invocation row.
  return db.execute(R"sql(
CREATE TABLE IF NOT EXISTS local_agent_integrations (
  integration_id TEXT PRIMARY KEY NOT NULL CHECK (length(integration_id) > 0),
  profile_id TEXT NOT NULL CHECK (length(profile_id) > 0),
  label TEXT NOT NULL CHECK (length(trim(label)) > 0 AND length(label) <= 320),
  permission TEXT NOT NULL CHECK (permission IN ('read_only', 'read_review_write')),
  secret_hash TEXT NOT NULL CHECK (length(secret_hash) = 64),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'revoked')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_used_at TEXT,
  revoked_at TEXT
) STRICT;
CREATE INDEX IF NOT EXISTS local_agent_integrations_by_status
  ON local_agent_integrations (status, created_at DESC, integration_id);

CREATE TABLE IF NOT EXISTS local_agent_invocations (
  integration_id TEXT NOT NULL REFERENCES local_agent_integrations (integration_id) ON DELETE RESTRICT,
  request_id TEXT NOT NULL CHECK (length(request_id) > 0),
  request_hash TEXT NOT NULL CHECK (length(request_hash) = 64),
  tool_name TEXT NOT NULL CHECK (length(tool_name) > 0),
  outcome TEXT NOT NULL CHECK (outcome IN ('created', 'replayed', 'failed')),
  task_id TEXT REFERENCES tasks (task_id) ON DELETE SET NULL,
  document_id TEXT REFERENCES documents (id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (integration_id, request_id)
) WITHOUT ROWID, STRICT;
CREATE INDEX IF NOT EXISTS local_agent_invocations_by_task ON local_agent_invocations (task_id, integration_id)
  WHERE task_id IS NOT NULL;
)sql");
}

// Citations may belong to an assistant message: sequences become unique per
// message as well as per proposal and per task for citations of neither.
StorageResult<void> add_citation_owners(Database& db) {
  // The columns come before the script because its indexes name message_id. Rows already present
  // read NULL here and so count as citations without a message.
  TRY(add_column_if_absent(db, "task_citations", "message_id",
                           "TEXT REFERENCES task_messages (message_id) ON DELETE CASCADE"));
  TRY(add_column_if_absent(db, "task_citations", "task_attempt",
                           "INTEGER CHECK (task_attempt IS NULL OR task_attempt > 0)"));
  // The old index must be dropped first, since IF NOT EXISTS goes by name and would keep its wider
  // condition. Under that condition, sequence 0 of two messages in one task would collide, as both
  // have no proposal. A citation with both a proposal and a message falls under the proposal index
  // alone.
  return db.execute(R"sql(
DROP INDEX IF EXISTS task_citations_task_sequence_without_proposal;
CREATE UNIQUE INDEX IF NOT EXISTS task_citations_task_sequence_without_proposal ON task_citations (task_id, sequence)
  WHERE proposal_id IS NULL AND message_id IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS task_citations_message_sequence ON task_citations (task_id, message_id, sequence)
  WHERE proposal_id IS NULL AND message_id IS NOT NULL;
)sql");
}

}  // namespace orvo::storage::schema
