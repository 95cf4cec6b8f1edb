// Schema of workspaces, devices, documents, blocks, attachments, the change
// log, snapshots and notebooks.

#include <fmt/format.h>

#include "storage/migrations/migration_runner.h"
#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage::schema {

// SQLite's ADD COLUMN has no IF NOT EXISTS, so the column is looked up first, which lets a step
// run twice. A column that is found stays as it is, whatever its definition. All three texts go
// into the SQL unquoted and must be fixed strings. The lookup compares names by exact case, so
// spell a column as it was created.
StorageResult<void> add_column_if_absent(Database& db, std::string_view table, std::string_view column,
                                         std::string_view definition) {
  const bool present = TRY(table_has_column(db, table, column));
  if (present) return {};
  return db.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

// These are plain CREATE statements, so a second run fails on the first table. Blocks and
// snapshots go with their document, but a changeset holds its document with RESTRICT: once a
// change is logged, the document row cannot be deleted while foreign keys are enforced.
StorageResult<void> create_document_tables(Database& db) {
  // The partial unique indexes hold only rows flagged 1, so any number of rows may be 0; clear the
  // old default before setting a new one. SQLite checks UNIQUE (document_id, position) row by row:
  // adding 1 to positions 0, 1, 2 in one UPDATE can fail when 0 becomes 1 while 1 is still taken.
  // A change with base_revision 4 must have applied_revision 5, no other change of that document
  // may take 5, and its undo_revision must be 6 or more. changesets_latest_undoable leaves out
  // both undone changes and those that undo another.
  return db.execute(R"sql(
CREATE TABLE workspaces (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) > 0),
  name TEXT NOT NULL CHECK (length(trim(name)) > 0),
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  sync_cursor TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX one_default_workspace ON workspaces (is_default) WHERE is_default = 1;

CREATE TABLE devices (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) > 0),
  name TEXT NOT NULL CHECK (length(trim(name)) > 0),
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  sync_cursor TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX one_default_device ON devices (is_default) WHERE is_default = 1;

CREATE TABLE documents (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  title TEXT NOT NULL CHECK (length(trim(title)) > 0),
  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),
  status_json TEXT NOT NULL CHECK (json_valid(status_json)),
  is_inbox INTEGER NOT NULL DEFAULT 0 CHECK (is_inbox IN (0, 1)),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX one_inbox_per_workspace ON documents (workspace_id) WHERE is_inbox = 1;
CREATE INDEX documents_by_workspace_updated ON documents (workspace_id, updated_at DESC, id);

CREATE TABLE blocks (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) > 0),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0),
  kind_json TEXT NOT NULL CHECK (json_valid(kind_json)),
  content TEXT NOT NULL,
  properties_json TEXT NOT NULL CHECK (json_valid(properties_json)),
  content_hash TEXT NOT NULL CHECK (length(content_hash) > 0),
  version INTEGER NOT NULL CHECK (version > 0),
  original_markdown TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (document_id, position)
) STRICT;
CREATE INDEX blocks_by_document ON blocks (document_id, position);

CREATE TABLE attachments (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  document_id TEXT REFERENCES documents (id) ON DELETE SET NULL,
  block_id TEXT REFERENCES blocks (id) ON DELETE SET NULL,
  local_path TEXT NOT NULL,
  content_hash TEXT NOT NULL CHECK (length(content_hash) > 0),
  byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
  media_type TEXT NOT NULL CHECK (length(media_type) > 0),
  remote_blob_id TEXT,
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
CREATE INDEX attachments_by_document ON attachments (document_id, id);
CREATE INDEX attachments_by_content_hash ON attachments (content_hash);

CREATE TABLE changesets (
  change_id TEXT PRIMARY KEY NOT NULL CHECK (length(change_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE RESTRICT,
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE RESTRICT,
  base_revision INTEGER NOT NULL CHECK (base_revision >= 0),
  applied_revision INTEGER NOT NULL CHECK (applied_revision = base_revision + 1),
  actor TEXT NOT NULL CHECK (length(actor) > 0),
  task_id TEXT,
  operations_json TEXT NOT NULL CHECK (json_valid(operations_json)),
  inverse_operations_json TEXT NOT NULL CHECK (json_valid(inverse_operations_json)),
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  created_at TEXT NOT NULL,
  applied_at TEXT NOT NULL,
  undone_at TEXT,
  undo_revision INTEGER CHECK (undo_revision IS NULL OR undo_revision > applied_revision),
  undoes_change_id TEXT REFERENCES changesets (change_id) ON DELETE RESTRICT,
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0)
) STRICT;
CREATE UNIQUE INDEX changesets_document_revision ON changesets (document_id, applied_revision);
CREATE INDEX changesets_sync_order ON changesets (applied_at, change_id);
CREATE INDEX changesets_latest_undoable ON changesets (document_id, applied_revision DESC)
  WHERE undone_at IS NULL AND undoes_change_id IS NULL;

CREATE TABLE snapshots (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) > 0),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision >= 0),
  document_json TEXT NOT NULL CHECK (json_valid(document_json)),
  blocks_hash TEXT NOT NULL CHECK (length(blocks_hash) > 0),
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE RESTRICT,
  created_at TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (length(sync_status) > 0),
  UNIQUE (document_id, revision)
) STRICT;
CREATE INDEX snapshots_by_document_revision ON snapshots (document_id, revision DESC);
)sql");
}

// Existing documents become top-level and not favourite: the parent starts as NULL, and SQLite
// needs the default 0 to add a NOT NULL column. parent_document_id is no foreign key, so deleting
// a parent leaves the id in its children. The check compares a row with itself only.
StorageResult<void> add_document_tree_columns(Database& db) {
  return db.execute(R"sql(
ALTER TABLE documents ADD COLUMN parent_document_id TEXT
  CHECK (parent_document_id IS NULL OR parent_document_id <> id);
ALTER TABLE documents ADD COLUMN is_favorite INTEGER NOT NULL DEFAULT 0 CHECK (is_favorite IN (0, 1));
CREATE INDEX documents_by_workspace_parent_updated
  ON documents (workspace_id, parent_document_id, is_favorite DESC, updated_at DESC, id);
)sql");
}

// An inbox still carrying the old English default title gets the current one,
// unless its history shows the person renamed it. Revision, times and sync
// state stay; no change row is written.
StorageResult<void> rename_untouched_inbox(Database& db) {
  // json_each yields one row per operation, with fullkey '$[0]' for the first, so the path read is
  // '$[0].operation'. For [{"operation":"rename_document"}] that gives 'rename_document' and the
  // title stays. Reading by path from the whole array gives NULL for an element that is a bare
  // string, where json_extract on the element itself would fail as malformed JSON. A value that is
  // no array counts as having no operations. A rename that was later undone still counts, since
  // undone_at is not looked at.
  return db.execute(R"sql(
UPDATE documents SET title = '快速记录'
WHERE is_inbox = 1 AND title = 'Inbox'
  AND NOT EXISTS (
    SELECT 1 FROM changesets AS c,
      json_each(CASE WHEN json_type(c.operations_json) = 'array' THEN c.operations_json ELSE '[]' END) AS op
    WHERE c.document_id = documents.id
      AND json_extract(c.operations_json, op.fullkey || '.operation') = 'rename_document')
)sql");
}

StorageResult<void> add_block_markdown_columns(Database& db) {
  TRY(add_column_if_absent(db, "blocks", "markdown_source", "TEXT"));
  TRY(add_column_if_absent(db, "blocks", "body_json",
                           "TEXT CHECK (body_json IS NULL OR json_valid(body_json))"));
  // Only rows still NULL are filled, so a repeated run keeps Markdown written since. body_json
  // stays NULL for old blocks, which its check allows.
  return db.execute("UPDATE blocks SET markdown_source = content WHERE markdown_source IS NULL");
}

// The order matters: the notebooks table comes first, then the column that refers to it, then the
// index, which cannot be created before notebook_id exists.
StorageResult<void> create_notebooks(Database& db) {
  TRY(db.execute(R"sql(
CREATE TABLE IF NOT EXISTS notebooks (
  id TEXT PRIMARY KEY NOT NULL CHECK (length(id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  name TEXT NOT NULL CHECK (length(trim(name)) > 0 AND length(name) <= 200),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
) STRICT;
CREATE INDEX IF NOT EXISTS notebooks_by_workspace_name
  ON notebooks (workspace_id, deleted_at, name COLLATE NOCASE, id);

CREATE TABLE IF NOT EXISTS notebook_mutations (
  mutation_id TEXT PRIMARY KEY NOT NULL CHECK (length(mutation_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  device_id TEXT NOT NULL REFERENCES devices (id) ON DELETE RESTRICT,
  payload_json TEXT NOT NULL CHECK (json_valid(payload_json)),
  sync_status TEXT NOT NULL DEFAULT 'local' CHECK (sync_status IN ('local', 'synced')),
  created_at TEXT NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS notebook_mutations_sync_order
  ON notebook_mutations (sync_status, created_at, mutation_id);
)sql"));
  // With foreign keys on, SQLite adds a REFERENCES column only if its default is NULL, so existing
  // documents start without a notebook. SET NULL acts when a notebook row is deleted, not when
  // deleted_at is set.
  TRY(add_column_if_absent(db, "documents", "notebook_id",
                           "TEXT REFERENCES notebooks (id) ON DELETE SET NULL"));
  // The foreign key proves only that the notebook exists; the triggers also require the same
  // workspace and no deleted_at. Moving a document to another workspace must therefore clear or
  // change notebook_id in the same UPDATE. The update trigger fires when the statement names
  // either column, even with an unchanged value, so a title edit still works in a notebook marked
  // deleted, but writing its id back is refused.
  return db.execute(R"sql(
CREATE INDEX IF NOT EXISTS documents_by_workspace_notebook_updated
  ON documents (workspace_id, notebook_id, updated_at DESC, id);

CREATE TRIGGER IF NOT EXISTS documents_notebook_insert_scope
BEFORE INSERT ON documents
WHEN NEW.notebook_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM notebooks
  WHERE id = NEW.notebook_id AND workspace_id = NEW.workspace_id AND deleted_at IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'document notebook is unavailable');
END;

CREATE TRIGGER IF NOT EXISTS documents_notebook_update_scope
BEFORE UPDATE OF workspace_id, notebook_id ON documents
WHEN NEW.notebook_id IS NOT NULL AND NOT EXISTS (
  SELECT 1 FROM notebooks
  WHERE id = NEW.notebook_id AND workspace_id = NEW.workspace_id AND deleted_at IS NULL)
BEGIN
  SELECT RAISE(ABORT, 'document notebook is unavailable');
END;
)sql");
}

}  // namespace orvo::storage::schema
