// Schema of profile state, guest claims, sync progress and outbox, receipts,
// conflicts, purge tombstones and public shares.

#include <sqlite3.h>

#include <string>

#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage::schema {
namespace {

// The outbox as it is after step 15: 'notebook' items admitted. Step 8 wrote
// the same table without that kind.
constexpr std::string_view kSyncOutboxWithNotebooks = R"sql(
CREATE TABLE sync_outbox (
  outbox_id TEXT PRIMARY KEY NOT NULL CHECK (length(outbox_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  object_kind TEXT NOT NULL CHECK (object_kind IN ('changeset', 'snapshot', 'notebook', 'blob', 'tombstone')),
  object_id TEXT NOT NULL CHECK (length(object_id) > 0),
  device_sequence INTEGER NOT NULL CHECK (device_sequence > 0),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'uploading', 'failed')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  next_attempt_at TEXT,
  last_error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (object_kind, object_id),
  UNIQUE (device_sequence)
) STRICT;
)sql";

}  // namespace

StorageResult<void> create_sync_tables(Database& db) {
  return db.execute(R"sql(
CREATE TABLE profile_state (
  singleton_id INTEGER PRIMARY KEY NOT NULL DEFAULT 1 CHECK (singleton_id = 1),
  profile_kind TEXT NOT NULL CHECK (profile_kind IN ('guest', 'account')),
  account_user_id TEXT,
  remote_workspace_id TEXT,
  lock_status TEXT NOT NULL DEFAULT 'unlocked' CHECK (lock_status IN ('unlocked', 'locked')),
  generation INTEGER NOT NULL DEFAULT 1 CHECK (generation > 0),
  key_version INTEGER CHECK (key_version IS NULL OR key_version > 0),
  updated_at TEXT NOT NULL,
  CHECK ((profile_kind = 'guest' AND account_user_id IS NULL AND remote_workspace_id IS NULL)
      OR (profile_kind = 'account' AND account_user_id IS NOT NULL))
) STRICT;

CREATE TABLE claim_journal (
  claim_id TEXT PRIMARY KEY NOT NULL CHECK (length(claim_id) > 0),
  guest_workspace_id TEXT NOT NULL CHECK (length(guest_workspace_id) > 0),
  account_user_id TEXT NOT NULL CHECK (length(account_user_id) > 0),
  manifest_hash TEXT NOT NULL CHECK (length(manifest_hash) = 64),
  remote_workspace_id TEXT,
  status TEXT NOT NULL CHECK (status IN ('prepared', 'remote_claimed', 'local_committed', 'synced')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (guest_workspace_id)
) STRICT;

CREATE TABLE sync_device_state (
  singleton_id INTEGER PRIMARY KEY NOT NULL DEFAULT 1 CHECK (singleton_id = 1),
  remote_workspace_id TEXT,
  next_device_sequence INTEGER NOT NULL DEFAULT 1 CHECK (next_device_sequence > 0),
  last_pulled_server_seq INTEGER NOT NULL DEFAULT 0 CHECK (last_pulled_server_seq >= 0),
  last_acked_server_seq INTEGER NOT NULL DEFAULT 0
    CHECK (last_acked_server_seq >= 0 AND last_acked_server_seq <= last_pulled_server_seq),
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE sync_outbox (
  outbox_id TEXT PRIMARY KEY NOT NULL CHECK (length(outbox_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  object_kind TEXT NOT NULL CHECK (object_kind IN ('changeset', 'snapshot', 'blob', 'tombstone')),
  object_id TEXT NOT NULL CHECK (length(object_id) > 0),
  device_sequence INTEGER NOT NULL CHECK (device_sequence > 0),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'uploading', 'failed')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  next_attempt_at TEXT,
  last_error_code TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (object_kind, object_id),
  UNIQUE (device_sequence)
) STRICT;
CREATE INDEX sync_outbox_ready ON sync_outbox (status, next_attempt_at, device_sequence);

CREATE TABLE sync_receipts (
  change_id TEXT PRIMARY KEY NOT NULL CHECK (length(change_id) > 0),
  server_seq INTEGER NOT NULL UNIQUE CHECK (server_seq > 0),
  source_device_id TEXT NOT NULL CHECK (length(source_device_id) > 0),
  applied_at TEXT NOT NULL
) STRICT;

CREATE TABLE sync_conflicts (
  conflict_id TEXT PRIMARY KEY NOT NULL CHECK (length(conflict_id) > 0),
  document_id TEXT NOT NULL CHECK (length(document_id) > 0),
  remote_change_id TEXT NOT NULL CHECK (length(remote_change_id) > 0),
  remote_server_seq INTEGER NOT NULL CHECK (remote_server_seq > 0),
  reason TEXT NOT NULL CHECK (length(reason) > 0),
  remote_payload_json TEXT NOT NULL CHECK (json_valid(remote_payload_json)),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'resolved_copy', 'discarded')),
  created_at TEXT NOT NULL,
  resolved_at TEXT,
  UNIQUE (remote_change_id)
) STRICT;

CREATE TABLE attachment_transfers (
  attachment_id TEXT PRIMARY KEY NOT NULL REFERENCES attachments (id) ON DELETE CASCADE,
  remote_blob_id TEXT,
  ciphertext_hash TEXT CHECK (ciphertext_hash IS NULL OR length(ciphertext_hash) = 64),
  uploaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK (uploaded_bytes >= 0),
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'uploading', 'complete', 'failed')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  updated_at TEXT NOT NULL
) STRICT;
)sql");
}

// Rows, identifiers, sequences and statuses survive the rebuild unchanged. A
// missing sync_outbox fails the read and with it the run.
namespace {
StorageResult<std::string> stored_definition_of_sync_outbox(Database& db) {
  Statement read = TRY(db.prepare("SELECT sql FROM sqlite_schema WHERE type='table' AND name='sync_outbox'"));
  const bool found = TRY(read.step());
  if (!found) {
    return std::unexpected(StorageError::sqlite({SQLITE_ERROR, SQLITE_ERROR, "no such table: sync_outbox"}));
  }
  return TRY(read.column_text(0));
}
}  // namespace

StorageResult<void> rebuild_sync_outbox_for_notebooks(Database& db) {
  // The read's statement is finished before the table is dropped: SQLite
  // refuses to drop a table while a statement of the connection is active.
  const std::string definition = TRY(stored_definition_of_sync_outbox(db));
  if (definition.find("'notebook'") != std::string::npos) return {};
  TRY(db.execute("ALTER TABLE sync_outbox RENAME TO sync_outbox_v14"));
  TRY(db.execute(kSyncOutboxWithNotebooks));
  return db.execute(R"sql(
INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence, payload_json, status,
                         attempt_count, next_attempt_at, last_error_code, created_at, updated_at)
SELECT outbox_id, workspace_id, object_kind, object_id, device_sequence, payload_json, status,
       attempt_count, next_attempt_at, last_error_code, created_at, updated_at
FROM sync_outbox_v14;
DROP TABLE sync_outbox_v14;
CREATE INDEX sync_outbox_ready ON sync_outbox (status, next_attempt_at, device_sequence);
)sql");
}

StorageResult<void> create_share_tables(Database& db) {
  return db.execute(R"sql(
CREATE TABLE IF NOT EXISTS purged_documents (
  document_id TEXT PRIMARY KEY NOT NULL CHECK (length(document_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  purge_id TEXT NOT NULL UNIQUE CHECK (length(purge_id) > 0),
  purged_at TEXT NOT NULL,
  server_seq INTEGER CHECK (server_seq IS NULL OR server_seq > 0),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (sync_status IN ('local', 'synced'))
) WITHOUT ROWID, STRICT;
CREATE INDEX IF NOT EXISTS purged_documents_by_workspace_time
  ON purged_documents (workspace_id, purged_at, document_id);

CREATE TABLE IF NOT EXISTS document_shares (
  document_id TEXT PRIMARY KEY NOT NULL CHECK (length(document_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  share_id TEXT NOT NULL UNIQUE CHECK (length(share_id) > 0),
  share_url TEXT NOT NULL CHECK (length(share_url) > 0),
  published_revision INTEGER NOT NULL CHECK (published_revision >= 0),
  published_at TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('active', 'revoked')),
  updated_at TEXT NOT NULL
) WITHOUT ROWID, STRICT;
CREATE INDEX IF NOT EXISTS document_shares_by_workspace_status
  ON document_shares (workspace_id, status, updated_at, document_id);
)sql");
}

StorageResult<void> create_pending_share_revokes(Database& db) {
  return db.execute(R"sql(
CREATE TABLE IF NOT EXISTS pending_share_revokes (
  document_id TEXT PRIMARY KEY NOT NULL CHECK (length(document_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) WITHOUT ROWID, STRICT;
CREATE INDEX IF NOT EXISTS pending_share_revokes_by_workspace_time
  ON pending_share_revokes (workspace_id, updated_at, document_id);
)sql");
}

StorageResult<void> add_share_revoke_generation(Database& db) {
  return add_column_if_absent(db, "pending_share_revokes", "expected_generation",
                              "INTEGER CHECK (expected_generation IS NULL OR expected_generation > 0)");
}

StorageResult<void> add_share_revoke_operation(Database& db) {
  TRY(add_column_if_absent(
      db, "pending_share_revokes", "operation_kind",
      "TEXT NOT NULL DEFAULT 'legacy' "
      "CHECK (operation_kind IN ('legacy', 'publish_cleanup', 'revoke', 'remote_unknown'))"));
  return add_column_if_absent(
      db, "pending_share_revokes", "operation_id",
      "TEXT CHECK (operation_id IS NULL OR (length(operation_id) > 0 AND length(operation_id) <= 160))");
}

StorageResult<void> add_share_follow_columns(Database& db) {
  constexpr std::string_view kOperationId =
      "TEXT CHECK (operation_id IS NULL OR (length(operation_id) > 0 AND length(operation_id) <= 160))";
  TRY(add_column_if_absent(db, "document_shares", "generation",
                           "INTEGER CHECK (generation IS NULL OR generation > 0)"));
  TRY(add_column_if_absent(db, "document_shares", "operation_id", kOperationId));
  TRY(add_column_if_absent(
      db, "pending_share_revokes", "landing_operation_id",
      "TEXT CHECK (landing_operation_id IS NULL OR (length(landing_operation_id) > 0 AND "
      "length(landing_operation_id) <= 160))"));
  TRY(add_column_if_absent(db, "pending_share_revokes", "landing_deadline", "TEXT"));
  return add_column_if_absent(db, "pending_share_revokes", "read_at", "TEXT");
}

}  // namespace orvo::storage::schema
