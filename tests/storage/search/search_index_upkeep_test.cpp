// The search index after ordinary writes through the store is exactly what
// the schema's back-fill would build from the tables at that moment: no stale
// row, no missing row, no row twice, the FTS5 index itself consistent with
// its rows, and the rowid map beside it naming every index row and nothing
// else.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/change_log/change_log_store.h"
#include "storage/documents/document_store.h"
#include "storage/sync/sync_store.h"
#include "tests/storage/query_rows.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::patch::DeleteBlock;
using core::patch::InsertBlock;
using core::patch::MoveBlock;
using testing::ChangeLogTest;

// The four statements of the back-fill, as one query.
constexpr std::string_view kBackFill = R"sql(
SELECT workspace_id, 'document', id, id, title, '', '文档标题', updated_at
FROM documents WHERE status_json = '"active"'
UNION ALL
SELECT d.workspace_id, 'document_block', b.id, b.document_id, d.title, b.content, '文档正文', d.updated_at
FROM blocks AS b JOIN documents AS d ON d.id = b.document_id WHERE d.status_json = '"active"'
UNION ALL
SELECT workspace_id, 'source', source_file_id, source_file_id, file_name, '', '工作区资料', updated_at
FROM source_files WHERE lifecycle = 'workspace_knowledge'
UNION ALL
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
WHERE f.lifecycle = 'workspace_knowledge'
ORDER BY 2, 3
)sql";

constexpr std::string_view kIndexRows =
    "SELECT workspace_id, result_kind, entity_id, container_id, title, body, location, updated_at "
    "FROM workspace_search ORDER BY 2, 3";

class SearchIndexUpkeep : public ChangeLogTest {
 protected:
  std::vector<std::string> rows(std::string_view sql) { return testing::query_rows(db(), sql); }

  void expect_index_is_back_fill(std::string_view after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(rows(kIndexRows), rows(kBackFill));
    EXPECT_EQ(rows("SELECT search_rowid, result_kind, entity_id, container_id FROM workspace_search_rows "
                   "ORDER BY 1"),
              rows("SELECT rowid, result_kind, entity_id, container_id FROM workspace_search ORDER BY 1"));
    // FTS5's own check that its inverted index holds exactly the terms of
    // its rows (a row deleted from the content but not from the index, or
    // the other way round, fails it).
    ASSERT_OK(db().execute("INSERT INTO workspace_search (workspace_search) VALUES ('integrity-check')"));
  }

  // Counts the block rows whose text or owner a statement names from now on:
  // the writes that make the index's block trigger delete and insert a row.
  void watch_block_rewrites() {
    ASSERT_OK(db().execute(
        "CREATE TEMP TABLE block_rewrites (id TEXT); "
        "CREATE TEMP TRIGGER count_block_rewrites AFTER UPDATE OF document_id, content ON main.blocks "
        "BEGIN INSERT INTO block_rewrites VALUES (NEW.id); END;"));
  }
  std::string block_rewrites() {
    const std::string count = value("SELECT count(*) FROM temp.block_rewrites");
    EXPECT_TRUE(db().execute("DELETE FROM temp.block_rewrites").has_value());
    return count;
  }

  void add_source(std::string_view id, std::string_view lifecycle, int chunks) {
    ASSERT_OK(db().execute(fmt::format(
        "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
        "content_hash, modified_at, lifecycle, parse_status, local_path, created_at, updated_at) VALUES "
        "('{0}', '{1}', '{0}.pdf', 'application/pdf', 'pdf', 1, printf('%.64c', 'a'), 'm', '{2}', 'pending', "
        "'p', 't', 't0')",
        id, workspace_id(), lifecycle)));
    for (int i = 0; i < chunks; ++i) {
      ASSERT_OK(db().execute(fmt::format(
          "INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text, "
          "content_hash) VALUES ('{0}-{1}', '{0}', {1}, {2}, {3}, 'chunk text {1}', printf('%.64c', 'a'))",
          id, i, i % 2 == 0 ? "'Intro'" : "NULL", i % 3 == 0 ? "NULL" : std::to_string(i))));
    }
  }
};

TEST_F(SearchIndexUpkeep, EveryWriteLeavesExactlyTheBackFillsRows) {
  core::model::Document long_doc = add_document("Long notes", 40);
  core::model::Document other = add_document("Other", 5);
  core::model::Document archived = add_document("Shelved", 3);
  ASSERT_OK(store().documents().archive_documents({archived.id}));
  add_source("lib", "workspace_knowledge", 4);
  add_source("tmp", "temporary", 2);
  expect_index_is_back_fill("set-up");
  watch_block_rewrites();

  // An edit near the top writes the one block it changes.
  auto edited = VALUE_OR_FAIL(store().change_log().apply_change(edit(long_doc, 1, "edited near the top")));
  long_doc = edited.document;
  EXPECT_EQ(block_rewrites(), "1");
  expect_index_is_back_fill("an edit near the top");

  // A paragraph after the first block moves every later block; none of them
  // is written again.
  const auto& first = long_doc.blocks.front();
  auto inserted = VALUE_OR_FAIL(store().change_log().apply_change(
      change_of(long_doc, {InsertBlock{first.id, first.content_hash, testing::paragraph("new second")}})));
  long_doc = inserted.document;
  EXPECT_EQ(block_rewrites(), "0");
  EXPECT_EQ(value("SELECT group_concat(content, ',') FROM (SELECT content FROM blocks WHERE document_id = '" +
                  long_doc.id + "' AND position < 4 ORDER BY position)"),
            "p0,new second,edited near the top,p2");
  expect_index_is_back_fill("an insertion after the first block");

  // The last block moved to the top: only the moved block is written.
  const auto& last = long_doc.blocks.back();
  auto moved = VALUE_OR_FAIL(store().change_log().apply_change(
      change_of(long_doc, {MoveBlock{last.id, last.content_hash, std::nullopt, std::nullopt}})));
  long_doc = moved.document;
  EXPECT_EQ(block_rewrites(), "1");
  EXPECT_EQ(long_doc.blocks.front().content, "p39");
  expect_index_is_back_fill("a move to the top");

  // A range deletion: twenty blocks in one change.
  core::patch::PatchOperations deletions;
  for (std::size_t i = 10; i < 30; ++i)
    deletions.push_back(DeleteBlock{long_doc.blocks[i].id, long_doc.blocks[i].content_hash});
  const auto range_change = change_of(long_doc, std::move(deletions));
  long_doc = VALUE_OR_FAIL(store().change_log().apply_change(range_change)).document;
  EXPECT_EQ(long_doc.blocks.size(), 21u);
  EXPECT_EQ(block_rewrites(), "0");
  expect_index_is_back_fill("a range deletion");

  // Its undo puts the twenty blocks back between the others.
  long_doc = VALUE_OR_FAIL(store().change_log().undo_change(long_doc.id, range_change.id)).document;
  EXPECT_EQ(long_doc.blocks.size(), 41u);
  expect_index_is_back_fill("the range deletion undone");

  // Renaming, archiving and restoring another document.
  ASSERT_OK(store().documents().rename_document(other.id, "Renamed"));
  expect_index_is_back_fill("a rename");
  ASSERT_OK(store().documents().archive_documents({other.id}));
  expect_index_is_back_fill("an archive");
  ASSERT_OK(store().documents().restore_documents({other.id, archived.id}));
  expect_index_is_back_fill("a restore");

  // The long document trashed, then purged for good.
  ASSERT_OK(store().documents().delete_documents({long_doc.id}));
  expect_index_is_back_fill("a move to the trash");
  ASSERT_OK(store().sync().purge_documents({long_doc.id}));
  EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE document_id = '" + long_doc.id + "'"), "0");
  expect_index_is_back_fill("a purge");

  // An active document purged as a pulled purge would: its rows go with it.
  ASSERT_OK(db().execute("DELETE FROM blocks WHERE document_id = '" + other.id + "'"));
  expect_index_is_back_fill("every block of an active document deleted");

  // Library files: a chunk rewritten, the file out of the library and back,
  // a chunk deleted, the file renamed, a temporary file promoted, a file
  // deleted with its chunks.
  ASSERT_OK(
      db().execute("UPDATE source_chunks SET text = 'rewritten', heading = NULL WHERE chunk_id = 'lib-1'"));
  expect_index_is_back_fill("a chunk rewritten");
  ASSERT_OK(db().execute("UPDATE source_files SET lifecycle = 'temporary' WHERE source_file_id = 'lib'"));
  expect_index_is_back_fill("a file out of the library");
  ASSERT_OK(
      db().execute("UPDATE source_files SET lifecycle = 'workspace_knowledge', updated_at = 't1' WHERE "
                   "source_file_id = 'lib'"));
  expect_index_is_back_fill("a file back in the library");
  ASSERT_OK(db().execute("DELETE FROM source_chunks WHERE chunk_id = 'lib-2'"));
  ASSERT_OK(db().execute("UPDATE source_files SET file_name = 'renamed.pdf' WHERE source_file_id = 'lib'"));
  ASSERT_OK(
      db().execute("UPDATE source_files SET lifecycle = 'workspace_knowledge' WHERE source_file_id = 'tmp'"));
  expect_index_is_back_fill("a chunk deleted, a rename, a promotion");
  ASSERT_OK(db().execute("DELETE FROM source_files WHERE source_file_id = 'lib'"));
  expect_index_is_back_fill("a file deleted");
  EXPECT_EQ(value("SELECT count(*) FROM workspace_search WHERE container_id = 'tmp'"), "3");
}

}  // namespace
}  // namespace orvo::storage
