// Schema of tasks, their messages, proposals, scope requests, model routes and
// the parent-child links between tasks of one conversation.

#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage::schema {
namespace {

constexpr std::string_view kTaskScopeRequestsTable = R"sql(
CREATE TABLE task_scope_requests (
  request_id TEXT PRIMARY KEY NOT NULL CHECK (length(request_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('edit_selection', 'edit_blocks', 'edit_document', 'insert_after_anchor')),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
  block_ids_json TEXT NOT NULL CHECK (json_valid(block_ids_json)),
  anchor_block_id TEXT,
  reason TEXT NOT NULL CHECK (length(trim(reason)) > 0),
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'answer_only', 'cancelled')),
  child_task_id TEXT REFERENCES tasks (task_id),
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  CHECK ((kind IN ('edit_selection', 'edit_blocks', 'edit_document') AND anchor_block_id IS NULL)
      OR (kind = 'insert_after_anchor' AND anchor_block_id IS NOT NULL)),
  CHECK ((status = 'pending' AND child_task_id IS NULL AND resolved_at IS NULL)
      OR (status = 'approved' AND child_task_id IS NOT NULL AND resolved_at IS NOT NULL)
      OR (status IN ('answer_only', 'cancelled') AND child_task_id IS NULL AND resolved_at IS NOT NULL))
) STRICT;
)sql";

constexpr std::string_view kTaskScopeRequestIndexes = R"sql(
CREATE INDEX task_scope_requests_by_status_created ON task_scope_requests (status, created_at, request_id);
CREATE INDEX task_scope_requests_by_task_status_created
  ON task_scope_requests (task_id, status, created_at, request_id);
CREATE UNIQUE INDEX task_scope_requests_one_pending_per_task ON task_scope_requests (task_id)
  WHERE status = 'pending';
)sql";

constexpr std::string_view kTaskModelRoutesTable = R"sql(
CREATE TABLE task_model_routes (
  task_id TEXT NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  route TEXT NOT NULL CHECK (route IN ('platform', 'byok')),
  fallback_reason TEXT CHECK (fallback_reason IS NULL OR fallback_reason = 'personal_daily_quota_exhausted'),
  endpoint_host TEXT,
  model TEXT,
  configuration_fingerprint TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (task_id, attempt),
  CHECK ((route = 'platform' AND fallback_reason IS NULL AND endpoint_host IS NULL AND model IS NULL
          AND configuration_fingerprint IS NULL)
      OR (route = 'byok' AND fallback_reason = 'personal_daily_quota_exhausted'
          AND endpoint_host IS NOT NULL AND length(trim(endpoint_host)) > 0 AND length(endpoint_host) <= 255
          AND model IS NOT NULL AND length(trim(model)) > 0 AND length(model) <= 256
          AND configuration_fingerprint IS NOT NULL AND length(configuration_fingerprint) = 64
          AND configuration_fingerprint NOT GLOB '*[^0-9a-f]*'))
) STRICT;
CREATE INDEX task_model_routes_latest ON task_model_routes (task_id, attempt DESC);
CREATE TRIGGER task_model_routes_no_byok_rollback
BEFORE UPDATE OF route, fallback_reason, endpoint_host, model, configuration_fingerprint ON task_model_routes
WHEN OLD.route = 'byok' AND (OLD.route IS NOT NEW.route OR OLD.fallback_reason IS NOT NEW.fallback_reason
  OR OLD.endpoint_host IS NOT NEW.endpoint_host OR OLD.model IS NOT NEW.model
  OR OLD.configuration_fingerprint IS NOT NEW.configuration_fingerprint)
BEGIN
  SELECT RAISE(ABORT, 'task model route is fixed after switching to byok');
END;
)sql";

}  // namespace

StorageResult<void> create_task_tables(Database& db) {
  return db.execute(R"sql(
CREATE TABLE tasks (
  task_id TEXT PRIMARY KEY NOT NULL CHECK (length(task_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  primary_document_id TEXT REFERENCES documents (id) ON DELETE SET NULL,
  scope_json TEXT NOT NULL CHECK (json_valid(scope_json)),
  scope_hash TEXT NOT NULL CHECK (length(scope_hash) = 64),
  entry_point TEXT NOT NULL CHECK (entry_point IN ('inline', 'document', 'workspace')),
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'awaiting_review', 'paused', 'completed', 'failed',
                                         'cancelled')),
  attempt INTEGER NOT NULL DEFAULT 0 CHECK (attempt >= 0),
  current_proposal_id TEXT,
  pause_reason TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  completed_at TEXT
) STRICT;
CREATE INDEX tasks_by_workspace_updated ON tasks (workspace_id, updated_at DESC, task_id);
CREATE INDEX tasks_by_document_updated ON tasks (primary_document_id, updated_at DESC, task_id)
  WHERE primary_document_id IS NOT NULL;
CREATE INDEX tasks_recoverable ON tasks (status, updated_at, task_id)
  WHERE status IN ('queued', 'running', 'paused');

CREATE TABLE task_messages (
  message_id TEXT PRIMARY KEY NOT NULL CHECK (length(message_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL CHECK (sequence >= 0),
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant', 'system', 'tool')),
  content TEXT NOT NULL CHECK (length(trim(content)) > 0),
  created_at TEXT NOT NULL,
  UNIQUE (task_id, sequence)
) STRICT;
CREATE INDEX task_messages_by_task ON task_messages (task_id, sequence);

CREATE TABLE task_proposals (
  proposal_id TEXT PRIMARY KEY NOT NULL CHECK (length(proposal_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE RESTRICT,
  task_attempt INTEGER NOT NULL CHECK (task_attempt > 0),
  proposal_json TEXT NOT NULL CHECK (json_valid(proposal_json)),
  status TEXT NOT NULL CHECK (status IN ('pending', 'accepted', 'rejected', 'superseded')),
  resolved_at TEXT,
  applied_change_id TEXT REFERENCES changesets (change_id) ON DELETE SET NULL,
  created_at TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX one_pending_proposal_per_task ON task_proposals (task_id) WHERE status = 'pending';
CREATE INDEX task_proposals_by_task_created ON task_proposals (task_id, created_at, proposal_id);
CREATE INDEX task_proposals_by_document_status
  ON task_proposals (document_id, status, created_at DESC, proposal_id);

CREATE TRIGGER tasks_scope_is_immutable
BEFORE UPDATE OF scope_json, scope_hash, entry_point ON tasks
WHEN OLD.scope_json IS NOT NEW.scope_json OR OLD.scope_hash IS NOT NEW.scope_hash
  OR OLD.entry_point IS NOT NEW.entry_point
BEGIN
  SELECT RAISE(ABORT, 'task scope is immutable');
END;
)sql");
}

StorageResult<void> create_proposal_owner_index(Database& db) {
  return db.execute(
      "CREATE UNIQUE INDEX task_proposals_identity_with_owner ON task_proposals (proposal_id, task_id)");
}

StorageResult<void> add_task_origin(Database& db) {
  TRY(add_column_if_absent(db, "tasks", "origin_json",
                           R"(TEXT NOT NULL DEFAULT '{"kind":"gateway"}' CHECK (json_valid(origin_json)))"));
  return db.execute(R"sql(
CREATE TRIGGER IF NOT EXISTS tasks_origin_is_immutable
BEFORE UPDATE OF origin_json ON tasks
WHEN OLD.origin_json IS NOT NEW.origin_json
BEGIN
  SELECT RAISE(ABORT, 'task origin is immutable');
END;
)sql");
}

StorageResult<void> add_task_execution_mode(Database& db) {
  TRY(add_column_if_absent(db, "tasks", "execution_mode",
                           "TEXT NOT NULL DEFAULT 'fast-edit' "
                           "CHECK (execution_mode IN ('fast-edit', 'document-loop-v1'))"));
  return db.execute(R"sql(
DROP TRIGGER IF EXISTS tasks_scope_is_immutable;
CREATE TRIGGER tasks_scope_is_immutable
BEFORE UPDATE OF scope_json, scope_hash, entry_point, execution_mode ON tasks
WHEN OLD.scope_json IS NOT NEW.scope_json OR OLD.scope_hash IS NOT NEW.scope_hash
  OR OLD.entry_point IS NOT NEW.entry_point OR OLD.execution_mode IS NOT NEW.execution_mode
BEGIN
  SELECT RAISE(ABORT, 'task scope is immutable');
END;
)sql");
}

StorageResult<void> add_task_purpose(Database& db) {
  return add_column_if_absent(
      db, "tasks", "task_purpose",
      "TEXT NOT NULL DEFAULT 'edit' CHECK (task_purpose IN ('conversation', 'edit'))");
}

StorageResult<void> guard_task_purpose(Database& db) {
  return db.execute(R"sql(
DROP TRIGGER IF EXISTS tasks_scope_is_immutable;
CREATE TRIGGER tasks_scope_is_immutable
BEFORE UPDATE OF scope_json, scope_hash, entry_point, execution_mode, task_purpose ON tasks
WHEN OLD.scope_json IS NOT NEW.scope_json OR OLD.scope_hash IS NOT NEW.scope_hash
  OR OLD.entry_point IS NOT NEW.entry_point OR OLD.execution_mode IS NOT NEW.execution_mode
  OR OLD.task_purpose IS NOT NEW.task_purpose
BEGIN
  SELECT RAISE(ABORT, 'task scope is immutable');
END;
)sql");
}

// Step 13's table: today's without the kind 'edit_document', which step 19
// admits by rebuilding it.
StorageResult<void> create_task_scope_requests(Database& db) {
  TRY(db.execute(R"sql(
CREATE TABLE task_scope_requests (
  request_id TEXT PRIMARY KEY NOT NULL CHECK (length(request_id) > 0),
  task_id TEXT NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('edit_selection', 'edit_blocks', 'insert_after_anchor')),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
  block_ids_json TEXT NOT NULL CHECK (json_valid(block_ids_json)),
  anchor_block_id TEXT,
  reason TEXT NOT NULL CHECK (length(trim(reason)) > 0),
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'answer_only', 'cancelled')),
  child_task_id TEXT REFERENCES tasks (task_id),
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  CHECK ((kind IN ('edit_selection', 'edit_blocks') AND anchor_block_id IS NULL)
      OR (kind = 'insert_after_anchor' AND anchor_block_id IS NOT NULL)),
  CHECK ((status = 'pending' AND child_task_id IS NULL AND resolved_at IS NULL)
      OR (status = 'approved' AND child_task_id IS NOT NULL AND resolved_at IS NOT NULL)
      OR (status IN ('answer_only', 'cancelled') AND child_task_id IS NULL AND resolved_at IS NOT NULL))
) STRICT;
)sql"));
  return db.execute(kTaskScopeRequestIndexes);
}

StorageResult<void> rebuild_task_scope_requests(Database& db) {
  TRY(db.execute(R"sql(
DROP INDEX task_scope_requests_by_status_created;
DROP INDEX task_scope_requests_by_task_status_created;
DROP INDEX task_scope_requests_one_pending_per_task;
ALTER TABLE task_scope_requests RENAME TO task_scope_requests_v18;
)sql"));
  TRY(db.execute(kTaskScopeRequestsTable));
  TRY(db.execute(R"sql(
INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json, anchor_block_id, reason,
                                 status, child_task_id, created_at, resolved_at)
SELECT request_id, task_id, kind, document_id, block_ids_json, anchor_block_id, reason,
       status, child_task_id, created_at, resolved_at
FROM task_scope_requests_v18;
DROP TABLE task_scope_requests_v18;
)sql"));
  return db.execute(kTaskScopeRequestIndexes);
}

// Step 20's table: the same as today's without the configuration fingerprint.
StorageResult<void> create_task_model_routes(Database& db) {
  return db.execute(R"sql(
CREATE TABLE task_model_routes (
  task_id TEXT NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  attempt INTEGER NOT NULL CHECK (attempt > 0),
  route TEXT NOT NULL CHECK (route IN ('platform', 'byok')),
  fallback_reason TEXT CHECK (fallback_reason IS NULL OR fallback_reason = 'personal_daily_quota_exhausted'),
  endpoint_host TEXT,
  model TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (task_id, attempt),
  CHECK ((route = 'platform' AND fallback_reason IS NULL AND endpoint_host IS NULL AND model IS NULL)
      OR (route = 'byok' AND fallback_reason = 'personal_daily_quota_exhausted'
          AND endpoint_host IS NOT NULL AND length(trim(endpoint_host)) > 0 AND length(endpoint_host) <= 255
          AND model IS NOT NULL AND length(trim(model)) > 0 AND length(model) <= 256))
) STRICT;
CREATE INDEX task_model_routes_latest ON task_model_routes (task_id, attempt DESC);
CREATE TRIGGER task_model_routes_no_byok_rollback
BEFORE UPDATE OF route, fallback_reason, endpoint_host, model ON task_model_routes
WHEN OLD.route = 'byok' AND (OLD.route IS NOT NEW.route OR OLD.fallback_reason IS NOT NEW.fallback_reason
  OR OLD.endpoint_host IS NOT NEW.endpoint_host OR OLD.model IS NOT NEW.model)
BEGIN
  SELECT RAISE(ABORT, 'task model route is fixed after switching to byok');
END;
)sql");
}

// Rows that chose the person's own endpoint before fingerprints existed get
// 64 zeros, which no real configuration hashes to.
StorageResult<void> rebuild_task_model_routes(Database& db) {
  TRY(db.execute(R"sql(
DROP TRIGGER task_model_routes_no_byok_rollback;
DROP INDEX task_model_routes_latest;
ALTER TABLE task_model_routes RENAME TO task_model_routes_v20;
)sql"));
  // The new table's own index and trigger are created with it, after the copy.
  const std::string_view create_all = kTaskModelRoutesTable;
  const auto index_at = create_all.find("CREATE INDEX");
  TRY(db.execute(create_all.substr(0, index_at)));
  TRY(db.execute(R"sql(
INSERT INTO task_model_routes (task_id, attempt, route, fallback_reason, endpoint_host, model,
                               configuration_fingerprint, updated_at)
SELECT task_id, attempt, route, fallback_reason, endpoint_host, model,
       CASE WHEN route = 'byok' THEN '0000000000000000000000000000000000000000000000000000000000000000' END,
       updated_at
FROM task_model_routes_v20;
DROP TABLE task_model_routes_v20;
)sql"));
  return db.execute(create_all.substr(index_at));
}

StorageResult<void> create_task_session_children(Database& db) {
  return db.execute(R"sql(
CREATE TABLE task_session_children (
  child_task_id TEXT PRIMARY KEY NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  parent_task_id TEXT NOT NULL REFERENCES tasks (task_id) ON DELETE CASCADE,
  relationship TEXT NOT NULL CHECK (relationship IN ('scope_request', 'answer_insert')),
  created_at TEXT NOT NULL,
  CHECK (child_task_id <> parent_task_id)
) WITHOUT ROWID, STRICT;
CREATE INDEX task_session_children_by_parent ON task_session_children (parent_task_id, created_at, child_task_id);
CREATE TRIGGER task_session_children_are_immutable
BEFORE UPDATE ON task_session_children
BEGIN
  SELECT RAISE(ABORT, 'task session relationship is immutable');
END;

INSERT OR IGNORE INTO task_session_children (child_task_id, parent_task_id, relationship, created_at)
SELECT r.child_task_id, r.task_id, 'scope_request', child.created_at
FROM task_scope_requests AS r
JOIN tasks AS parent ON parent.task_id = r.task_id
JOIN tasks AS child ON child.task_id = r.child_task_id
WHERE r.child_task_id IS NOT NULL;

INSERT OR IGNORE INTO task_session_children (child_task_id, parent_task_id, relationship, created_at)
SELECT child.task_id, parent.task_id, 'answer_insert', child.created_at
FROM tasks AS child
JOIN tasks AS parent ON parent.task_id = json_extract(child.scope_json, '$.conversationSeed.taskId')
WHERE json_type(child.scope_json, '$.conversationSeed.taskId') = 'text';
)sql");
}

StorageResult<void> add_task_document_answer(Database& db) {
  return add_column_if_absent(
      db, "tasks", "document_answer_json",
      "TEXT CHECK (document_answer_json IS NULL OR json_valid(document_answer_json))");
}

}  // namespace orvo::storage::schema
