/*
 * Checks that the schema migrations carry a database from an older version up to version 28, and
 * that they keep its rows and refuse what they cannot handle. Most tests build a database stopped
 * at the version just before one step, insert rows with SQL that fits that version, run the step
 * and compare rows rendered as text with `|` between columns. Other tests cover the run as a
 * whole: equal schemas from every starting version, no writes when already current, and rollback
 * after a failure. The last two tests follow the full-text table `workspace_search`, whose rows
 * must keep in step with documents, blocks, files and chunks. Seed SQL has to match the schema of
 * the version it runs against, not the newest one.
 */
#include "storage/migrations/migration_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tests/storage/disk_trouble.h"
#include "tests/storage/query_rows.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::storage {
namespace {

using orvo::testing::TempDirectory;
using testing::query_rows;

StorageResult<Database> database_at(std::uint32_t version) {
  Database db = TRY(Database::open_in_memory());
  TRY(db.execute("PRAGMA foreign_keys = 1"));
  if (version > 0) TRY(migrate_to(db, version));
  return db;
}

// Returns the first row only, so a query that may give several needs an ORDER BY or a condition
// that narrows it to one. The `(no row)` text keeps an empty result apart from a row whose only
// column is an empty string.
std::string one(Database& db, std::string_view sql) {
  const auto all = query_rows(db, sql);
  return all.empty() ? "(no row)" : all.front();
}

// Includes the `sql` column, so two schemas are equal only when the stored statements agree to the
// character, not just the object names. Sorting by type and name makes the result independent of
// the order in which objects were created.
std::vector<std::string> schema_dump(Database& db) {
  return query_rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
}

// Each line of the list has to look like a row from `query_rows`, that is type, `|`, name, in the
// order SQLite sorts them. If the file cannot be opened the result is an empty vector, which makes
// the comparison with a migrated schema fail instead of throwing.
std::vector<std::string> golden_objects() {
  std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/tests/storage/golden/schema_v28_objects.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Parent rows for the seeds below, which refer to `w1` and `dev1`. The same text runs against
// schemas from version 5 up to the current one, so it may name only columns that exist in all of
// them.
constexpr std::string_view kWorkspaceAndDevice = R"sql(
INSERT INTO workspaces (id, name, is_default, created_at, updated_at) VALUES ('w1', 'W', 1, 't', 't');
INSERT INTO devices (id, name, is_default, created_at, updated_at) VALUES ('dev1', 'D', 1, 't', 't');
)sql";

TEST(MigrationRunner, NewDatabaseReachesTheCurrentVersionWithExactlyTheGoldenObjects) {
  Database db = VALUE_OR_FAIL(database_at(0));
  ASSERT_OK(migrate(db));
  // The number is written out instead of using `kSchemaVersion`, so adding a step makes this test
  // fail until the expected version and the golden list are brought up to date with it.
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), 28u);
  // No name is filtered out, so automatic indexes and the shadow tables behind the full-text table
  // count as objects too and belong in the golden list.
  EXPECT_EQ(query_rows(db,
                       "SELECT type, name FROM sqlite_schema WHERE type IN ('table', 'index', 'trigger') "
                       "ORDER BY type, name"),
            golden_objects());
  EXPECT_EQ(one(db, "SELECT count(*) FROM workspace_search"), "0");
  EXPECT_EQ(query_rows(db, "PRAGMA foreign_key_check"), std::vector<std::string>{});
}

TEST(MigrationRunner, EveryOlderVersionUpgradesToTheSameSchemaAsANewDatabase) {
  Database fresh = VALUE_OR_FAIL(database_at(kSchemaVersion));
  const auto expected = schema_dump(fresh);
  // Starts from 1 because version 0 is the new database itself, and stops before the current
  // version, which has nothing left to run. With 28 as the current version that makes 27 upgrades.
  for (std::uint32_t version = 1; version < kSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    Database db = VALUE_OR_FAIL(database_at(version));
    // Confirms the starting point first. If `migrate_to` went further than asked, the comparison
    // below would pass without having tested the upgrade from this version.
    EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), version);
    ASSERT_OK(migrate(db));
    EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), 28u);
    EXPECT_EQ(schema_dump(db), expected);
  }
}

// Reads in binary mode so that no newline translation alters the bytes. The whole file is held in
// memory, which is fine for a database that contains only a schema.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(MigrationRunner, CurrentDatabaseIsLeftUntouched) {
  TempDirectory dir;
  const auto path = dir.file("db.sqlite3");
  {
    // The inner scope closes this connection before the bytes are read, so `before` is the file at
    // rest with nothing still held by an open database.
    Database db = VALUE_OR_FAIL(Database::open(path));
    ASSERT_OK(migrate(db));
  }
  const std::string before = file_bytes(path);
  Database db = VALUE_OR_FAIL(Database::open(path));
  ASSERT_OK(migrate(db));
  ASSERT_OK(migrate(db));  // a second run is a no-op as well
  // Comparing bytes is stricter than comparing the schema: in rollback-journal mode a committed
  // write changes the counter in the SQLite file header, even when it stores the same values
  // again.
  EXPECT_EQ(file_bytes(path), before);
}

TEST(MigrationRunner, NewerVersionIsRefusedAndKept) {
  Database db = VALUE_OR_FAIL(database_at(kSchemaVersion));
  // Only the version number is raised; the schema stays that of version 28. The refusal must
  // therefore come from the number alone, and the last check shows that the number is not lowered
  // to fit.
  ASSERT_OK(db.execute("PRAGMA user_version = 29"));
  const auto migrated = migrate(db);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error(), StorageError::unsupported_schema(29, 28));
  EXPECT_EQ(migrated.error().message(), "database schema version 29 is newer than supported version 28");
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), 29u);
}

TEST(MigrationRunner, NegativeHeaderVersionIsASqliteConversionError) {
  Database db = VALUE_OR_FAIL(database_at(0));
  // SQLite keeps `user_version` as a signed 32-bit number, so -1 can be stored, while versions are
  // unsigned here. The read has to fail; wrapping round would give 4294967295 and be reported as a
  // newer schema.
  ASSERT_OK(db.execute("PRAGMA user_version = -1"));
  const auto migrated = migrate(db);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().code(), StorageErrc::Sqlite);
  EXPECT_NE(migrated.error().message().find("out of range"), std::string::npos);
}

TEST(MigrationRunner, AFailingStepLeavesTheDatabaseAtItsStartingVersion) {
  Database db = VALUE_OR_FAIL(database_at(12));
  // Step 13 creates this table unconditionally, so the run must fail there.
  ASSERT_OK(db.execute("CREATE TABLE task_scope_requests (x INTEGER)"));
  // Taken after the extra table was added, so the dump contains it. The later comparison then
  // shows both that nothing from the failed run remains and that the table which was in the way is
  // still there.
  const auto before = schema_dump(db);
  const auto migrated = migrate(db);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().code(), StorageErrc::Sqlite);
  EXPECT_NE(migrated.error().message().find("already exists"), std::string::npos);
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), 12u);
  EXPECT_EQ(schema_dump(db), before);
  // A failed run has to end its own transaction. If one were left open, later statements on this
  // connection would silently join it and a new run could not begin its own.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_TRUE(db.execute("SELECT 1").has_value());
}

// A migration whose disk is full or failing answers with that code and
// leaves the file at its version; once the cause has gone the same
// connection migrates it, and the file is whole.
TEST(MigrationRunner, AMigrationThatFailsOnTheDiskRunsOnTheSameConnectionOnceTheCauseHasGone) {
  // Four steps are left to run, 25 to 28 when the current version is 28, so the failing run has
  // real work to write.
  constexpr std::uint32_t kStart = kSchemaVersion - 4;
  // Declared outside the loop and before the databases, so it is destroyed after every connection
  // that was opened through it. Inside the loop `dir` comes before `db` for the same reason: the
  // connection closes before the directory goes.
  orvo::testing::FaultVfs vfs;
  for (const orvo::testing::DiskTrouble trouble : orvo::testing::kDiskTroubles) {
    SCOPED_TRACE(orvo::testing::disk_trouble_name(trouble));
    TempDirectory dir;
    Database db = VALUE_OR_FAIL(
        Database::open(dir.file("store.sqlite3"), OpenMode::ReadWriteCreate, OpenOptions{vfs.kName}));
    ASSERT_OK(db.apply_settings("PRAGMA foreign_keys = 1; PRAGMA busy_timeout = 5000;"));
    ASSERT_OK(db.execute("PRAGMA journal_mode = WAL"));
    ASSERT_OK(migrate_to(db, kStart));
    ASSERT_OK(db.execute(kWorkspaceAndDevice));
    // Moves everything written so far into the main file and empties the write-ahead log. The seed
    // rows are then settled on disk before the trouble starts, and the migration begins with an
    // empty log.
    ASSERT_OK(db.execute("PRAGMA wal_checkpoint(TRUNCATE)"));

    vfs.set_trouble(trouble, true);
    const auto failed = migrate(db);
    // Switched off before the first check, because a failing ASSERT leaves the test at once and
    // the version read below needs a working disk.
    vfs.set_trouble(trouble, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().failure_kind(), testing::failure_kind_of(trouble)) << failed.error().message();
    EXPECT_FALSE(db.in_transaction());
    // The version is still the starting one, not one in between, so the steps of a run take effect
    // together or not at all. That is what lets the second call begin again from the same place.
    EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), kStart);

    ASSERT_OK(migrate(db));
    EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), kSchemaVersion);
    EXPECT_EQ(one(db, "SELECT name FROM workspaces"), "W");
    EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
  }
}

TEST(MigrationRunner, TableHasColumnComparesNamesExactly) {
  Database db = VALUE_OR_FAIL(database_at(kSchemaVersion));
  // SQLite itself matches column names without regard to case, but this lookup does not, so
  // callers have to pass the name as it is declared. A table that does not exist gives false, not
  // an error.
  EXPECT_TRUE(VALUE_OR_FAIL(table_has_column(db, "blocks", "body_json")));
  EXPECT_FALSE(VALUE_OR_FAIL(table_has_column(db, "blocks", "Body_Json")));
  EXPECT_FALSE(VALUE_OR_FAIL(table_has_column(db, "no_such_table", "id")));
}

TEST(MigrationRunner, StepSixRenamesOnlyAnUntouchedEnglishInbox) {
  // Each of the three inboxes varies one condition. `untouched` has the title `Inbox` and no
  // rename on record, so it gets the new title. `renamed` has the same title, but changeset `c1`
  // holds a `rename_document` operation, so the title counts as chosen and stays. `lower` differs
  // in case and stays. The string `"odd"` between the operations shows that an array element which
  // is not an object is passed over instead of failing the step.
  Database db = VALUE_OR_FAIL(database_at(5));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(db.execute(R"sql(
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w2', 'W', 't', 't'), ('w3', 'W', 't', 't');
INSERT INTO documents (id, workspace_id, title, status_json, is_inbox, created_at, updated_at) VALUES
  ('untouched', 'w1', 'Inbox', '"active"', 1, 't', 't'),
  ('renamed', 'w2', 'Inbox', '"active"', 1, 't', 't'),
  ('lower', 'w3', 'inbox', '"active"', 1, 't', 't');
INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, applied_revision, actor,
                        operations_json, inverse_operations_json, payload_json, created_at, applied_at)
VALUES ('c1', 'w2', 'renamed', 'dev1', 0, 1, '"human"',
        '[{"operation":"set_document_favorite"},"odd",{"operation":"rename_document"}]', '[]', '{}', 't', 't');
)sql"));
  ASSERT_OK(migrate_to(db, 6));
  // The revision stays 0 even for the document whose title changed, so the step does not show up
  // as an edit.
  EXPECT_EQ(query_rows(db, "SELECT id, title, revision FROM documents ORDER BY id"),
            (std::vector<std::string>{"lower|inbox|0", "renamed|Inbox|0", "untouched|快速记录|0"}));
  // The search row has to follow the new title as well, otherwise a search would still find the
  // document under its old one.
  EXPECT_EQ(one(db, "SELECT title FROM workspace_search WHERE entity_id = 'untouched'"), "快速记录");
}

TEST(MigrationRunner, StepSevenToleratesExistingColumnsAndFillsMarkdownSource) {
  // Version 6 has neither column yet, or the ALTER statements in the seed would fail as
  // duplicates. Adding them by hand gives the step a table that already has what it would add, and
  // it must go on to fill the data.
  Database db = VALUE_OR_FAIL(database_at(6));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(db.execute(R"sql(
ALTER TABLE blocks ADD COLUMN markdown_source TEXT;
ALTER TABLE blocks ADD COLUMN body_json TEXT CHECK (body_json IS NULL OR json_valid(body_json));
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
  VALUES ('d1', 'w1', 'T', '"active"', 't', 't');
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, version,
                    created_at, updated_at, markdown_source)
VALUES ('b1', 'd1', 0, '"paragraph"', 'plain', '{}', 'h', 1, 't', 't', NULL),
       ('b2', 'd1', 1, '"paragraph"', 'plain', '{}', 'h', 1, 't', 't', '**kept**');
)sql"));
  ASSERT_OK(migrate_to(db, 7));
  // `b1` had NULL and receives its content as the source, while `b2` already had a source and
  // keeps it. Both versions stay at 1, so filling the column does not count as a change to the
  // block.
  EXPECT_EQ(query_rows(db, "SELECT id, markdown_source, version FROM blocks ORDER BY id"),
            (std::vector<std::string>{"b1|plain|1", "b2|**kept**|1"}));
}

TEST(MigrationRunner, StepFourteenRewritesOnlyCompanionNoticeBlocks) {
  // Five blocks hold the same old notice and differ in one condition each. `rewritten` is tied to
  // a source through `document_sources`, `via_version` only through `source_versions`, and both
  // are changed. `with_body` has a `body_json`, `other_markdown` has a markdown source that
  // differs from the notice, and `unlinked` sits in a document without a source, so these three
  // stay as they are. `printf('%.64c', 'a')` repeats the letter 64 times, the length of a SHA-256
  // in hex.
  Database db = VALUE_OR_FAIL(database_at(13));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(db.execute(R"sql(
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at) VALUES
  ('linked', 'w1', 'T', '"active"', 't', 't'), ('version_target', 'w1', 'T', '"active"', 't', 't'),
  ('plain', 'w1', 'T', '"active"', 't', 't');
INSERT INTO document_sources (source_id, provider, external_subject_id, external_task_id, document_id,
                              created_at, updated_at) VALUES ('s1', 'lirra', 'subject', 'task', 'linked', 't', 't');
INSERT INTO source_versions (version_id, source_id, cloud_content_hash, target_document_id, source_updated_at,
                             imported_at)
  VALUES ('v1', 's1', printf('%.64c', 'a'), 'version_target', 't', 't');
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, version,
                    original_markdown, created_at, updated_at, markdown_source, body_json) VALUES
  ('rewritten', 'linked', 0, '"quote"', '导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。', '{}', 'old', 3,
   '导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。', 't', 't', NULL, NULL),
  ('via_version', 'version_target', 0, '"quote"', '导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。', '{}',
   'old', 1, NULL, 't', 't', '导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。', NULL),
  ('with_body', 'linked', 1, '"quote"', '导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。', '{}', 'old', 1,
   NULL, 't', 't', NULL, '{}'),
  ('other_markdown', 'linked', 2, '"quote"', '导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。', '{}', 'old',
   1, NULL, 't', 't', '> edited', NULL),
  ('unlinked', 'plain', 0, '"quote"', '导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。', '{}', 'old', 1,
   NULL, 't', 't', NULL, NULL);
)sql"));
  ASSERT_OK(migrate_to(db, 14));
  const std::string fresh = "导入的是 Orvo·Lirra云端版本，可能不包含手机上的发言人改名和本地校对。";
  // The hash is SHA-256 over {"kind":"quote","content":<text>,"properties":{}}, computed with Python's
  // hashlib.
  const std::string hash = "8172f9b0ce61c282cfe21b95feab44007615bcebd76af227f9ef717e026682d1";
  // The columns are: content is the new text, hash, version, original markdown equals the content,
  // markdown source is NULL. `rewritten` goes from version 3 to 4 and its original markdown
  // follows the text, giving `1|hash|4|1|1`. `via_version` goes from 1 to 2 and its missing
  // original markdown stays missing, giving `1|hash|2|0|0`. The IS NOT NULL test makes a missing
  // value read as 0 instead of NULL.
  EXPECT_EQ(
      query_rows(db,
                 "SELECT id, content = '" + fresh +
                     "', content_hash, version, "
                     "original_markdown IS NOT NULL AND original_markdown = content, markdown_source IS NULL "
                     "FROM blocks ORDER BY id"),
      (std::vector<std::string>{"other_markdown|0|old|1|0|0", "rewritten|1|" + hash + "|4|1|1",
                                "unlinked|0|old|1|0|1", "via_version|1|" + hash + "|2|0|0",
                                "with_body|0|old|1|0|1"}));
  // This block had the old notice as its markdown source too, so both columns have to change
  // together. If only the content changed, the source would still carry the old text.
  EXPECT_EQ(one(db, "SELECT markdown_source = content FROM blocks WHERE id = 'via_version'"), "1");
  EXPECT_EQ(one(db, "SELECT revision FROM documents WHERE id = 'linked'"), "0");
}

TEST(MigrationRunner, StepFifteenRebuildsTheOutboxKeepingItsRows) {
  Database db = VALUE_OR_FAIL(database_at(14));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(db.execute(R"sql(
INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence, payload_json, status,
                         attempt_count, next_attempt_at, last_error_code, created_at, updated_at)
VALUES ('o1', 'w1', 'changeset', 'c1', 7, '{"a":1}', 'failed', 2, 'later', 'E', 'c', 'u');
)sql"));
  // Shows that the schema of version 14 refuses the kind `notebook`. Without this check the same
  // insert after the step would prove nothing.
  EXPECT_FALSE(
      db.execute("INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence, "
                 "payload_json, created_at, updated_at) VALUES ('o2', 'w1', 'notebook', 'm1', 8, '{}', "
                 "'c', 'u')")
          .has_value());
  ASSERT_OK(migrate_to(db, 15));
  // Selecting `*` checks the column order along with the values. The row carries a status, an
  // attempt count and an error code that differ from those of a fresh entry, so a column lost or
  // swapped in the copy would show.
  EXPECT_EQ(one(db, "SELECT * FROM sync_outbox"), "o1|w1|changeset|c1|7|{\"a\":1}|failed|2|later|E|c|u");
  ASSERT_OK(
      db.execute("INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence, "
                 "payload_json, created_at, updated_at) VALUES ('o2', 'w1', 'notebook', 'm1', 8, '{}', 'c', "
                 "'u')"));
  // Exactly one of the two names may exist after the step; a count of 2 would mean that both
  // remained after the rebuild.
  EXPECT_EQ(
      one(db, "SELECT count(*) FROM sqlite_schema WHERE name IN ('sync_outbox_v14', 'sync_outbox_ready')"),
      "1");
}

TEST(MigrationRunner, StepFifteenLeavesAnOutboxThatAlreadyAdmitsNotebooks) {
  Database db = VALUE_OR_FAIL(database_at(14));
  // This table lacks most columns of the real outbox, so copying it into a new one could not go
  // unnoticed. SQLite stores the CREATE TABLE text as it was given, which allows the exact
  // comparison at the end.
  const std::string custom =
      "CREATE TABLE sync_outbox (outbox_id TEXT, object_kind TEXT CHECK (object_kind IN ('notebook', 'x')))";
  ASSERT_OK(db.execute("DROP TABLE sync_outbox; " + custom));
  ASSERT_OK(migrate_to(db, 15));
  EXPECT_EQ(one(db, "SELECT sql FROM sqlite_schema WHERE name = 'sync_outbox'"), custom);
}

TEST(MigrationRunner, StepTwentyOneFreezesOldByokRoutesWithZeroFingerprints) {
  Database db = VALUE_OR_FAIL(database_at(20));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(db.execute(R"sql(
INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, created_at, updated_at)
  VALUES ('t1', 'w1', '{}', printf('%.64c', 'a'), 'document', 'running', 't', 't');
INSERT INTO task_model_routes (task_id, attempt, route, fallback_reason, endpoint_host, model, updated_at) VALUES
  ('t1', 1, 'platform', NULL, NULL, NULL, 'u'),
  ('t1', 2, 'byok', 'personal_daily_quota_exhausted', 'api.example.test', 'm', 'u');
)sql"));
  ASSERT_OK(migrate_to(db, 21));
  // The `byok` attempt had no fingerprint to carry over and receives 64 zeros, while the
  // `platform` attempt keeps NULL. The row must hold its value before it becomes fixed, since
  // changes to it are refused from then on.
  EXPECT_EQ(
      query_rows(db,
                 "SELECT attempt, route, configuration_fingerprint FROM task_model_routes ORDER BY attempt"),
      (std::vector<std::string>{"1|platform|NULL", "2|byok|" + std::string(64, '0')}));
  const auto changed = db.execute("UPDATE task_model_routes SET model = 'other' WHERE attempt = 2");
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().message().find("task model route is fixed after switching to byok"),
            std::string::npos);
  // Only the route's own details are fixed. `updated_at` can still be written, so a guard that
  // blocked every update of the row would fail here.
  ASSERT_OK(db.execute("UPDATE task_model_routes SET updated_at = 'v' WHERE attempt = 2"));
}

TEST(MigrationRunner, StepTwentyTwoBackFillsSessionChildrenSkippingBrokenLinks) {
  // Two kinds of link are filled in: `child` comes from an approved scope request, and `answer`
  // from the `taskId` in its conversation seed. `numeric` has a number where a task id should be
  // and `self` names itself as its parent, so neither gets a row, and neither stops the step.
  Database db = VALUE_OR_FAIL(database_at(21));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(db.execute(R"sql(
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
  VALUES ('d1', 'w1', 'T', '"active"', 't', 't');
INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, created_at, updated_at) VALUES
  ('parent', 'w1', '{}', printf('%.64c', 'a'), 'document', 'completed', 'p', 'p'),
  ('child', 'w1', '{}', printf('%.64c', 'a'), 'document', 'completed', 'c', 'c'),
  ('answer', 'w1', '{"conversationSeed":{"taskId":"parent"}}', printf('%.64c', 'a'), 'document', 'queued', 'a', 'a'),
  ('numeric', 'w1', '{"conversationSeed":{"taskId":7}}', printf('%.64c', 'a'), 'document', 'queued', 'n', 'n'),
  ('self', 'w1', '{"conversationSeed":{"taskId":"self"}}', printf('%.64c', 'a'), 'document', 'queued', 's', 's');
INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json, reason, status,
                                 child_task_id, created_at, resolved_at)
  VALUES ('r1', 'parent', 'edit_blocks', 'd1', '[]', 'why', 'approved', 'child', 'r', 'r');
)sql"));
  ASSERT_OK(migrate_to(db, 22));
  // The last column is the child task's own time, `c` or `a`, and not the `r` of the scope request
  // that led to it.
  EXPECT_EQ(query_rows(db, "SELECT * FROM task_session_children ORDER BY child_task_id"),
            (std::vector<std::string>{"answer|parent|answer_insert|a", "child|parent|scope_request|c"}));
}

TEST(MigrationRunner, StepTwentyFiveMarksEarlierShareOperationsAsLegacy) {
  Database db = VALUE_OR_FAIL(database_at(24));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(
      db.execute("INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at, "
                 "expected_generation) VALUES ('d1', 'w1', 'c', 'u', 3)"));
  ASSERT_OK(migrate_to(db, 25));
  // The generation stays 3. No operation id existed for such a row, so the step leaves it NULL and
  // marks the kind as `legacy` instead of making one up.
  EXPECT_EQ(one(db, "SELECT expected_generation, operation_kind, operation_id FROM pending_share_revokes"),
            "3|legacy|NULL");
}

// A share operation of an earlier version has no upload on its way and no
// read of the service yet: a round reads the service for it first.
TEST(MigrationRunner, StepTwentyEightKeepsShareOperationsUnread) {
  Database db = VALUE_OR_FAIL(database_at(27));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(
      db.execute("INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at, "
                 "expected_generation, operation_kind, operation_id) VALUES ('d1', 'w1', 'c', 'u', 3, "
                 "'publish_cleanup', 'op-3')"));
  ASSERT_OK(migrate_to(db, 28));
  EXPECT_EQ(one(db,
                "SELECT expected_generation, operation_kind, operation_id, landing_deadline, read_at FROM "
                "pending_share_revokes"),
            "3|publish_cleanup|op-3|NULL|NULL");
}

TEST(SearchIndex, FollowsDocumentsBlocksAndLibraryFiles) {
  Database db = VALUE_OR_FAIL(database_at(kSchemaVersion));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(db.execute(R"sql(
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
  VALUES ('d1', 'w1', 'Planning', '"active"', 't', 't1');
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, version,
                    created_at, updated_at) VALUES ('b1', 'd1', 0, '"paragraph"', 'quarterly goals', '{}', 'h', 1,
                    't', 't');
INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, content_hash,
                          modified_at, lifecycle, parse_status, local_path, created_at, updated_at)
  VALUES ('f1', 'w1', 'notes.pdf', 'application/pdf', 'pdf', 1, printf('%.64c', 'a'), 'm', 'workspace_knowledge',
          'pending', 'p', 't', 'tf');
INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text, content_hash) VALUES
  ('k1', 'f1', 0, 'Intro', 3, 'hello', printf('%.64c', 'a')),
  ('k2', 'f1', 1, NULL, NULL, 'world', printf('%.64c', 'a'));
)sql"));
  const std::string_view all =
      "SELECT result_kind, entity_id, container_id, title, body, location, updated_at "
      "FROM workspace_search ORDER BY result_kind, entity_id";
  // Blocks and chunks take title and time from their container: `b1` shows `t1` from the document
  // although its own time is `t`. A heading goes before the text on a line of its own, so `k1`
  // becomes `Intro`, newline, `hello`, with heading and page as its location. `k2` has neither and
  // falls back to a fixed label.
  EXPECT_EQ(query_rows(db, all), (std::vector<std::string>{
                                     "document|d1|d1|Planning||文档标题|t1",
                                     "document_block|b1|d1|Planning|quarterly goals|文档正文|t1",
                                     "source|f1|f1|notes.pdf||工作区资料|tf",
                                     "source_chunk|k1|f1|notes.pdf|Intro\nhello|Intro · 第 3 页|tf",
                                     "source_chunk|k2|f1|notes.pdf|world|提取文本|tf",
                                 }));
  EXPECT_EQ(one(db, "SELECT entity_id FROM workspace_search WHERE workspace_search MATCH '\"goal\"'"), "b1");

  ASSERT_OK(db.execute("UPDATE documents SET title = 'Roadmap', updated_at = 't2' WHERE id = 'd1'"));
  // One update of the document has to reach two index rows, its own and that of `b1`, because the
  // block's row holds a copy of the title and time.
  EXPECT_EQ(query_rows(db, "SELECT title, updated_at FROM workspace_search WHERE container_id = 'd1'"),
            (std::vector<std::string>{"Roadmap|t2", "Roadmap|t2"}));
  ASSERT_OK(db.execute(R"sql(UPDATE documents SET status_json = '"archived"' WHERE id = 'd1')sql"));
  ASSERT_OK(db.execute("UPDATE source_files SET lifecycle = 'temporary' WHERE source_file_id = 'f1'"));
  EXPECT_EQ(one(db, "SELECT count(*) FROM workspace_search"), "0");
  ASSERT_OK(
      db.execute("INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
                 "content_hash, version, created_at, updated_at) VALUES ('b2', 'd1', 1, '\"paragraph\"', "
                 "'late', '{}', 'h', 1, 't', 't')"));
  // A block added to an archived document stays out of the index. The trigger on blocks has to
  // look at the state of the document, not just at the new row.
  EXPECT_EQ(one(db, "SELECT count(*) FROM workspace_search"), "0");
  ASSERT_OK(db.execute(R"sql(UPDATE documents SET status_json = '"active"' WHERE id = 'd1')sql"));
  // The three rows are the document, `b1`, and `b2`, which was added while the document was
  // archived. Reactivating therefore indexes the blocks as they are now. The file stays temporary,
  // so it and its chunks remain out.
  EXPECT_EQ(one(db, "SELECT count(*) FROM workspace_search"), "3");
}

// A store of the version before the rowid map, with rows and gaps among their
// rowids, keeps every index row under its rowid; the map names exactly those,
// and the triggers that replaced the old ones go on from there.
TEST(SearchIndex, RowsOfTheLastVersionKeepTheirRowidsAndAreMapped) {
  // Rowids are given out in order of insertion: `d1` 1, `b1` 2, `b2` 3, `b3` 4. Editing `b2`
  // removes row 3 and adds row 5, then `f1` takes 6 and `k1` 7. The deleted document `d2` and its
  // block `x1` get none. Six rows are left: 1, 2, 4, 5, 6, 7.
  Database db = VALUE_OR_FAIL(database_at(26));
  ASSERT_OK(db.execute(kWorkspaceAndDevice));
  ASSERT_OK(db.execute(R"sql(
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at) VALUES
  ('d1', 'w1', 'Planning', '"active"', 't', 't1'),
  ('d2', 'w1', 'Trashed', '"deleted"', 't', 't1');
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, version,
                    created_at, updated_at) VALUES
  ('b1', 'd1', 0, '"paragraph"', 'quarterly goals', '{}', 'h', 1, 't', 't'),
  ('b2', 'd1', 1, '"paragraph"', 'second thoughts', '{}', 'h', 1, 't', 't'),
  ('b3', 'd1', 2, '"paragraph"', 'third line', '{}', 'h', 1, 't', 't'),
  ('x1', 'd2', 0, '"paragraph"', 'thrown away', '{}', 'h', 1, 't', 't');
UPDATE blocks SET content = 'second draft' WHERE id = 'b2';
INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, content_hash,
                          modified_at, lifecycle, parse_status, local_path, created_at, updated_at)
  VALUES ('f1', 'w1', 'notes.pdf', 'application/pdf', 'pdf', 1, printf('%.64c', 'a'), 'm', 'workspace_knowledge',
          'pending', 'p', 't', 'tf');
INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text, content_hash) VALUES
  ('k1', 'f1', 0, 'Intro', 3, 'hello', printf('%.64c', 'a'));
)sql"));
  const std::string_view all =
      "SELECT rowid, result_kind, entity_id, container_id, title, body, location, updated_at "
      "FROM workspace_search ORDER BY rowid";
  const auto before = query_rows(db, all);
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(before[3], "5|document_block|b2|d1|Planning|second draft|文档正文|t1");  // 3 went with the edit

  ASSERT_OK(migrate(db));
  EXPECT_EQ(query_rows(db, all), before);
  const std::string_view mapped =
      "SELECT search_rowid, result_kind, entity_id, container_id FROM workspace_search_rows ORDER BY 1";
  const std::string_view indexed =
      "SELECT rowid, result_kind, entity_id, container_id FROM workspace_search ORDER BY 1";
  // The map must name the same rowids as the index, no more and no fewer. A missing entry would
  // leave a search row that cannot be found by its entity, and a wrong one would point at the row
  // of another.
  EXPECT_EQ(query_rows(db, mapped), query_rows(db, indexed));

  ASSERT_OK(db.execute(R"sql(
DELETE FROM blocks WHERE id = 'b1';
UPDATE blocks SET content = 'third and last' WHERE id = 'b3';
DELETE FROM documents WHERE id = 'd2';
UPDATE source_chunks SET text = 'hello again' WHERE chunk_id = 'k1';
)sql"));
  // Row 2 goes with `b1`. Editing `b3` replaces row 4 by 8, one above the highest rowid 7, and
  // editing `k1` replaces row 7 by 9. Deleting `d2` changes nothing here, as it was never indexed.
  EXPECT_EQ(query_rows(db, "SELECT rowid, entity_id, body FROM workspace_search ORDER BY rowid"),
            (std::vector<std::string>{"1|d1|", "5|b2|second draft", "6|f1|", "8|b3|third and last",
                                      "9|k1|Intro\nhello again"}));
  EXPECT_EQ(query_rows(db, mapped), query_rows(db, indexed));
  // This is a command to FTS5, not a row: the insert fails if the full-text index does not agree
  // with the stored content. It catches a trigger that removed a row but left its words behind.
  ASSERT_OK(db.execute("INSERT INTO workspace_search (workspace_search) VALUES ('integrity-check')"));
}

}  // namespace
}  // namespace orvo::storage
