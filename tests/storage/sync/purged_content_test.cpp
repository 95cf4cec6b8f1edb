// The purge of a large document on a real store file, with the store's
// files opened through the fault VFS: which statement journals spill into
// files of the data folder, and what a full disk leaves behind.

#include "storage/sync/purged_content.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "storage/profile_store/profile_store.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/sync/sync_store.h"
#include "tests/storage/first_value.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using orvo::testing::FaultVfs;

struct Sizes {
  int blocks;
  int block_chars;
  int change_sets;  // every second one undoes the one before it
  int change_set_chars;
  int snapshots;
  int snapshot_chars;
};

class PurgeStatementsTest : public ::testing::Test {
 protected:
  Database& db() { return store_database(m_store); }
  std::string value(std::string_view sql) { return testing::first_value(db(), sql); }

  // A document in the trash with rows of the given sizes, written directly.
  void trash_document(std::string_view id, const Sizes& sizes) {
    const BootstrapState& state = m_store.bootstrap_state();
    ASSERT_OK(db().execute(fmt::format(
        R"sql(
BEGIN IMMEDIATE;
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
  VALUES ('{id}', '{ws}', 'Large', '"deleted"', '{at}', '{at}');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {blocks})
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, version,
                    created_at, updated_at)
  SELECT '{id}-b' || i, '{id}', i, '"paragraph"', printf('%.*c', {block_chars}, 'x'), '{{}}', 'h', 1, '{at}', '{at}'
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {change_sets})
INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, applied_revision, actor,
                        operations_json, inverse_operations_json, payload_json, created_at, applied_at,
                        undoes_change_id)
  SELECT '{id}-c' || i, '{ws}', '{id}', '{device}', i - 1, i, 'human',
         '["' || printf('%.*c', {change_set_chars}, 'o') || '"]', '[]', '{{}}', '{at}', '{at}',
         CASE WHEN i % 2 = 0 THEN '{id}-c' || (i - 1) END
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {snapshots})
INSERT INTO snapshots (id, document_id, revision, document_json, blocks_hash, device_id, created_at)
  SELECT '{id}-s' || i, '{id}', i, '"' || printf('%.*c', {snapshot_chars}, 's') || '"', 'h', '{device}', '{at}'
  FROM n;
COMMIT;
)sql",
        fmt::arg("id", id), fmt::arg("ws", state.workspace_id), fmt::arg("device", state.device_id),
        fmt::arg("at", "2025-03-01T08:30:00.000Z"), fmt::arg("blocks", sizes.blocks),
        fmt::arg("block_chars", sizes.block_chars), fmt::arg("change_sets", sizes.change_sets),
        fmt::arg("change_set_chars", sizes.change_set_chars), fmt::arg("snapshots", sizes.snapshots),
        fmt::arg("snapshot_chars", sizes.snapshot_chars))));
  }

  // How many rows of every kind hold the document.
  std::string rows_of(std::string_view id) {
    return value(
        fmt::format("SELECT (SELECT count(*) FROM documents WHERE id = '{0}') || ' ' || "
                    "(SELECT count(*) FROM blocks WHERE document_id = '{0}') || ' ' || "
                    "(SELECT count(*) FROM changesets WHERE document_id = '{0}') || ' ' || "
                    "(SELECT count(*) FROM snapshots WHERE document_id = '{0}') || ' ' || "
                    "(SELECT count(*) FROM purged_documents WHERE document_id = '{0}')",
                    id));
  }

  // First, so that the store's folder opens its files through it.
  FaultVfs m_vfs{/*make_default=*/true};
  orvo::testing::TempDirectory m_dir;
  ProfileStore m_store =
      *ProfileStore::open_durable(m_dir.file("workspace.sqlite3"), RecoverInterruptedWork::No);
};

// Blocks, change sets and snapshots each several times what one statement
// journal holds in memory: removed in one statement, the blocks spill it
// into a file of the folder; the purge spills none, and removes them all.
TEST_F(PurgeStatementsTest, ALargeDocumentIsPurgedWithoutSpillingAStatementJournal) {
  const Sizes sizes{.blocks = 6000,
                    .block_chars = 4000,
                    .change_sets = 400,
                    .change_set_chars = 60'000,
                    .snapshots = 3,
                    .snapshot_chars = 8'000'000};
  const std::size_t held = kHeldStatementJournalBytes;
  ASSERT_GT(std::size_t(sizes.blocks) * sizes.block_chars, 2 * held);
  ASSERT_GT(std::size_t(sizes.change_sets) * sizes.change_set_chars, 2 * held);
  ASSERT_GT(std::size_t(sizes.snapshots) * sizes.snapshot_chars, 2 * held);
  trash_document("large", sizes);
  trash_document("kept", {.blocks = 3,
                          .block_chars = 10,
                          .change_sets = 2,
                          .change_set_chars = 10,
                          .snapshots = 1,
                          .snapshot_chars = 10});
  ASSERT_EQ(rows_of("large"), "1 6000 400 3 0");

  const std::int64_t before = m_vfs.statement_journals_opened();
  ASSERT_OK(db().execute("BEGIN IMMEDIATE; DELETE FROM blocks WHERE document_id = 'large'"));
  EXPECT_GT(m_vfs.statement_journals_opened(), before);
  ASSERT_OK(db().execute("ROLLBACK"));
  ASSERT_EQ(rows_of("large"), "1 6000 400 3 0");

  const std::int64_t spilled = m_vfs.statement_journals_opened();
  const auto purged = VALUE_OR_FAIL(m_store.sync().purge_documents({"large"}));
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(m_vfs.statement_journals_opened(), spilled);
  EXPECT_EQ(rows_of("large"), "0 0 0 0 1");
  EXPECT_EQ(rows_of("kept"), "1 3 2 1 0");
  EXPECT_EQ(value("PRAGMA foreign_key_check"), "<none>");
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

// On a full disk the purge fails as a full disk, whole: every row is still
// there; with room again it goes through.
TEST_F(PurgeStatementsTest, APurgeOnAFullDiskFailsWholeAsAFullDisk) {
  trash_document("large", {.blocks = 2000,
                           .block_chars = 2000,
                           .change_sets = 40,
                           .change_set_chars = 50'000,
                           .snapshots = 2,
                           .snapshot_chars = 1'000'000});
  // No room left in the write-ahead log either.
  ASSERT_OK(db().execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  m_vfs.set_disk_full(true);
  auto refused = m_store.sync().purge_documents({"large"});
  m_vfs.set_disk_full(false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().failure_kind(), StorageFailureKind::Full);
  EXPECT_EQ(rows_of("large"), "1 2000 40 2 0");
  EXPECT_EQ(value("SELECT count(*) FROM sync_outbox"), "0");

  ASSERT_OK(m_store.sync().purge_documents({"large"}));
  EXPECT_EQ(rows_of("large"), "0 0 0 0 1");
  EXPECT_EQ(value("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace orvo::storage
