#include "storage/sqlite/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "storage/sqlite/folder_temp_vfs.h"
#include "storage/write_lock_pause.h"
#include "tests/storage/disk_trouble.h"
#include "tests/storage/first_value.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using orvo::testing::TempDirectory;

mode_t permission_bits(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::int64_t count_rows(Database& db, std::string_view table) {
  auto query = db.prepare(std::string("SELECT count(*) FROM ") + std::string(table));
  EXPECT_TRUE(query.has_value());
  EXPECT_TRUE(query->step().value_or(false));
  return query->column_int64(0).value_or(-1);
}

TEST(Database, BindsParametersAndReadsTypedColumns) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  ASSERT_OK(db.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT) STRICT"));
  Statement insert = VALUE_OR_FAIL(db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)"));
  EXPECT_EQ(insert.parameter_count(), 4);
  ASSERT_OK(insert.bind_all(std::int64_t{-7}, 2.5, std::string("文\0x", 5), std::nullopt));
  ASSERT_OK(insert.run());

  Statement select = VALUE_OR_FAIL(db.prepare("SELECT i, r, s, n FROM t"));
  ASSERT_TRUE(VALUE_OR_FAIL(select.step()));
  EXPECT_EQ(VALUE_OR_FAIL(select.column_int64(0)), -7);
  EXPECT_EQ(VALUE_OR_FAIL(select.column_double(1)), 2.5);
  EXPECT_EQ(VALUE_OR_FAIL(select.column_text(2)), std::string("文\0x", 5));  // bytes, NUL included
  EXPECT_EQ(VALUE_OR_FAIL(select.column_optional_text(3)), std::nullopt);
  EXPECT_FALSE(VALUE_OR_FAIL(select.step()));
}

TEST(Database, TypeMismatchIsACodedSqliteError) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  Statement select = VALUE_OR_FAIL(db.prepare("SELECT 'text', NULL"));
  ASSERT_TRUE(VALUE_OR_FAIL(select.step()));
  const auto as_number = select.column_int64(0);
  ASSERT_FALSE(as_number.has_value());
  EXPECT_EQ(as_number.error().code(), StorageErrc::Sqlite);
  EXPECT_EQ(as_number.error().message(), "SQLite error: column 0 holds TEXT, expected INTEGER");
  EXPECT_FALSE(select.column_text(1).has_value());  // NULL where a value is required
}

TEST(Database, PrepareRefusesMoreThanOneStatement) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2").has_value());
  EXPECT_TRUE(db.prepare("SELECT 1; -- a comment\n").has_value());
  EXPECT_FALSE(db.prepare("   ").has_value());
}

TEST(Database, RunRefusesAStatementThatYieldsRows) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  Statement select = VALUE_OR_FAIL(db.prepare("SELECT 1"));
  EXPECT_FALSE(select.run().has_value());
}

TEST(Database, ConstraintFailureCarriesSqliteTextAndLeavesTheConnectionUsable) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  ASSERT_OK(db.execute("CREATE TABLE t (x INTEGER NOT NULL CHECK (x > 0)) STRICT"));
  const auto failed = db.execute("INSERT INTO t VALUES (0)");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), StorageErrc::Sqlite);
  EXPECT_EQ(failed.error().sqlite_failure()->code, 19);  // SQLITE_CONSTRAINT
  EXPECT_NE(failed.error().message().find("CHECK constraint failed"), std::string::npos);
  ASSERT_OK(db.execute("INSERT INTO t VALUES (1)"));
}

TEST(Transaction, RollsBackWhenDroppedUncommitted) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  ASSERT_OK(db.execute("CREATE TABLE t (x INTEGER) STRICT"));
  {
    Transaction tx = VALUE_OR_FAIL(db.begin_immediate());
    EXPECT_TRUE(db.in_transaction());
    ASSERT_OK(db.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db, "t"), 0);

  Transaction tx = VALUE_OR_FAIL(db.begin_immediate());
  ASSERT_OK(db.execute("INSERT INTO t VALUES (1)"));
  ASSERT_OK(tx.commit());
  EXPECT_EQ(count_rows(db, "t"), 1);
}

// A COMMIT that SQLite refuses leaves the transaction open: it is rolled
// back, and the connection serves the next calls with their own answers.
TEST(Transaction, AFailedCommitIsRolledBackAndTheNextCallsWork) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  ASSERT_OK(db.execute(R"sql(
PRAGMA foreign_keys = 1;
CREATE TABLE parent (id TEXT PRIMARY KEY) STRICT;
CREATE TABLE child (parent_id TEXT REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED) STRICT;
)sql"));
  Transaction tx = VALUE_OR_FAIL(db.begin_immediate());
  ASSERT_OK(db.execute("INSERT INTO child VALUES ('missing')"));  // checked only at COMMIT
  const auto committed = tx.commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().failure_kind(), StorageFailureKind::Constraint);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db, "child"), 0);

  Transaction next = VALUE_OR_FAIL(db.begin_immediate());
  ASSERT_OK(db.execute("INSERT INTO parent VALUES ('p'); INSERT INTO child VALUES ('p')"));
  ASSERT_OK(next.commit());
  EXPECT_EQ(count_rows(db, "child"), 1);
}

// A COMMIT that finds the disk full, or failing, answers with its code; SQLite
// has ended the transaction; reads go on meanwhile; once the cause has gone
// the same connection writes and reads again, and the file is whole with
// every committed row and none of the failed one's.
TEST(Transaction, AWriteThatFailsOnTheDiskLeavesTheConnectionUsableOnceTheCauseHasGone) {
  orvo::testing::FaultVfs vfs;
  for (const orvo::testing::DiskTrouble trouble : orvo::testing::kDiskTroubles) {
    SCOPED_TRACE(orvo::testing::disk_trouble_name(trouble));
    const StorageFailureKind kind = testing::failure_kind_of(trouble);
    TempDirectory dir;
    Database db = VALUE_OR_FAIL(
        Database::open(dir.file("store.sqlite3"), OpenMode::ReadWriteCreate, OpenOptions{vfs.kName}));
    ASSERT_OK(db.apply_settings("PRAGMA busy_timeout = 5000"));
    ASSERT_OK(
        db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB NOT NULL) STRICT;"
                   "INSERT INTO t VALUES (x'01'); PRAGMA wal_checkpoint(TRUNCATE)"));
    vfs.set_trouble(trouble, true);
    Transaction failing = VALUE_OR_FAIL(db.begin_immediate());
    ASSERT_OK(db.execute("INSERT INTO t VALUES (randomblob(20000))"));  // held in the cache until COMMIT
    const auto committed = failing.commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().failure_kind(), kind) << committed.error().message();
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count_rows(db, "t"), 1);
    // While the cause lasts, every write answers with its own failure.
    const auto refused = db.execute("INSERT INTO t VALUES (randomblob(20000))");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().failure_kind(), kind);

    vfs.set_trouble(trouble, false);
    Transaction next = VALUE_OR_FAIL(db.begin_immediate());
    ASSERT_OK(db.execute("INSERT INTO t VALUES (x'02')"));
    ASSERT_OK(next.commit());
    EXPECT_EQ(testing::first_value(db, "SELECT group_concat(hex(x), ',') FROM t"), "01,02");
    EXPECT_EQ(testing::first_value(db, "PRAGMA integrity_check"), "ok");
  }
}

// A connection opened again keeps every setting and SQL function it had and
// sees what was committed. A reopen never makes a new file: while the file is
// gone it fails, and each later call tries again until the file is back.
TEST(Database, AConnectionOpenedAgainKeepsItsSettingsAndFunctions) {
  TempDirectory dir;
  const auto path = dir.file("store.sqlite3");
  Database db = VALUE_OR_FAIL(Database::open(path));
  ASSERT_OK(db.apply_settings("PRAGMA foreign_keys = 1; PRAGMA busy_timeout = 1234;"));
  ASSERT_OK(db.apply_settings("PRAGMA synchronous = OFF"));
  ASSERT_OK(
      db.define_integer_function("text_length", [](std::string_view text) -> std::optional<std::int64_t> {
        return static_cast<std::int64_t>(text.size());
      }));
  ASSERT_OK(db.define_fts5_ranking_functions());
  ASSERT_OK(db.execute("CREATE VIRTUAL TABLE f USING fts5(text); INSERT INTO f VALUES ('alpha beta')"));

  ASSERT_OK(db.reopen());
  EXPECT_EQ(testing::first_value(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(testing::first_value(db, "PRAGMA busy_timeout"), "1234");
  EXPECT_EQ(testing::first_value(db, "PRAGMA synchronous"), "0");
  EXPECT_EQ(testing::first_value(db, "SELECT text_length('abc')"), "3");
  EXPECT_EQ(testing::first_value(db, "SELECT fts5_column_tokens(f, 0) FROM f WHERE f MATCH 'alpha'"), "2");

  std::filesystem::rename(path, dir.file("away.sqlite3"));
  const auto reopened = db.reopen();
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().failure_kind(), StorageFailureKind::Io);
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto meanwhile = db.execute("SELECT 1");
  ASSERT_FALSE(meanwhile.has_value());
  EXPECT_EQ(meanwhile.error().failure_kind(), StorageFailureKind::Io);
  std::filesystem::rename(dir.file("away.sqlite3"), path);
  EXPECT_EQ(testing::first_value(db, "SELECT text_length(text) FROM f"), "10");
  EXPECT_EQ(testing::first_value(db, "PRAGMA busy_timeout"), "1234");

  Database memory = VALUE_OR_FAIL(Database::open_in_memory());
  EXPECT_FALSE(memory.reopen().has_value());
  EXPECT_TRUE(memory.execute("SELECT 1").has_value());
}

TEST(Database, AStatementPreparedBeforeAReopenNoLongerSteps) {
  TempDirectory dir;
  Database db = VALUE_OR_FAIL(Database::open(dir.file("store.sqlite3")));
  ASSERT_OK(db.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"));
  Statement before = VALUE_OR_FAIL(db.prepare("SELECT x FROM t"));
  ASSERT_OK(db.reopen());
  const auto stepped = before.step();
  ASSERT_FALSE(stepped.has_value());
  EXPECT_NE(stepped.error().message().find("opened again"), std::string::npos);
  EXPECT_EQ(count_rows(db, "t"), 1);
}

// A writer that finds the store busy asks again until its write-lock wait
// has passed, not just for one busy timeout: with a 50 ms busy timeout it
// outlasts another connection's write held many timeouts long, and both
// writes are there afterwards. With no wait (one attempt) or a short one it
// answers busy while the other still writes.
TEST(Database, AWriterKeepsAskingABusyStoreUntilItsWriteLockWaitPasses) {
  TempDirectory dir;
  const auto path = dir.file("busy.sqlite3");
  Database holder = VALUE_OR_FAIL(Database::open(path));
  ASSERT_OK(holder.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER) STRICT"));
  Database writer = VALUE_OR_FAIL(Database::open(path));
  ASSERT_OK(writer.execute("PRAGMA busy_timeout = 50"));

  for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(200)}) {
    Transaction held = VALUE_OR_FAIL(holder.begin_immediate());
    writer.set_write_lock_wait(wait);
    const auto begun = writer.begin_immediate();
    ASSERT_FALSE(begun.has_value()) << wait.count();
    EXPECT_EQ(begun.error().failure_kind(), StorageFailureKind::Busy);
    ASSERT_OK(held.rollback());
  }

  writer.set_write_lock_wait(std::chrono::seconds(60));
  Transaction held = VALUE_OR_FAIL(holder.begin_immediate());
  ASSERT_OK(holder.execute("INSERT INTO t VALUES (1)"));
  // Holds the lock for several of the writer's busy timeouts, then commits.
  std::thread other([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(held.commit().has_value());
  });
  auto begun = writer.begin_immediate();
  other.join();
  ASSERT_TRUE(begun.has_value()) << begun.error().message();
  ASSERT_OK(writer.execute("INSERT INTO t VALUES (2)"));
  ASSERT_OK(begun->commit());
  EXPECT_EQ(count_rows(writer, "t"), 2);
  Statement check = VALUE_OR_FAIL(writer.prepare("PRAGMA integrity_check"));
  ASSERT_TRUE(check.step().value_or(false));
  EXPECT_EQ(check.column_text(0).value_or(""), "ok");
}

// With a WriteLockPause on its thread, a writer that finds the lock taken
// asks again without SQLite's busy wait and spends the time between its
// attempts in the pause, where its connection is free: a read on it answers
// there. The other writer commits from the sixth pause, so a writer that
// waited its busy timeout (as long as its whole write-lock wait) would never
// pause and answer busy. It gets the lock, keeps the busy timeout it had, and
// without the lock ever coming free it answers busy once its write-lock wait
// has passed, and its busy timeout (what one attempt waited), not before.
TEST(Database, AWriterWaitingThroughAPauseLeavesItsConnectionFreeBetweenAttempts) {
  TempDirectory dir;
  const auto path = dir.file("paused.sqlite3");
  Database holder = VALUE_OR_FAIL(Database::open(path));
  ASSERT_OK(holder.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER) STRICT"));
  Database writer = VALUE_OR_FAIL(Database::open(path));
  ASSERT_OK(writer.apply_settings("PRAGMA busy_timeout = 10000"));
  writer.set_write_lock_wait(std::chrono::seconds(10));

  std::optional<Transaction> held = VALUE_OR_FAIL(holder.begin_immediate());
  ASSERT_OK(holder.execute("INSERT INTO t VALUES (1)"));
  std::vector<std::chrono::milliseconds> pauses;
  {
    const WriteLockPause pause([&](std::chrono::milliseconds length) {
      pauses.push_back(length);
      EXPECT_EQ(count_rows(writer, "t"), held ? 0 : 1);
      if (pauses.size() == 6) {
        EXPECT_TRUE(held->commit().has_value());
        held.reset();
      }
      return true;
    });
    Transaction begun = VALUE_OR_FAIL(writer.begin_immediate());
    ASSERT_OK(writer.execute("INSERT INTO t VALUES (2)"));
    ASSERT_OK(begun.commit());
  }
  ASSERT_GE(pauses.size(), 6u);
  for (const auto length : pauses) {
    EXPECT_GT(length.count(), 0);
    EXPECT_LE(length.count(), 100);
  }
  EXPECT_EQ(count_rows(writer, "t"), 2);
  EXPECT_EQ(testing::first_value(writer, "PRAGMA busy_timeout"), "10000");

  // The lock never comes free: busy after the longer of the write-lock wait
  // and the busy timeout, with the pauses between.
  Transaction kept = VALUE_OR_FAIL(holder.begin_immediate());
  const WriteLockPause pause([&](std::chrono::milliseconds length) {
    pauses.push_back(length);
    return true;
  });
  for (const auto& [wait, timeout] : {std::pair{300, 100}, std::pair{0, 300}}) {
    SCOPED_TRACE(wait);
    writer.set_write_lock_wait(std::chrono::milliseconds(wait));
    ASSERT_OK(writer.execute("PRAGMA busy_timeout = " + std::to_string(timeout)));
    pauses.clear();
    const auto asked = std::chrono::steady_clock::now();
    const auto refused = writer.begin_immediate();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().failure_kind(), StorageFailureKind::Busy);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    EXPECT_GT(pauses.size(), 6u);
    EXPECT_EQ(testing::first_value(writer, "PRAGMA busy_timeout"), std::to_string(timeout));
  }
}

// A pause that answers the wait is over (the application ends) ends it at
// once: the write is refused as busy after that pause, long before its
// write-lock wait, and the connection keeps its busy timeout and takes the
// lock again once it is free.
TEST(Database, APauseThatEndsTheWaitRefusesTheWriteAsBusyAtOnce) {
  TempDirectory dir;
  const auto path = dir.file("ended.sqlite3");
  Database holder = VALUE_OR_FAIL(Database::open(path));
  ASSERT_OK(holder.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER) STRICT"));
  Database writer = VALUE_OR_FAIL(Database::open(path));
  ASSERT_OK(writer.apply_settings("PRAGMA busy_timeout = 10000"));
  writer.set_write_lock_wait(std::chrono::seconds(30));
  std::optional<Transaction> held = VALUE_OR_FAIL(holder.begin_immediate());
  int pauses = 0;
  {
    const WriteLockPause pause([&](std::chrono::milliseconds) { return ++pauses < 3; });
    const auto asked = std::chrono::steady_clock::now();
    const auto refused = writer.begin_immediate();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().failure_kind(), StorageFailureKind::Busy);
    EXPECT_EQ(pauses, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  }
  EXPECT_EQ(testing::first_value(writer, "PRAGMA busy_timeout"), "10000");
  ASSERT_OK(held->commit());
  held.reset();
  Transaction begun = VALUE_OR_FAIL(writer.begin_immediate());
  ASSERT_OK(writer.execute("INSERT INTO t VALUES (1)"));
  ASSERT_OK(begun.commit());
  EXPECT_EQ(count_rows(writer, "t"), 1);
}

TEST(Database, AnUnknownVfsIsRefusedBeforeAnyFileIsMade) {
  TempDirectory dir;
  const auto path = dir.file("store.sqlite3");
  auto opened = Database::open(path, OpenMode::ReadWriteCreate, OpenOptions{"no-such-vfs"});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().failure_kind(), StorageFailureKind::Io);
  EXPECT_EQ(opened.error().message(), "SQLite error: no such vfs: no-such-vfs");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Database, IntegerFunctionsSeeTextAndAnswerNullForOtherValues) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  ASSERT_OK(
      db.define_integer_function("text_length", [](std::string_view text) -> std::optional<std::int64_t> {
        if (text == "none") return std::nullopt;
        return static_cast<std::int64_t>(text.size());
      }));
  Statement query =
      VALUE_OR_FAIL(db.prepare("SELECT text_length('abc'), text_length('none'), text_length(7)"));
  ASSERT_TRUE(VALUE_OR_FAIL(query.step()));
  EXPECT_EQ(VALUE_OR_FAIL(query.column_int64(0)), 3);
  EXPECT_TRUE(query.column_is_null(1));
  EXPECT_TRUE(query.column_is_null(2));
}

// The column-restricted scores against FTS5's own bm25() of the restricted
// queries, compared as exact doubles, on rows that hold the terms in one
// column, in both, in neither, or only partly. The head counts only where the
// text has no trigram (fewer than three characters).
TEST(Database, ColumnBm25IsTheBm25OfEachColumnRestrictedQuery) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  ASSERT_OK(db.define_fts5_ranking_functions());
  ASSERT_OK(db.define_fts5_ranking_functions());  // a second call registers nothing twice
  ASSERT_OK(
      db.execute("CREATE VIRTUAL TABLE t USING fts5(kind UNINDEXED, head, text, tokenize = 'trigram')"));
  const std::pair<const char*, const char*> rows[] = {
      {"alpha beta", ""},
      {"alpha", ""},
      {"beta gamma alpha alpha", ""},
      {"alpha beta", "alpha beta alpha and more words after it"},
      {"none", "alpha beta"},
      {"none", "alpha only here"},
      {"none", "beta alone, then alpha, then beta again and again"},
      {"alpha", "ok"},
      {"unrelated", "nothing"},
  };
  for (const auto& [head, text] : rows) {
    Statement insert = VALUE_OR_FAIL(db.prepare("INSERT INTO t (kind, head, text) VALUES ('x', ?1, ?2)"));
    ASSERT_OK(insert.bind_all(head, text));
    ASSERT_OK(insert.step());
  }
  for (const char* terms : {"\"alpha\"", "\"alpha\" AND \"beta\"", "\"then\"", "\"absent\""}) {
    SCOPED_TRACE(terms);
    std::map<std::int64_t, double> expected;
    for (const auto& [column, weights] :
         {std::pair{"text", "0.0, 0.0, 1.0"}, std::pair{"head", "0.0, 4.0, 0.0"}}) {
      Statement query =
          VALUE_OR_FAIL(db.prepare(std::string("SELECT rowid, bm25(t, ") + weights +
                                   ") FROM t WHERE t MATCH ?1 AND (?2 = 'text' OR length(text) < 3)"));
      ASSERT_OK(query.bind_all(std::string(column) + " : (" + terms + ")", column));
      while (VALUE_OR_FAIL(query.step()))
        expected.emplace(VALUE_OR_FAIL(query.column_int64(0)), VALUE_OR_FAIL(query.column_double(1)));
    }
    Statement ranked = VALUE_OR_FAIL(
        db.prepare("SELECT rowid, rank FROM t WHERE t MATCH ?1 AND rank MATCH 'fts5_column_bm25(2, 1.0, 1, "
                   "4.0)' ORDER BY rank"));
    ASSERT_OK(ranked.bind_all(terms));
    std::map<std::int64_t, double> actual;
    double previous = -std::numeric_limits<double>::infinity();
    while (VALUE_OR_FAIL(ranked.step())) {
      const double rank = VALUE_OR_FAIL(ranked.column_double(1));
      EXPECT_GE(rank, previous);
      previous = rank;
      if (!std::isinf(rank)) actual.emplace(VALUE_OR_FAIL(ranked.column_int64(0)), rank);
    }
    EXPECT_EQ(actual, expected);
  }
}

TEST(Database, CreatesMissingFilesPrivateToTheUser) {
  TempDirectory dir;
  const auto path = dir.file("store.sqlite3");
  Database db = VALUE_OR_FAIL(Database::open(path));
  ASSERT_OK(db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER)"));
  EXPECT_EQ(permission_bits(path), 0600u);
  EXPECT_EQ(permission_bits(path.string() + "-wal"), 0600u);
  EXPECT_EQ(permission_bits(path.string() + "-shm"), 0600u);
}

// The files this process holds open whose path names contain `part`
// (an unlinked file reads "... (deleted)").
std::vector<std::string> open_files_containing(std::string_view part) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.find(part) != std::string::npos) found.push_back(target);
  }
  return found;
}

// Temporary files (here: a temporary table larger than its cache) are made in
// the database's own folder, private and unlinked at once, for two databases
// in two folders side by side; none is made in the system's temporary folder.
TEST(Database, TemporaryFilesStayInTheDatabasesFolder) {
  TempDirectory first_dir;
  TempDirectory second_dir;
  std::vector<Database> databases;
  for (const TempDirectory* dir : {&first_dir, &second_dir}) {
    databases.push_back(VALUE_OR_FAIL(Database::open(dir->file("store.sqlite3"))));
    ASSERT_OK(databases.back().execute(
        "PRAGMA temp_store = FILE; PRAGMA temp.cache_size = 8; CREATE TEMP TABLE big (x BLOB);"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 4000) "
        "INSERT INTO big SELECT randomblob(400) FROM c"));
  }
  for (const TempDirectory* dir : {&first_dir, &second_dir}) {
    const std::vector<std::string> temporary = open_files_containing(dir->path().string() + "/.sqlite-temp-");
    ASSERT_FALSE(temporary.empty()) << dir->path();
    for (const std::string& file : temporary) EXPECT_TRUE(file.ends_with(" (deleted)")) << file;
  }
  EXPECT_TRUE(open_files_containing("etilqs_").empty());
}

// A statement journal stays in memory up to its bound and spills into a
// temporary file of the folder beyond it; either way a statement that fails
// halfway inside a transaction is undone whole and the transaction goes on.
// The statement rewrites rows written by an earlier transaction, so each
// page it changes goes into its journal: about 300 KiB, or well over the bound.
TEST(Database, AFailedStatementIsUndoneFromItsJournalHeldOrSpilled) {
  struct Case {
    std::string name;
    std::int64_t rows;  // of 1,000 bytes each
    bool spills;
  };
  const Case cases[] = {
      {"held in memory", 300, false},
      {"spilled to the folder", static_cast<std::int64_t>(kHeldStatementJournalBytes / 1000 * 3 / 2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory dir;
    Database db = VALUE_OR_FAIL(Database::open(dir.file("store.sqlite3")));
    ASSERT_OK(
        db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB NOT NULL, "
                   "CHECK (length(body) < 1001))"));
    Statement fill = VALUE_OR_FAIL(
        db.prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                   "INSERT INTO t (id, body) SELECT i, zeroblob(1000) FROM n"));
    ASSERT_OK(fill.bind_all(c.rows));
    ASSERT_OK(fill.run());

    Transaction transaction = VALUE_OR_FAIL(db.begin_deferred());
    ASSERT_OK(db.execute("INSERT INTO t (id, body) VALUES (-1, x'01')"));
    // Rewrites every row, then the last one breaks the CHECK: the statement
    // is undone from its journal, the insert before it stays.
    const std::string grow_last = "UPDATE t SET body = CASE WHEN id = " + std::to_string(c.rows) +
                                  " THEN zeroblob(2000) ELSE randomblob(1000) END";
    ASSERT_FALSE(db.execute(grow_last).has_value());
    EXPECT_EQ(open_files_containing(dir.path().string() + "/.sqlite-temp-").empty(), !c.spills);
    ASSERT_OK(db.execute("INSERT INTO t (id, body) VALUES (-2, x'02')"));
    ASSERT_OK(transaction.commit());

    Statement check =
        VALUE_OR_FAIL(db.prepare("SELECT count(*), sum(body = zeroblob(1000)), sum(id < 0) FROM t"));
    ASSERT_TRUE(VALUE_OR_FAIL(check.step()));
    EXPECT_EQ(VALUE_OR_FAIL(check.column_int64(0)), c.rows + 2);
    EXPECT_EQ(VALUE_OR_FAIL(check.column_int64(1)), c.rows);
    EXPECT_EQ(VALUE_OR_FAIL(check.column_int64(2)), 2);
    EXPECT_TRUE(open_files_containing(dir.path().string() + "/.sqlite-temp-").empty());
  }
}

TEST(Database, AWidePageCacheLastsAsLongAsItsScope) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  const auto cache_size = [&db] {
    auto query = db.prepare("PRAGMA cache_size");
    EXPECT_TRUE(query.has_value() && query->step().value_or(false));
    return query ? query->column_int64(0).value_or(0) : 0;
  };
  ASSERT_OK(db.execute("PRAGMA cache_size = 500"));
  {
    const WidePageCache wide = VALUE_OR_FAIL(WidePageCache::widen(db, 65536));
    EXPECT_EQ(cache_size(), -65536);
    const WidePageCache inner = VALUE_OR_FAIL(WidePageCache::widen(db, 1024));
    EXPECT_EQ(cache_size(), -1024);
  }
  EXPECT_EQ(cache_size(), 500);
}

TEST(Database, ReadWriteWithoutCreateRefusesAMissingFile) {
  TempDirectory dir;
  const auto opened = Database::open(dir.file("absent.sqlite3"), OpenMode::ReadWrite);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code(), StorageErrc::Sqlite);
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.sqlite3")));
}

TEST(Database, BackupCopiesTheDatabaseIntoANewPrivateFile) {
  TempDirectory dir;
  Database db = VALUE_OR_FAIL(Database::open(dir.file("main.sqlite3")));
  ASSERT_OK(
      db.execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3); PRAGMA user_version = 9"));
  const auto target = dir.file("copy.bak");
  ASSERT_OK(db.backup_to(target));
  EXPECT_EQ(permission_bits(target), 0600u);

  Database copy = VALUE_OR_FAIL(Database::open(target, OpenMode::ReadOnly));
  EXPECT_EQ(count_rows(copy, "t"), 3);
  // An existing file is never overwritten.
  EXPECT_FALSE(db.backup_to(target).has_value());
}

}  // namespace
}  // namespace orvo::storage
