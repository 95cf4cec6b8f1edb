// The full-text index `workspace_search`: one FTS5 trigram row per active
// document, block of an active document, library source file and chunk of a
// library file. Triggers inside the database keep it equal to what the
// back-fill below would build from the current tables; no code outside the
// database writes it.
//
// Step 4 made the table and its first triggers. Their deletions matched the
// unindexed columns `entity_id` and `container_id`, which FTS5 can answer
// only by reading every row of the index: deleting one block read the whole
// index, and a statement deleting many blocks read it once per block. Step
// 27 puts an ordinary table beside the index, `workspace_search_rows`, that
// names the rowid of each index row by kind, entity and container, and
// replaces the twelve triggers by ones that find the rows to delete through
// it and delete them by rowid. The index's rows, rowids and columns stay
// exactly what they were.

#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage::schema {

// Runs as step 4 because the back-fill reads documents, blocks, source files and chunks, whose
// tables have to exist by then. The virtual table comes first, then the four back-fill inserts,
// then the triggers, so rows already present are indexed once by the back-fill and later changes
// by the triggers. Nothing here says IF NOT EXISTS, so a second run fails on the existing table;
// the stored version is what keeps it from running again. Step 27 drops these twelve triggers by
// name, so a name changed here would make that step fail on databases built from the start.
StorageResult<void> create_search_index(Database& db) {
  // `status_json` holds JSON text, so the comparison includes the double quotes. An update trigger
  // deletes by OLD and inserts from NEW, so a block moved to an inactive document loses its row
  // and gains none. Title and time are copied into each block row, so retitling an active document
  // with 40 blocks replaces 41 rows. The CASE guards against NULL, since `||` with a NULL operand
  // yields NULL: heading "Intro", page 3 and text "abc" give the body "Intro", a newline, "abc"
  // and the location "Intro · 第 3 页"; without a page the location is "Intro", without either it is
  // "提取文本".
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

// Every index row has one row here with the same rowid, kind, entity and
// container, and no other row is here; the triggers write both together.
// Rows are added in the order the index takes them, so an index row gets the
// rowid FTS5 itself would have given it (one above the largest), and the
// rows of one statement go in with rising rowids, which FTS5 keeps in one
// pending segment.
StorageResult<void> map_search_rows(Database& db) {
  // The map is filled from existing rowids before the new triggers exist, and the old triggers go
  // first because the names are reused. Each deletion clears the index before the map, since the
  // map rows supply the rowids. Each insertion adds the map row first: with 41 the largest
  // `search_rowid`, SQLite assigns 42, and the next statement looks it up and passes it as the
  // index rowid. If the document is inactive, no map row is added, so that lookup finds nothing to
  // index. The `result_kind` test matters in container lookups too, because a document's own row
  // has its id as container.
  return db.execute(R"sql(
CREATE TABLE workspace_search_rows (
  search_rowid INTEGER PRIMARY KEY,
  result_kind TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  container_id TEXT NOT NULL
) STRICT;

INSERT INTO workspace_search_rows (search_rowid, result_kind, entity_id, container_id)
SELECT rowid, result_kind, entity_id, container_id FROM workspace_search ORDER BY rowid;

CREATE INDEX workspace_search_rows_by_entity ON workspace_search_rows (entity_id);
CREATE INDEX workspace_search_rows_by_container ON workspace_search_rows (container_id);

DROP TRIGGER documents_search_insert;
DROP TRIGGER documents_search_update;
DROP TRIGGER documents_search_delete;
DROP TRIGGER blocks_search_insert;
DROP TRIGGER blocks_search_update;
DROP TRIGGER blocks_search_delete;
DROP TRIGGER source_files_search_insert;
DROP TRIGGER source_files_search_update;
DROP TRIGGER source_files_search_delete;
DROP TRIGGER source_chunks_search_insert;
DROP TRIGGER source_chunks_search_update;
DROP TRIGGER source_chunks_search_delete;

CREATE TRIGGER documents_search_insert
AFTER INSERT ON documents
WHEN NEW.status_json = '"active"'
BEGIN
  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id) VALUES ('document', NEW.id, NEW.id);
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, NEW.workspace_id, 'document', NEW.id, NEW.id, NEW.title, '', '文档标题', NEW.updated_at
  FROM workspace_search_rows AS r WHERE r.entity_id = NEW.id AND r.result_kind = 'document';
END;

CREATE TRIGGER documents_search_update
AFTER UPDATE OF workspace_id, title, status_json, updated_at ON documents
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE entity_id = OLD.id AND result_kind = 'document');
  DELETE FROM workspace_search_rows WHERE entity_id = OLD.id AND result_kind = 'document';
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE container_id = OLD.id AND result_kind = 'document_block');
  DELETE FROM workspace_search_rows WHERE container_id = OLD.id AND result_kind = 'document_block';

  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id)
  SELECT 'document', NEW.id, NEW.id WHERE NEW.status_json = '"active"';
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, NEW.workspace_id, 'document', NEW.id, NEW.id, NEW.title, '', '文档标题', NEW.updated_at
  FROM workspace_search_rows AS r WHERE r.entity_id = NEW.id AND r.result_kind = 'document';

  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id)
  SELECT 'document_block', b.id, NEW.id FROM blocks AS b
  WHERE b.document_id = NEW.id AND NEW.status_json = '"active"' ORDER BY b.position;
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, NEW.workspace_id, 'document_block', b.id, NEW.id, NEW.title, b.content, '文档正文',
         NEW.updated_at
  FROM workspace_search_rows AS r JOIN blocks AS b ON b.id = r.entity_id
  WHERE r.container_id = NEW.id AND r.result_kind = 'document_block' ORDER BY r.search_rowid;
END;

CREATE TRIGGER documents_search_delete
AFTER DELETE ON documents
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE entity_id = OLD.id AND result_kind = 'document');
  DELETE FROM workspace_search_rows WHERE entity_id = OLD.id AND result_kind = 'document';
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE container_id = OLD.id AND result_kind = 'document_block');
  DELETE FROM workspace_search_rows WHERE container_id = OLD.id AND result_kind = 'document_block';
END;

CREATE TRIGGER blocks_search_insert
AFTER INSERT ON blocks
BEGIN
  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id)
  SELECT 'document_block', NEW.id, NEW.document_id
  FROM documents AS d WHERE d.id = NEW.document_id AND d.status_json = '"active"';
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, d.workspace_id, 'document_block', NEW.id, NEW.document_id, d.title, NEW.content,
         '文档正文', d.updated_at
  FROM workspace_search_rows AS r JOIN documents AS d ON d.id = NEW.document_id
  WHERE r.entity_id = NEW.id AND r.result_kind = 'document_block' AND d.status_json = '"active"';
END;

CREATE TRIGGER blocks_search_update
AFTER UPDATE OF document_id, content ON blocks
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE entity_id = OLD.id AND result_kind = 'document_block');
  DELETE FROM workspace_search_rows WHERE entity_id = OLD.id AND result_kind = 'document_block';
  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id)
  SELECT 'document_block', NEW.id, NEW.document_id
  FROM documents AS d WHERE d.id = NEW.document_id AND d.status_json = '"active"';
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, d.workspace_id, 'document_block', NEW.id, NEW.document_id, d.title, NEW.content,
         '文档正文', d.updated_at
  FROM workspace_search_rows AS r JOIN documents AS d ON d.id = NEW.document_id
  WHERE r.entity_id = NEW.id AND r.result_kind = 'document_block' AND d.status_json = '"active"';
END;

CREATE TRIGGER blocks_search_delete
AFTER DELETE ON blocks
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE entity_id = OLD.id AND result_kind = 'document_block');
  DELETE FROM workspace_search_rows WHERE entity_id = OLD.id AND result_kind = 'document_block';
END;

CREATE TRIGGER source_files_search_insert
AFTER INSERT ON source_files
WHEN NEW.lifecycle = 'workspace_knowledge'
BEGIN
  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id)
  VALUES ('source', NEW.source_file_id, NEW.source_file_id);
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, NEW.workspace_id, 'source', NEW.source_file_id, NEW.source_file_id, NEW.file_name, '',
         '工作区资料', NEW.updated_at
  FROM workspace_search_rows AS r WHERE r.entity_id = NEW.source_file_id AND r.result_kind = 'source';
END;

CREATE TRIGGER source_files_search_update
AFTER UPDATE OF workspace_id, file_name, lifecycle, updated_at ON source_files
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE entity_id = OLD.source_file_id AND result_kind = 'source');
  DELETE FROM workspace_search_rows WHERE entity_id = OLD.source_file_id AND result_kind = 'source';
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows
    WHERE container_id = OLD.source_file_id AND result_kind = 'source_chunk');
  DELETE FROM workspace_search_rows WHERE container_id = OLD.source_file_id AND result_kind = 'source_chunk';

  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id)
  SELECT 'source', NEW.source_file_id, NEW.source_file_id WHERE NEW.lifecycle = 'workspace_knowledge';
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, NEW.workspace_id, 'source', NEW.source_file_id, NEW.source_file_id, NEW.file_name, '',
         '工作区资料', NEW.updated_at
  FROM workspace_search_rows AS r WHERE r.entity_id = NEW.source_file_id AND r.result_kind = 'source';

  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id)
  SELECT 'source_chunk', c.chunk_id, NEW.source_file_id FROM source_chunks AS c
  WHERE c.source_file_id = NEW.source_file_id AND NEW.lifecycle = 'workspace_knowledge' ORDER BY c.ordinal;
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, NEW.workspace_id, 'source_chunk', c.chunk_id, NEW.source_file_id, NEW.file_name,
    CASE WHEN c.heading IS NULL THEN c.text ELSE c.heading || char(10) || c.text END,
    CASE
      WHEN c.heading IS NOT NULL AND c.page_number IS NOT NULL THEN c.heading || ' · 第 ' || c.page_number || ' 页'
      WHEN c.heading IS NOT NULL THEN c.heading
      WHEN c.page_number IS NOT NULL THEN '第 ' || c.page_number || ' 页'
      ELSE '提取文本'
    END,
    NEW.updated_at
  FROM workspace_search_rows AS r JOIN source_chunks AS c ON c.chunk_id = r.entity_id
  WHERE r.container_id = NEW.source_file_id AND r.result_kind = 'source_chunk' ORDER BY r.search_rowid;
END;

CREATE TRIGGER source_files_search_delete
AFTER DELETE ON source_files
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE entity_id = OLD.source_file_id AND result_kind = 'source');
  DELETE FROM workspace_search_rows WHERE entity_id = OLD.source_file_id AND result_kind = 'source';
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows
    WHERE container_id = OLD.source_file_id AND result_kind = 'source_chunk');
  DELETE FROM workspace_search_rows WHERE container_id = OLD.source_file_id AND result_kind = 'source_chunk';
END;

CREATE TRIGGER source_chunks_search_insert
AFTER INSERT ON source_chunks
BEGIN
  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id)
  SELECT 'source_chunk', NEW.chunk_id, NEW.source_file_id
  FROM source_files AS f WHERE f.source_file_id = NEW.source_file_id AND f.lifecycle = 'workspace_knowledge';
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, f.workspace_id, 'source_chunk', NEW.chunk_id, NEW.source_file_id, f.file_name,
    CASE WHEN NEW.heading IS NULL THEN NEW.text ELSE NEW.heading || char(10) || NEW.text END,
    CASE
      WHEN NEW.heading IS NOT NULL AND NEW.page_number IS NOT NULL
        THEN NEW.heading || ' · 第 ' || NEW.page_number || ' 页'
      WHEN NEW.heading IS NOT NULL THEN NEW.heading
      WHEN NEW.page_number IS NOT NULL THEN '第 ' || NEW.page_number || ' 页'
      ELSE '提取文本'
    END,
    f.updated_at
  FROM workspace_search_rows AS r JOIN source_files AS f ON f.source_file_id = NEW.source_file_id
  WHERE r.entity_id = NEW.chunk_id AND r.result_kind = 'source_chunk' AND f.lifecycle = 'workspace_knowledge';
END;

CREATE TRIGGER source_chunks_search_update
AFTER UPDATE OF source_file_id, heading, page_number, text ON source_chunks
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE entity_id = OLD.chunk_id AND result_kind = 'source_chunk');
  DELETE FROM workspace_search_rows WHERE entity_id = OLD.chunk_id AND result_kind = 'source_chunk';
  INSERT INTO workspace_search_rows (result_kind, entity_id, container_id)
  SELECT 'source_chunk', NEW.chunk_id, NEW.source_file_id
  FROM source_files AS f WHERE f.source_file_id = NEW.source_file_id AND f.lifecycle = 'workspace_knowledge';
  INSERT INTO workspace_search (rowid, workspace_id, result_kind, entity_id, container_id, title, body, location,
                                updated_at)
  SELECT r.search_rowid, f.workspace_id, 'source_chunk', NEW.chunk_id, NEW.source_file_id, f.file_name,
    CASE WHEN NEW.heading IS NULL THEN NEW.text ELSE NEW.heading || char(10) || NEW.text END,
    CASE
      WHEN NEW.heading IS NOT NULL AND NEW.page_number IS NOT NULL
        THEN NEW.heading || ' · 第 ' || NEW.page_number || ' 页'
      WHEN NEW.heading IS NOT NULL THEN NEW.heading
      WHEN NEW.page_number IS NOT NULL THEN '第 ' || NEW.page_number || ' 页'
      ELSE '提取文本'
    END,
    f.updated_at
  FROM workspace_search_rows AS r JOIN source_files AS f ON f.source_file_id = NEW.source_file_id
  WHERE r.entity_id = NEW.chunk_id AND r.result_kind = 'source_chunk' AND f.lifecycle = 'workspace_knowledge';
END;

CREATE TRIGGER source_chunks_search_delete
AFTER DELETE ON source_chunks
BEGIN
  DELETE FROM workspace_search WHERE rowid IN (
    SELECT search_rowid FROM workspace_search_rows WHERE entity_id = OLD.chunk_id AND result_kind = 'source_chunk');
  DELETE FROM workspace_search_rows WHERE entity_id = OLD.chunk_id AND result_kind = 'source_chunk';
END;
)sql");
}

}  // namespace orvo::storage::schema
