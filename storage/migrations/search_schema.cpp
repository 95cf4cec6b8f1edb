// The full-text index `workspace_search`: one FTS5 trigram row per active
// document, block of an active document, library source file and chunk of a
// library file. Triggers inside the database keep it equal to what the
// back-fill below would build from the current tables; no code outside the
// database writes it.

#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage::schema {

StorageResult<void> create_search_index(Database& db) {
  return db.execute(R"sql(
CREATE VIRTUAL TABLE workspace_search USING fts5(
  workspace_id UNINDEXED,
  result_kind UNINDEXED,
  entity_id UNINDEXED,
  container_id UNINDEXED,
  title,
  body,
  location UNINDEXED,
  updated_at UNINDEXED,
  tokenize = 'trigram'
);

INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
SELECT workspace_id, 'document', id, id, title, '', '文档标题', updated_at
FROM documents WHERE status_json = '"active"';

INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
SELECT d.workspace_id, 'document_block', b.id, b.document_id, d.title, b.content, '文档正文', d.updated_at
FROM blocks AS b JOIN documents AS d ON d.id = b.document_id
WHERE d.status_json = '"active"';

INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
SELECT workspace_id, 'source', source_file_id, source_file_id, file_name, '', '工作区资料', updated_at
FROM source_files WHERE lifecycle = 'workspace_knowledge';

INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
SELECT f.workspace_id, 'source_chunk', c.chunk_id, c.source_file_id, f.file_name,
  CASE WHEN c.heading IS NULL THEN c.text ELSE c.heading || char(10) || c.text END,
  CASE
    WHEN c.heading IS NOT NULL AND c.page_number IS NOT NULL THEN c.heading || ' · 第 ' || c.page_number || ' 页'
    WHEN c.heading IS NOT NULL THEN c.heading
    WHEN c.page_number IS NOT NULL THEN '第 ' || c.page_number || ' 页'
    ELSE '提取文本'
  END,
  f.updated_at
FROM source_chunks AS c JOIN source_files AS f ON f.source_file_id = c.source_file_id
WHERE f.lifecycle = 'workspace_knowledge';

CREATE TRIGGER documents_search_insert
AFTER INSERT ON documents
WHEN NEW.status_json = '"active"'
BEGIN
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  VALUES (NEW.workspace_id, 'document', NEW.id, NEW.id, NEW.title, '', '文档标题', NEW.updated_at);
END;

CREATE TRIGGER documents_search_update
AFTER UPDATE OF workspace_id, title, status_json, updated_at ON documents
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'document' AND entity_id = OLD.id;
  DELETE FROM workspace_search WHERE result_kind = 'document_block' AND container_id = OLD.id;
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'document', NEW.id, NEW.id, NEW.title, '', '文档标题', NEW.updated_at
  WHERE NEW.status_json = '"active"';
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'document_block', b.id, NEW.id, NEW.title, b.content, '文档正文', NEW.updated_at
  FROM blocks AS b WHERE b.document_id = NEW.id AND NEW.status_json = '"active"';
END;

CREATE TRIGGER documents_search_delete
AFTER DELETE ON documents
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'document' AND entity_id = OLD.id;
  DELETE FROM workspace_search WHERE result_kind = 'document_block' AND container_id = OLD.id;
END;

CREATE TRIGGER blocks_search_insert
AFTER INSERT ON blocks
BEGIN
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT d.workspace_id, 'document_block', NEW.id, NEW.document_id, d.title, NEW.content, '文档正文', d.updated_at
  FROM documents AS d WHERE d.id = NEW.document_id AND d.status_json = '"active"';
END;

CREATE TRIGGER blocks_search_update
AFTER UPDATE OF document_id, content ON blocks
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'document_block' AND entity_id = OLD.id;
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT d.workspace_id, 'document_block', NEW.id, NEW.document_id, d.title, NEW.content, '文档正文', d.updated_at
  FROM documents AS d WHERE d.id = NEW.document_id AND d.status_json = '"active"';
END;

CREATE TRIGGER blocks_search_delete
AFTER DELETE ON blocks
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'document_block' AND entity_id = OLD.id;
END;

CREATE TRIGGER source_files_search_insert
AFTER INSERT ON source_files
WHEN NEW.lifecycle = 'workspace_knowledge'
BEGIN
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  VALUES (NEW.workspace_id, 'source', NEW.source_file_id, NEW.source_file_id, NEW.file_name, '', '工作区资料',
          NEW.updated_at);
END;

CREATE TRIGGER source_files_search_update
AFTER UPDATE OF workspace_id, file_name, lifecycle, updated_at ON source_files
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'source' AND entity_id = OLD.source_file_id;
  DELETE FROM workspace_search WHERE result_kind = 'source_chunk' AND container_id = OLD.source_file_id;
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'source', NEW.source_file_id, NEW.source_file_id, NEW.file_name, '', '工作区资料',
         NEW.updated_at
  WHERE NEW.lifecycle = 'workspace_knowledge';
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT NEW.workspace_id, 'source_chunk', c.chunk_id, NEW.source_file_id, NEW.file_name,
    CASE WHEN c.heading IS NULL THEN c.text ELSE c.heading || char(10) || c.text END,
    CASE
      WHEN c.heading IS NOT NULL AND c.page_number IS NOT NULL THEN c.heading || ' · 第 ' || c.page_number || ' 页'
      WHEN c.heading IS NOT NULL THEN c.heading
      WHEN c.page_number IS NOT NULL THEN '第 ' || c.page_number || ' 页'
      ELSE '提取文本'
    END,
    NEW.updated_at
  FROM source_chunks AS c
  WHERE c.source_file_id = NEW.source_file_id AND NEW.lifecycle = 'workspace_knowledge';
END;

CREATE TRIGGER source_files_search_delete
AFTER DELETE ON source_files
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'source' AND entity_id = OLD.source_file_id;
  DELETE FROM workspace_search WHERE result_kind = 'source_chunk' AND container_id = OLD.source_file_id;
END;

CREATE TRIGGER source_chunks_search_insert
AFTER INSERT ON source_chunks
BEGIN
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT f.workspace_id, 'source_chunk', NEW.chunk_id, NEW.source_file_id, f.file_name,
    CASE WHEN NEW.heading IS NULL THEN NEW.text ELSE NEW.heading || char(10) || NEW.text END,
    CASE
      WHEN NEW.heading IS NOT NULL AND NEW.page_number IS NOT NULL
        THEN NEW.heading || ' · 第 ' || NEW.page_number || ' 页'
      WHEN NEW.heading IS NOT NULL THEN NEW.heading
      WHEN NEW.page_number IS NOT NULL THEN '第 ' || NEW.page_number || ' 页'
      ELSE '提取文本'
    END,
    f.updated_at
  FROM source_files AS f
  WHERE f.source_file_id = NEW.source_file_id AND f.lifecycle = 'workspace_knowledge';
END;

CREATE TRIGGER source_chunks_search_update
AFTER UPDATE OF source_file_id, heading, page_number, text ON source_chunks
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'source_chunk' AND entity_id = OLD.chunk_id;
  INSERT INTO workspace_search (workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at)
  SELECT f.workspace_id, 'source_chunk', NEW.chunk_id, NEW.source_file_id, f.file_name,
    CASE WHEN NEW.heading IS NULL THEN NEW.text ELSE NEW.heading || char(10) || NEW.text END,
    CASE
      WHEN NEW.heading IS NOT NULL AND NEW.page_number IS NOT NULL
        THEN NEW.heading || ' · 第 ' || NEW.page_number || ' 页'
      WHEN NEW.heading IS NOT NULL THEN NEW.heading
      WHEN NEW.page_number IS NOT NULL THEN '第 ' || NEW.page_number || ' 页'
      ELSE '提取文本'
    END,
    f.updated_at
  FROM source_files AS f
  WHERE f.source_file_id = NEW.source_file_id AND f.lifecycle = 'workspace_knowledge';
END;

CREATE TRIGGER source_chunks_search_delete
AFTER DELETE ON source_chunks
BEGIN
  DELETE FROM workspace_search WHERE result_kind = 'source_chunk' AND entity_id = OLD.chunk_id;
END;
)sql");
}

}  // namespace orvo::storage::schema
