/*
 * Covers opening a ProfileStore, on disk or in memory, and what an open leaves behind. An open
 * brings the schema up to date, finds or creates the default workspace, device and inbox, and then
 * runs the recovery steps if asked. The tests prepare files through plain Database connections,
 * open them through ProfileStore, and inspect the rows through store_database. Blocks close
 * earlier connections where a test needs a true reopen. The last tests cover write transactions
 * and lookups of missing records.
 */
#include "storage/profile_store/profile_store.h"
#include "storage/store_handle/store_handle_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/attachments/attachment_store.h"
#include "storage/migrations/migration_runner.h"
#include "storage/repository/row_readers.h"
#include "storage/repository/stored_timestamp.h"
#include "tests/storage/first_value.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using orvo::testing::TempDirectory;

std::string store_text_of(Database& db, std::string_view sql) { return testing::first_value(db, sql); }

// Counts files by the .bak ending alone, so the number covers the whole folder whichever database
// a copy came from.
std::size_t store_backup_count(const std::filesystem::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    count += entry.path().extension() == ".bak";
  return count;
}

TEST(ProfileStore, NewFileHoldsTheDefaultRecords) {
  TempDirectory dir;
  auto store =
      VALUE_OR_FAIL(ProfileStore::open_durable(dir.file("workspace.sqlite3"), RecoverInterruptedWork::Yes));
  EXPECT_EQ(VALUE_OR_FAIL(store.schema_version()), 28u);
  EXPECT_EQ(store.migration_backup_path(), std::nullopt);
  EXPECT_EQ(store_backup_count(dir.path()), 0u);
  Database& db = store_database(store);
  // A store on disk runs in write-ahead mode, which keeps -wal and -shm files beside the database
  // while it is open.
  EXPECT_EQ(store_text_of(db, "PRAGMA journal_mode"), "wal");
  // Name and default flag are joined into one value, so a single comparison checks both.
  EXPECT_EQ(store_text_of(db, "SELECT name || '/' || is_default FROM workspaces"), "My Workspace/1");
  EXPECT_EQ(store_text_of(db, "SELECT name || '/' || is_default FROM devices"), "This Device/1");

  const BootstrapState& state = store.bootstrap_state();
  EXPECT_EQ(VALUE_OR_FAIL(store.get_workspace(state.workspace_id)).name, "My Workspace");
  EXPECT_EQ(VALUE_OR_FAIL(store.get_device(state.device_id)).name, "This Device");
  const auto inbox = VALUE_OR_FAIL(store.get_document(state.inbox_document_id));
  EXPECT_EQ(inbox.title, "快速记录");
  EXPECT_EQ(inbox.workspace_id, state.workspace_id);
  // A new document starts at revision 0 while its first block starts at version 1; the two
  // counters do not share a base.
  EXPECT_EQ(inbox.revision, 0);
  ASSERT_EQ(inbox.blocks.size(), 1u);
  EXPECT_EQ(inbox.blocks[0].kind, core::model::BlockKind::Paragraph);
  EXPECT_EQ(inbox.blocks[0].content, "");
  EXPECT_EQ(inbox.blocks[0].version, 1);
  // The stored hash must equal that of a default-constructed BlockContent, so code that creates
  // the first block has to hash its content rather than leave the column blank.
  EXPECT_EQ(inbox.blocks[0].content_hash, core::model::BlockContent{}.content_hash());
  EXPECT_EQ(inbox.created_at, inbox.updated_at);
}

TEST(ProfileStore, SecondOpenFindsTheSameRecordsAndAddsNone) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  // Kept outside the block so the IDs outlive the first store, which closes before the second
  // open.
  BootstrapState first;
  {
    auto store = VALUE_OR_FAIL(ProfileStore::open_durable(path, RecoverInterruptedWork::Yes));
    first = store.bootstrap_state();
  }
  auto store = VALUE_OR_FAIL(ProfileStore::open_durable(path, RecoverInterruptedWork::Yes));
  EXPECT_EQ(store.bootstrap_state(), first);
  // Four counts joined as text, one digit for each table. Blocks are included because an inbox
  // that is found again must not receive a second first block.
  EXPECT_EQ(store_text_of(store_database(store),
                          "SELECT (SELECT count(*) FROM workspaces) || (SELECT count(*) FROM devices) || "
                          "(SELECT count(*) FROM documents) || (SELECT count(*) FROM blocks)"),
            "1111");
}

// A connection of its own beside the application's (an import, an agent
// step) opens the file that is there and never makes one: with the file
// removed under the open store it answers a coded error, the folder stays
// without a database, and the application's connection goes on.
TEST(ProfileStore, OwnConnectionOpensOnlyAFileThatIsThere) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  auto app = VALUE_OR_FAIL(ProfileStore::open_durable(path, RecoverInterruptedWork::Yes));
  {
    // The second connection settles on the records the application already uses. It closes with
    // the block, before the files are removed.
    auto own = VALUE_OR_FAIL(ProfileStore::open_existing(path, RecoverInterruptedWork::No));
    EXPECT_EQ(own.bootstrap_state(), app.bootstrap_state());
  }
  // The sidecar files must go too, or the checks for an empty folder below would fail on them.
  // Removing a file that is absent is not an error for std::filesystem::remove.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  // Both modes are tried because asking for recovery must not turn opening an existing file into
  // creating one.
  for (const RecoverInterruptedWork recover : {RecoverInterruptedWork::No, RecoverInterruptedWork::Yes}) {
    const StorageResult<ProfileStore> own = ProfileStore::open_existing(path, recover);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().code(), StorageErrc::Sqlite);
    // A missing file is classed as an I/O failure with SQLite details attached, so callers can
    // tell it from invalid data.
    EXPECT_EQ(own.error().failure_kind(), StorageFailureKind::Io);
    ASSERT_NE(own.error().sqlite_failure(), nullptr);
    EXPECT_EQ(own.error().sqlite_failure()->message, "database file is missing");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file was made in the store's folder";
  }
  EXPECT_EQ(VALUE_OR_FAIL(app.get_workspace(app.bootstrap_state().workspace_id)).name, "My Workspace");
  // Where nothing was ever opened, the same.
  EXPECT_FALSE(ProfileStore::open_existing(dir.file("never.sqlite3"), RecoverInterruptedWork::No));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ProfileStore, OlderDatabaseIsBackedUpOnceAndNewerIsRefusedUntouched) {
  TempDirectory dir;
  const auto older = dir.file("older.sqlite3");
  {
    Database db = VALUE_OR_FAIL(Database::open(older));
    ASSERT_OK(db.execute("PRAGMA foreign_keys = 1"));
    // Three versions behind the current 28, which makes the open migrate and therefore copy the
    // file first.
    ASSERT_OK(migrate_to(db, 25));
  }
  auto store = VALUE_OR_FAIL(ProfileStore::open_durable(older, RecoverInterruptedWork::Yes));
  ASSERT_TRUE(store.migration_backup_path().has_value());
  EXPECT_TRUE(
      store.migration_backup_path()->filename().string().starts_with("older.sqlite3.pre-migration-v25-"));
  EXPECT_EQ(store_backup_count(dir.path()), 1u);

  const auto newer = dir.file("newer.sqlite3");
  {
    Database db = VALUE_OR_FAIL(Database::open(newer));
    // A file with a foreign table and no store schema. Any migration or default record written
    // before the version check would show up beside `keep`.
    ASSERT_OK(db.execute("CREATE TABLE keep (x); INSERT INTO keep VALUES (1); PRAGMA user_version = 29"));
  }
  auto refused = ProfileStore::open_durable(newer, RecoverInterruptedWork::Yes);
  ASSERT_ERROR(refused);
  EXPECT_EQ(refused.error(), StorageError::unsupported_schema(29, 28));
  // A plain Database connection does not apply the store's version check, so the refused file can
  // still be inspected.
  Database db = VALUE_OR_FAIL(Database::open(newer));
  EXPECT_EQ(store_text_of(db, "SELECT count(*) FROM keep"), "1");
  EXPECT_EQ(store_text_of(db, "SELECT name FROM sqlite_schema WHERE name = 'workspaces'"), "<none>");
  // The folder is shared with the older database, so the one backup counted is the copy made above
  // and the refused file added none.
  EXPECT_EQ(store_backup_count(dir.path()), 1u);
}

TEST(ProfileStore, OldestWorkspaceBecomesTheDefaultWhenNoneIsMarked) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  {
    Database db = VALUE_OR_FAIL(Database::open(path));
    ASSERT_OK(db.execute("PRAGMA foreign_keys = 1"));
    ASSERT_OK(migrate(db));
    // The newer workspace is inserted first, so picking w-old has to come from created_at and not
    // from row order. Neither is marked as default, and the existing inbox is already in status
    // deleted.
    ASSERT_OK(db.execute(
        "INSERT INTO workspaces (id, name, is_default, created_at, updated_at) VALUES "
        "('w-new', 'New', 0, '2025-02-01T00:00:00.000000000Z', 'x'), "
        "('w-old', 'Old', 0, '2025-01-01T00:00:00.000000000Z', 'x');"
        "INSERT INTO documents (id, workspace_id, title, status_json, is_inbox, created_at, updated_at) "
        "VALUES "
        "('inbox', 'w-old', 'Kept', '\"deleted\"', 1, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
  }
  auto store = VALUE_OR_FAIL(ProfileStore::open_durable(path, RecoverInterruptedWork::No));
  EXPECT_EQ(store.bootstrap_state().workspace_id, "w-old");
  // ID and flag are joined, so "w-new0,w-old1" shows that the mark was written to the older row
  // and that no third workspace was made.
  EXPECT_EQ(store_text_of(store_database(store),
                          "SELECT group_concat(id || is_default, ',') FROM workspaces ORDER BY id"),
            "w-new0,w-old1");
  // A deleted inbox stays the inbox and, found, never gets a first block.
  EXPECT_EQ(store.bootstrap_state().inbox_document_id, "inbox");
  EXPECT_EQ(store_text_of(store_database(store), "SELECT count(*) FROM blocks"), "0");
  EXPECT_EQ(store_text_of(store_database(store), "SELECT title FROM documents WHERE id = 'inbox'"), "Kept");
}

TEST(ProfileStore, InMemoryStoreHasTheDefaultsAndNoFile) {
  TempDirectory dir;
  const auto before = std::filesystem::current_path();
  // Should an in-memory store create a file under a relative name, it would land in this empty
  // directory and be seen by the last check.
  std::filesystem::current_path(dir.path());
  auto store = ProfileStore::in_memory();
  // The working directory belongs to the whole process, so it is restored before any assertion can
  // leave the test early and before the temporary directory goes away.
  std::filesystem::current_path(before);
  ASSERT_OK(store);
  EXPECT_EQ(VALUE_OR_FAIL(store->schema_version()), 28u);
  EXPECT_EQ(VALUE_OR_FAIL(store->get_document(store->bootstrap_state().inbox_document_id)).title, "快速记录");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The default records an open makes are stamped by the clock the store is
// given, the one its writers read afterwards.
TEST(ProfileStore, DefaultRecordsReadTheStoresClock) {
  // The second argument is nanoseconds. A time that is both in the past and not on a whole second
  // cannot be matched by a record stamped from the system clock.
  const core::Timestamp fixed = core::Timestamp::from_unix(1'700'000'000, 250);
  const ChangeClock clock = [fixed] { return fixed; };
  const std::string stamp = format_timestamp(fixed);
  TempDirectory dir;
  auto durable = VALUE_OR_FAIL(
      ProfileStore::open_durable(dir.file("workspace.sqlite3"), RecoverInterruptedWork::Yes, {}, clock));
  auto memory = VALUE_OR_FAIL(ProfileStore::in_memory({}, clock));
  // Both ways of opening take the clock by their own parameter, so both are checked.
  for (ProfileStore* store : {&durable, &memory}) {
    Database& db = store_database(*store);
    EXPECT_EQ(store->clock()(), fixed);
    // group_concat over DISTINCT values gives the bare stamp only when every row carries it. Two
    // different times would come back joined by a comma, and an empty table would give NULL.
    const char* const queries[] = {
        "SELECT group_concat(DISTINCT created_at) FROM workspaces",
        "SELECT group_concat(DISTINCT updated_at) FROM workspaces",
        "SELECT group_concat(DISTINCT created_at) FROM devices",
        "SELECT group_concat(DISTINCT created_at) FROM documents",
        "SELECT group_concat(DISTINCT created_at) FROM blocks",
    };
    for (const char* sql : queries) {
      SCOPED_TRACE(sql);
      EXPECT_EQ(store_text_of(db, sql), stamp);
    }
  }
}

TEST(ProfileStore, RecoveryStepsRunInOrderOnlyWhenAsked) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  // The recovery steps hold a reference to this vector, so it must outlive each open that may run
  // them.
  std::vector<std::string> ran;
  InterruptedWorkRecovery recovery;
  for (const char* name : {"source parses", "document-agent runs", "tasks"}) {
    // The name is captured by value, since the loop variable is gone when the step runs. It points
    // to a string literal, which lasts for the whole program.
    recovery.add(name, [&ran, name](Database&) -> StorageResult<void> {
      ran.push_back(name);
      return {};
    });
  }
  // Without the request the registered steps stay unused, though the open itself succeeds.
  ASSERT_OK(ProfileStore::open_durable(path, RecoverInterruptedWork::No, recovery));
  EXPECT_TRUE(ran.empty());
  ASSERT_OK(ProfileStore::open_durable(path, RecoverInterruptedWork::Yes, recovery));
  EXPECT_EQ(ran, (std::vector<std::string>{"source parses", "document-agent runs", "tasks"}));
  ran.clear();
  // An in-memory open takes no recovery flag and runs the given steps regardless; clearing the
  // list first makes the 3 count this open alone.
  ASSERT_OK(ProfileStore::in_memory(recovery));
  EXPECT_EQ(ran.size(), 3u);
}

TEST(ProfileStore, FailedRecoveryEndsTheOpenButKeepsTheDefaults) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  InterruptedWorkRecovery recovery;
  // A step that reports an error stands in for recovery work that cannot finish; the open has to
  // hand back this same error.
  recovery.add("tasks", [](Database&) -> StorageResult<void> {
    return std::unexpected(StorageError::invalid_data("recovery failed"));
  });
  auto failed = ProfileStore::open_durable(path, RecoverInterruptedWork::Yes, recovery);
  ASSERT_ERROR(failed);
  EXPECT_EQ(failed.error(), StorageError::invalid_data("recovery failed"));
  Database db = VALUE_OR_FAIL(Database::open(path));
  // The default workspace is already on disk, so the defaults are committed before recovery runs
  // and are not undone with it. A later open finds them instead of making new ones.
  EXPECT_EQ(store_text_of(db, "SELECT count(*) FROM workspaces"), "1");
}

TEST(ProfileStore, WriteTransactionLeavesNothingWhenTheWorkFails) {
  auto store = VALUE_OR_FAIL(ProfileStore::in_memory());
  // The update succeeds before the callback returns an error, so there is a real change for the
  // transaction to roll back.
  auto failed = store_write_transaction(store, [](Database& db) -> StorageResult<int> {
    TRY(db.execute("UPDATE workspaces SET name = 'Renamed'"));
    return std::unexpected(StorageError::invalid_data("stop"));
  });
  ASSERT_ERROR(failed);
  // The connection must be out of the transaction after a failure, or the next write on it would
  // start inside the abandoned one.
  EXPECT_FALSE(store_database(store).in_transaction());
  EXPECT_EQ(store_text_of(store_database(store), "SELECT name FROM workspaces"), "My Workspace");

  // On success the change is committed and the callback's value is passed through to the caller.
  const int answer = VALUE_OR_FAIL(store_write_transaction(store, [](Database& db) -> StorageResult<int> {
    TRY(db.execute("UPDATE workspaces SET name = 'Renamed'"));
    return 7;
  }));
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(store_text_of(store_database(store), "SELECT name FROM workspaces"), "Renamed");
}

TEST(ProfileStore, MissingRecordsAreNotFound) {
  auto store = VALUE_OR_FAIL(ProfileStore::in_memory());
  EXPECT_EQ(store.get_document("nope").error(), StorageError::not_found("document", "nope"));
  EXPECT_EQ(store.get_workspace("nope").error(), StorageError::not_found("workspace", "nope"));
  EXPECT_EQ(store.get_device("nope").error(), StorageError::not_found("device", "nope"));
  // The error names the attachment ID, not the document ID passed as the second argument.
  EXPECT_EQ(store.attachments().get_document_attachment("a", "d").error(),
            StorageError::not_found("attachment", "a"));
}

}  // namespace
}  // namespace orvo::storage
