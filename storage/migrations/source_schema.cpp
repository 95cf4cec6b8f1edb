// Schema of source files and their chunks, cloud-library mirrors, and
// documents imported from the companion transcription product.

#include <string>

#include "core/model/block_hash.h"
#include "core/model/block_properties.h"
#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage::schema {
namespace {

constexpr std::string_view kOldCompanionNotice =
    "导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。";
constexpr std::string_view kNewCompanionNotice =
    "导入的是 Orvo·Lirra云端版本，可能不包含手机上的发言人改名和本地校对。";

// The block content hash of a quote holding `content`, with no properties and
// no structured body.
std::string body_less_quote_hash(std::string_view content) {
  return core::model::canonical_block_hash(core::model::BlockKind::Quote, content,
                                           core::model::BlockProperties());
}

}  // namespace

StorageResult<void> create_source_tables(Database& db) {
  return db.execute(R"sql(
CREATE TABLE source_files (
  source_file_id TEXT PRIMARY KEY NOT NULL CHECK (length(source_file_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  file_name TEXT NOT NULL CHECK (length(trim(file_name)) > 0),
  media_type TEXT NOT NULL CHECK (length(trim(media_type)) > 0),
  format TEXT NOT NULL CHECK (format IN ('pdf', 'docx', 'pptx', 'text', 'markdown')),
  byte_size INTEGER NOT NULL CHECK (byte_size >= 0),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  modified_at TEXT NOT NULL,
  lifecycle TEXT NOT NULL CHECK (lifecycle IN ('temporary', 'workspace_knowledge')),
  parse_status TEXT NOT NULL CHECK (parse_status IN ('pending', 'parsing', 'ready', 'failed', 'stale')),
  extraction_strategy TEXT CHECK (extraction_strategy IS NULL
    OR extraction_strategy IN ('direct_context', 'chunked_retrieval', 'per_file_summary')),
  parse_error TEXT CHECK (parse_error IS NULL OR length(trim(parse_error)) > 0),
  local_path TEXT NOT NULL CHECK (length(trim(local_path)) > 0),
  chunk_count INTEGER NOT NULL DEFAULT 0 CHECK (chunk_count >= 0),
  chunk_set_hash TEXT CHECK (chunk_set_hash IS NULL OR length(chunk_set_hash) = 64),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (
    (parse_status IN ('pending', 'parsing') AND chunk_count = 0 AND chunk_set_hash IS NULL
      AND extraction_strategy IS NULL AND parse_error IS NULL)
    OR (parse_status = 'ready' AND chunk_count > 0 AND chunk_set_hash IS NOT NULL
      AND extraction_strategy IS NOT NULL AND parse_error IS NULL)
    OR (parse_status = 'failed' AND chunk_count = 0 AND chunk_set_hash IS NULL
      AND extraction_strategy IS NULL AND parse_error IS NOT NULL)
    OR (parse_status = 'stale' AND ((chunk_count = 0 AND chunk_set_hash IS NULL)
      OR (chunk_count > 0 AND chunk_set_hash IS NOT NULL))))
) STRICT;
CREATE INDEX source_files_by_workspace_updated
  ON source_files (workspace_id, lifecycle, updated_at DESC, source_file_id);
CREATE INDEX source_files_by_workspace_hash ON source_files (workspace_id, content_hash, source_file_id);
CREATE INDEX source_files_by_parse_status ON source_files (workspace_id, parse_status, updated_at, source_file_id);

CREATE TABLE source_chunks (
  chunk_id TEXT PRIMARY KEY NOT NULL CHECK (length(chunk_id) > 0),
  source_file_id TEXT NOT NULL REFERENCES source_files (source_file_id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL CHECK (ordinal >= 0),
  heading TEXT,
  page_number INTEGER CHECK (page_number IS NULL OR page_number > 0),
  text TEXT NOT NULL CHECK (length(trim(text)) > 0),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  UNIQUE (source_file_id, ordinal)
) STRICT;
CREATE INDEX source_chunks_by_source ON source_chunks (source_file_id, ordinal);
CREATE UNIQUE INDEX source_chunks_identity_with_owner ON source_chunks (chunk_id, source_file_id);

CREATE TRIGGER source_files_bound_identity_is_immutable
BEFORE UPDATE OF workspace_id, format, byte_size, content_hash, chunk_count, chunk_set_hash, extraction_strategy
ON source_files
WHEN EXISTS (SELECT 1 FROM task_source_files WHERE source_file_id = OLD.source_file_id)
  AND (OLD.workspace_id <> NEW.workspace_id OR OLD.format <> NEW.format OR OLD.byte_size <> NEW.byte_size
    OR OLD.content_hash <> NEW.content_hash OR OLD.chunk_count <> NEW.chunk_count
    OR OLD.chunk_set_hash IS NOT NEW.chunk_set_hash OR OLD.extraction_strategy IS NOT NEW.extraction_strategy)
BEGIN
  SELECT RAISE(ABORT, 'task-bound source identity is immutable');
END;

CREATE TRIGGER source_chunks_bound_update_is_forbidden
BEFORE UPDATE ON source_chunks
WHEN EXISTS (SELECT 1 FROM task_source_files WHERE source_file_id = OLD.source_file_id)
BEGIN
  SELECT RAISE(ABORT, 'task-bound source chunks are immutable');
END;

CREATE TRIGGER source_chunks_bound_delete_is_forbidden
BEFORE DELETE ON source_chunks
WHEN EXISTS (SELECT 1 FROM task_source_files WHERE source_file_id = OLD.source_file_id)
BEGIN
  SELECT RAISE(ABORT, 'task-bound source chunks are immutable');
END;
)sql");
}

StorageResult<void> create_companion_source_tables(Database& db) {
  return db.execute(R"sql(
CREATE TABLE document_sources (
  source_id TEXT PRIMARY KEY NOT NULL CHECK (length(source_id) > 0),
  provider TEXT NOT NULL CHECK (provider = 'lirra'),
  external_subject_id TEXT NOT NULL CHECK (length(external_subject_id) > 0),
  external_task_id TEXT NOT NULL CHECK (length(external_task_id) > 0),
  document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE RESTRICT,
  source_status TEXT NOT NULL DEFAULT 'active' CHECK (source_status IN ('active', 'unavailable', 'unlinked')),
  cloud_content_hash TEXT CHECK (cloud_content_hash IS NULL OR length(cloud_content_hash) = 64),
  imported_revision INTEGER CHECK (imported_revision IS NULL OR imported_revision >= 0),
  source_updated_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (provider, external_subject_id, external_task_id)
) STRICT;
CREATE INDEX document_sources_by_document ON document_sources (document_id, provider);

CREATE TABLE source_versions (
  version_id TEXT PRIMARY KEY NOT NULL CHECK (length(version_id) > 0),
  source_id TEXT NOT NULL REFERENCES document_sources (source_id) ON DELETE CASCADE,
  cloud_content_hash TEXT NOT NULL CHECK (length(cloud_content_hash) = 64),
  target_document_id TEXT NOT NULL REFERENCES documents (id) ON DELETE RESTRICT,
  source_updated_at TEXT NOT NULL,
  imported_at TEXT NOT NULL,
  UNIQUE (source_id, cloud_content_hash)
) STRICT;
)sql");
}

StorageResult<void> create_unread_markers(Database& db) {
  return db.execute(R"sql(
CREATE TABLE IF NOT EXISTS document_unread_markers (
  document_id TEXT PRIMARY KEY NOT NULL REFERENCES documents (id) ON DELETE CASCADE,
  source TEXT NOT NULL CHECK (source = 'lirra'),
  created_at TEXT NOT NULL
) WITHOUT ROWID, STRICT;
)sql");
}

// Imported transcripts carry a quote block with a fixed notice; this puts the
// current wording in place of the former one. The document's revision, the
// block's time and the change log stay; a second run finds nothing to change.
StorageResult<void> replace_companion_notice(Database& db) {
  Statement update = TRY(db.prepare(R"sql(
UPDATE blocks SET
  content = ?1,
  content_hash = ?2,
  version = version + 1,
  original_markdown = CASE WHEN original_markdown = ?3 THEN ?1 ELSE original_markdown END,
  markdown_source = CASE WHEN markdown_source = ?3 THEN ?1 ELSE markdown_source END
WHERE kind_json = '"quote"'
  AND content = ?3
  AND body_json IS NULL
  AND (markdown_source IS NULL OR markdown_source = ?3)
  AND (document_id IN (SELECT document_id FROM document_sources WHERE provider = 'lirra')
    OR document_id IN (SELECT v.target_document_id FROM source_versions AS v
                       JOIN document_sources AS s ON s.source_id = v.source_id
                       WHERE s.provider = 'lirra'))
)sql"));
  TRY(update.bind_all(kNewCompanionNotice, body_less_quote_hash(kNewCompanionNotice), kOldCompanionNotice));
  return update.run();
}

StorageResult<void> add_source_library_removal(Database& db) {
  TRY(add_column_if_absent(db, "source_files", "removed_from_library_at", "TEXT"));
  return db.execute(R"sql(
CREATE INDEX IF NOT EXISTS source_files_removed_from_library
  ON source_files (removed_from_library_at, lifecycle, source_file_id)
  WHERE removed_from_library_at IS NOT NULL;
)sql");
}

StorageResult<void> create_cloud_mirror_tables(Database& db) {
  return db.execute(R"sql(
CREATE TABLE source_cloud_mirrors (
  source_file_id TEXT PRIMARY KEY NOT NULL CHECK (length(source_file_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  tenant_id TEXT NOT NULL CHECK (length(tenant_id) BETWEEN 1 AND 200),
  cloud_document_id TEXT CHECK (cloud_document_id IS NULL OR length(cloud_document_id) BETWEEN 1 AND 200),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  state TEXT NOT NULL CHECK (state IN ('pending_upload', 'uploading', 'mirrored', 'upload_failed', 'pending_trash',
    'trashing', 'trash_failed', 'protected', 'remote_deleted', 'trashed', 'detached')),
  cloud_content_version INTEGER CHECK (cloud_content_version IS NULL OR cloud_content_version > 0),
  last_error_code TEXT CHECK (last_error_code IS NULL OR length(last_error_code) <= 100),
  last_error_message TEXT CHECK (last_error_message IS NULL OR length(last_error_message) <= 500),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
CREATE INDEX source_cloud_mirrors_by_workspace_state
  ON source_cloud_mirrors (workspace_id, state, updated_at, source_file_id);

CREATE TABLE cloud_mirror_outbox (
  outbox_id TEXT PRIMARY KEY NOT NULL CHECK (length(outbox_id) > 0),
  source_file_id TEXT NOT NULL CHECK (length(source_file_id) > 0),
  workspace_id TEXT NOT NULL REFERENCES workspaces (id) ON DELETE RESTRICT,
  operation TEXT NOT NULL CHECK (operation IN ('upload', 'trash')),
  tenant_id TEXT NOT NULL CHECK (length(tenant_id) BETWEEN 1 AND 200),
  cloud_document_id TEXT CHECK (cloud_document_id IS NULL OR length(cloud_document_id) BETWEEN 1 AND 200),
  content_hash TEXT NOT NULL CHECK (length(content_hash) = 64),
  status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'failed', 'completed', 'cancelled')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  next_attempt_at TEXT,
  last_error_code TEXT CHECK (last_error_code IS NULL OR length(last_error_code) <= 100),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (source_file_id, operation)
) STRICT;
CREATE INDEX cloud_mirror_outbox_ready ON cloud_mirror_outbox (status, next_attempt_at, created_at, outbox_id);
)sql");
}

}  // namespace orvo::storage::schema
