#include "desktop/diagnostics/diagnostic_outbox.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sqlite3.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/result.h"
#include "core/time/timestamp.h"
#include "desktop/diagnostics/diagnostic_event_json.h"
#include "storage/diagnostics_outbox/outbox_rows.h"
#include "tests/desktop/diagnostics/diagnostics_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::diagnostics {
namespace {

using testing::OutboxReader;
using testing::sample_event;
using testing::TempDir;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(prepare_outbox(path())); }
  std::filesystem::path path() const { return m_dir / "client-diagnostics.sqlite3"; }

  // Prunes through a connection of the outbox's own.
  DiagnosticsResult<void> prune() const {
    OutboxConnection db = TRY(open_outbox(path()));
    return prune_outbox(db);
  }

  // A row inserted directly, as an older run or another writer would leave it.
  static void insert_row(const OutboxReader& db, std::string_view id, std::string_view occurred_at,
                         std::string_view severity = "error", std::int64_t bytes = 10) {
    db.exec(fmt::format(
        "INSERT INTO diagnostic_outbox (diagnostic_id, occurred_at, severity, payload, payload_bytes) "
        "VALUES ('{}', '{}', '{}', zeroblob({}), {})",
        id, occurred_at, severity, bytes, bytes));
  }

  // RFC 3339 text of now + `offset_seconds`, written at `zone` ("Z", "+14:00", "-12:00").
  static std::string at(std::int64_t offset_seconds, std::string_view zone = "Z") {
    const std::int64_t zone_seconds =
        zone == "Z" ? 0 : (zone[0] == '-' ? -1 : 1) * (std::stoll(std::string(zone.substr(1, 2))) * 3600);
    std::string text =
        core::Timestamp::from_unix(core::Timestamp::now().unix_seconds() + offset_seconds + zone_seconds)
            .to_rfc3339();
    text.pop_back();  // "Z"
    return text + std::string(zone);
  }

  std::vector<std::string> ids(const OutboxReader& db) const {
    return db.column("SELECT diagnostic_id FROM diagnostic_outbox ORDER BY diagnostic_id");
  }

  TempDir m_dir;
};

TEST_F(OutboxTest, PreparingAnEmptyDirectoryCreatesTheSchemaAndNoRows) {
  OutboxReader db(path());
  EXPECT_EQ(
      db.column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
      (std::vector<std::string>{
          "diagnostic_crash_recoveries", "diagnostic_outbox", "diagnostic_outbox_age_idx",
          "diagnostic_outbox_cap_idx", "diagnostic_outbox_coalesce_idx", "diagnostic_outbox_send_idx",
          "diagnostic_outbox_totals", "diagnostic_outbox_totals_delete", "diagnostic_outbox_totals_insert",
          "diagnostic_outbox_totals_update", "diagnostic_receipts", "diagnostic_receipts_completed_idx"}));
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox"), 0);
  EXPECT_EQ(db.column("SELECT row_count || ' ' || payload_bytes FROM diagnostic_outbox_totals"),
            std::vector<std::string>{"0 0"});
  EXPECT_EQ(db.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(OutboxTest, QueueingTheSameEventTwiceKeepsTheFirstRow) {
  const DiagnosticEvent event = sample_event();
  ASSERT_OK(enqueue_event(path(), event));
  OutboxReader db(path());
  db.exec("UPDATE diagnostic_outbox SET attempt_count = 3, next_attempt_at = 99");
  ASSERT_OK(enqueue_event(path(), event));
  EXPECT_EQ(
      db.column(
          "SELECT diagnostic_id || ' ' || occurred_at || ' ' || severity || ' ' || attempt_count || ' ' "
          "|| next_attempt_at || ' ' || payload_bytes FROM diagnostic_outbox"),
      std::vector<std::string>{
          fmt::format("{} {} error 3 99 {}", event.diagnostic_id, event.occurred_at, to_json(event).size())});
  EXPECT_EQ(db.column("SELECT CAST(payload AS TEXT) FROM diagnostic_outbox"),
            std::vector<std::string>{to_json(event)});
}

TEST_F(OutboxTest, AnEventWithAReceiptIsNotQueuedAgain) {
  const DiagnosticEvent event = sample_event();
  OutboxReader db(path());
  db.exec(fmt::format("INSERT INTO diagnostic_receipts VALUES ('{}', {})", event.diagnostic_id,
                      unix_seconds_now()));
  ASSERT_OK(enqueue_event(path(), event));
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox"), 0);
}

TEST_F(OutboxTest, PruneOverTheRowCapDropsTheEarliestThenTheSmallestId) {
  OutboxReader db(path());
  db.exec("BEGIN");
  for (int i = 0; i < 4999; ++i) insert_row(db, fmt::format("m-{:05}", i), at(-100));
  insert_row(db, "b-tied", at(-200));
  insert_row(db, "a-tied", at(-200));
  db.exec("COMMIT");
  ASSERT_OK(prune());
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox"), 5000);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox WHERE diagnostic_id = 'a-tied'"), 0);
}

TEST_F(OutboxTest, ErrorRowsGoBeforeFatalRows) {
  OutboxReader db(path());
  db.exec("BEGIN");
  for (int i = 0; i < 5000; ++i) insert_row(db, fmt::format("f-{:05}", i), at(-1000), "fatal");
  insert_row(db, "newest-error", at(-1), "error");
  db.exec("COMMIT");
  ASSERT_OK(prune());
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox WHERE severity = 'fatal'"), 5000);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox WHERE severity = 'error'"), 0);
}

TEST_F(OutboxTest, PruneOverTheByteCapDropsRowsUntilTheTotalFits) {
  OutboxReader db(path());
  for (int i = 0; i < 10; ++i) insert_row(db, fmt::format("big-{}", i), at(-100 + i), "error", 1'048'576);
  insert_row(db, "tiny", at(-1), "error", 1);
  ASSERT_EQ(db.number("SELECT SUM(payload_bytes) FROM diagnostic_outbox"), 10'485'761);
  ASSERT_OK(prune());
  EXPECT_EQ(db.number("SELECT SUM(payload_bytes) FROM diagnostic_outbox"), 10'485'761 - 1'048'576);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox WHERE diagnostic_id = 'big-0'"), 0);
}

TEST_F(OutboxTest, AgeIsJudgedByTheInstantNotTheText) {
  constexpr std::int64_t kThirtyDays = 2'592'000;
  OutboxReader db(path());
  insert_row(db, "just-too-old", at(-kThirtyDays - 1), "fatal");
  insert_row(db, "just-young-enough", at(-kThirtyDays + 60));
  // Written at +14:00 its text looks younger than the cutoff, but it is older.
  insert_row(db, "old-east", at(-kThirtyDays - 3600, "+14:00"));
  // Written at -12:00 its text looks older than the cutoff, but it is younger.
  insert_row(db, "young-west", at(-kThirtyDays + 3600, "-12:00"));
  ASSERT_OK(prune());
  EXPECT_EQ(ids(db), (std::vector<std::string>{"just-young-enough", "young-west"}));
}

TEST_F(OutboxTest, CapOrderComparesInstantsAcrossOffsets) {
  OutboxReader db(path());
  db.exec("BEGIN");
  for (int i = 0; i < 4999; ++i) insert_row(db, fmt::format("m-{:05}", i), at(-100));
  insert_row(db, "z-earliest", at(-7200, "+08:00"));  // text sorts after every "Z" row
  insert_row(db, "a-later", at(-3600));
  db.exec("COMMIT");
  ASSERT_OK(prune());
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox WHERE diagnostic_id = 'z-earliest'"), 0);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox WHERE diagnostic_id = 'a-later'"), 1);
}

TEST_F(OutboxTest, OldReceiptsArePruned) {
  OutboxReader db(path());
  const std::int64_t now = unix_seconds_now();
  db.exec(fmt::format("INSERT INTO diagnostic_receipts VALUES ('old', {}), ('kept', {})", now - 2'678'401,
                      now - 2'678'000));
  ASSERT_OK(prune());
  EXPECT_EQ(db.column("SELECT diagnostic_id FROM diagnostic_receipts"), std::vector<std::string>{"kept"});
}

// Forty days on: what the system clock queued today is past the outbox's age.
core::Timestamp forty_days_on() {
  return core::Timestamp::from_unix(core::Timestamp::now().unix_seconds() + 40 * 86'400);
}

// Events and the outbox's pruning read one clock, so a test (or a later
// start) sees them agree on what "now" is.
TEST_F(OutboxTest, EventsAndPruningReadTheDiagnosticsClock) {
  ASSERT_OK(enqueue_event(path(), sample_event("queued_today")));
  set_diagnostics_clock(&forty_days_on);
  const DiagnosticEvent later = sample_event("queued_later");
  const core::Timestamp stamped = VALUE_OR_FAIL(core::Timestamp::parse_rfc3339(later.occurred_at));
  ASSERT_OK(enqueue_event(path(), later));
  set_diagnostics_clock(nullptr);
  EXPECT_GE(stamped.unix_seconds(), forty_days_on().unix_seconds() - 5);
  OutboxReader db(path());
  EXPECT_EQ(db.column("SELECT diagnostic_id FROM diagnostic_outbox"),
            std::vector<std::string>{later.diagnostic_id});
}

TEST_F(OutboxTest, AcknowledgementsKeepTheNewestFiveThousandAndTheirFirstTime) {
  OutboxReader db(path());
  db.exec("BEGIN");
  for (int i = 0; i < 5000; ++i) {
    db.exec(fmt::format("INSERT INTO diagnostic_crash_recoveries VALUES ('id-{:05}', 1000)", i));
  }
  db.exec("COMMIT");
  ASSERT_OK(acknowledge_crash_notice(path(), "new"));
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_crash_recoveries"), 5000);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_crash_recoveries WHERE diagnostic_id = 'id-00000'"),
            0);
  ASSERT_OK(acknowledge_crash_notice(path(), "id-04999"));
  EXPECT_EQ(
      db.number("SELECT recovered_at FROM diagnostic_crash_recoveries WHERE diagnostic_id = 'id-04999'"),
      1000);
  EXPECT_TRUE(VALUE_OR_FAIL(crash_was_acknowledged(path(), "new")));
  EXPECT_FALSE(VALUE_OR_FAIL(crash_was_acknowledged(path(), "id-00000")));
}

// Counts the SQL statements every connection opened while it lives runs
// (SQLite's statement trace, trigger programs included), through an automatic
// extension that each new connection loads.
class StatementCount {
 public:
  StatementCount() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  ~StatementCount() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  StatementCount(const StatementCount&) = delete;
  StatementCount& operator=(const StatementCount&) = delete;
  std::int64_t take() { return s_count.exchange(0); }

 private:
  static int count(unsigned, void*, void*, void*) {
    s_count.fetch_add(1);
    return 0;
  }
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &count, nullptr);
  }
  static inline std::atomic<std::int64_t> s_count{0};
};

// The statements of one queueing do not grow with the outbox: the same count
// on an empty outbox and on one at its 5000-row cap, and the cap holds.
TEST_F(OutboxTest, QueueingCostsTheSameStatementsOnAnEmptyAndAFullOutbox) {
  StatementCount statements;
  auto per_event = [&](int events) {
    std::set<std::int64_t> counts;
    for (int i = 0; i < events; ++i) {
      statements.take();
      EXPECT_TRUE(enqueue_event(path(), sample_event(fmt::format("event_{}", i))));
      counts.insert(statements.take());
    }
    return counts;
  };
  const std::set<std::int64_t> empty = per_event(20);
  {
    OutboxReader db(path());
    db.exec("BEGIN");
    for (int i = 0; i < 5000; ++i) insert_row(db, fmt::format("m-{:05}", i), at(-100));
    db.exec("COMMIT");
  }
  ASSERT_OK(prune());
  const std::set<std::int64_t> full = per_event(20);
  ASSERT_EQ(empty.size(), 1u);
  ASSERT_EQ(full.size(), 1u);
  // At the cap a queueing adds the walk and the one bounded delete, with its transaction.
  EXPECT_LE(*full.begin(), *empty.begin() + 6);
  OutboxReader db(path());
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox"), 5000);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox WHERE diagnostic_id LIKE 'm-%'"), 4960);
}

// Ten thousand queued rows on one connection, as the queueing runs them: each
// costs the statements of the one before it (one count below the cap, one at
// it), and the totals the triggers keep agree with the rows.
TEST_F(OutboxTest, TenThousandQueuedRowsKeepEachQueueingsStatementsConstantAndTheCap) {
  StatementCount statements;
  auto db = VALUE_OR_FAIL(storage::open_outbox_database(path()));
  ASSERT_TRUE(db.execute("PRAGMA synchronous = OFF"));
  const std::int64_t now_us = 1'800'000'000'000'000;
  std::set<std::int64_t> below_cap;
  std::set<std::int64_t> at_cap;
  for (int i = 0; i < 10'000; ++i) {
    const std::string id = fmt::format("id-{:05}", i);
    const std::string payload = "{}";
    statements.take();
    ASSERT_TRUE(storage::insert_outbox_row(
        db, {id, "2027-01-15T08:00:00.000Z", "error", payload, now_us + i, std::nullopt}));
    ASSERT_TRUE(storage::prune_outbox_rows(
        db, {now_us + i, now_us / 1'000'000, 5000, 10'485'760, 2'592'000, 2'678'400}));
    (i < 5000 ? below_cap : at_cap).insert(statements.take());
  }
  EXPECT_EQ(below_cap.size(), 1u);
  EXPECT_EQ(at_cap.size(), 1u);
  OutboxReader reader(path());
  EXPECT_EQ(reader.number("SELECT COUNT(*) FROM diagnostic_outbox"), 5000);
  EXPECT_EQ(reader.number("SELECT MIN(diagnostic_id) = 'id-05000' FROM diagnostic_outbox"), 1);
  EXPECT_EQ(reader.column("SELECT row_count || ' ' || payload_bytes FROM diagnostic_outbox_totals"),
            std::vector<std::string>{"5000 10000"});
}

// A burst of one failure is one row with a count, under the first event's id;
// another failure, one more than an hour later, or a re-import is a row of its own.
TEST_F(OutboxTest, RecordedRepeatsOfAQueuedEventAreCountedOnItsRow) {
  const DiagnosticEvent first = sample_event("keychain_unavailable");
  ASSERT_EQ(VALUE_OR_FAIL(enqueue_recorded_event(path(), first)), std::nullopt);
  for (int i = 0; i < 99; ++i) {
    EXPECT_EQ(VALUE_OR_FAIL(enqueue_recorded_event(path(), sample_event("keychain_unavailable"))),
              first.diagnostic_id);
  }
  const DiagnosticEvent other = sample_event("other_failure");
  EXPECT_EQ(VALUE_OR_FAIL(enqueue_recorded_event(path(), other)), std::nullopt);
  DiagnosticEvent later = sample_event("keychain_unavailable");
  later.occurred_at = core::Timestamp::from_unix(core::Timestamp::now().unix_seconds() + 3601).to_rfc3339();
  EXPECT_EQ(VALUE_OR_FAIL(enqueue_recorded_event(path(), later)), std::nullopt);
  ASSERT_OK(enqueue_event(path(), sample_event("keychain_unavailable")));
  OutboxReader db(path());
  EXPECT_EQ(db.number(fmt::format("SELECT repeat_count FROM diagnostic_outbox WHERE diagnostic_id = '{}'",
                                  first.diagnostic_id)),
            100);
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox"), 4);
  EXPECT_EQ(db.number("SELECT SUM(repeat_count) FROM diagnostic_outbox"), 103);
}

// A failure shown to the person with its number is stored as itself, so
// that the number shown names this failure and not an earlier one.
TEST_F(OutboxTest, RecordedFailuresShownToThePersonAreNeverCountedOnAnEarlierRow) {
  const auto shown = [] {
    DiagnosticContext context;
    context.user_facing_code = "AGENT_INTERNAL";
    return new_event("agent", "workspace_draft_failed", DiagnosticSource::NativeCommand,
                     DiagnosticSeverity::Error, std::move(context));
  };
  const DiagnosticEvent first = shown();
  const DiagnosticEvent second = shown();
  ASSERT_NE(first.diagnostic_id, second.diagnostic_id);
  EXPECT_EQ(VALUE_OR_FAIL(enqueue_recorded_event(path(), first)), std::nullopt);
  EXPECT_EQ(VALUE_OR_FAIL(enqueue_recorded_event(path(), second)), std::nullopt);
  OutboxReader db(path());
  EXPECT_EQ(
      db.number(fmt::format("SELECT COUNT(*) FROM diagnostic_outbox WHERE diagnostic_id IN ('{}', '{}')",
                            first.diagnostic_id, second.diagnostic_id)),
      2);
  EXPECT_EQ(db.number("SELECT SUM(repeat_count) FROM diagnostic_outbox"), 2);
}

// A file an older version made (no instants, no totals, no indexes) is brought
// up to the current shape at start-up, and rows that version still writes
// without an instant get one at the next prune.
TEST_F(OutboxTest, AnOlderOutboxIsUpgradedAndStaysWritableTheOldWay) {
  const std::filesystem::path old_path = m_dir / "old.sqlite3";
  {
    auto old = VALUE_OR_FAIL(storage::Database::open(old_path));
    ASSERT_TRUE(old.execute(
        "CREATE TABLE diagnostic_outbox (diagnostic_id TEXT PRIMARY KEY, occurred_at TEXT NOT NULL, "
        "severity TEXT NOT NULL CHECK (severity IN ('error', 'fatal')), payload BLOB NOT NULL, "
        "payload_bytes INTEGER NOT NULL CHECK (payload_bytes > 0), attempt_count INTEGER NOT NULL DEFAULT 0, "
        "next_attempt_at INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX diagnostic_outbox_send_idx ON diagnostic_outbox (next_attempt_at, occurred_at, "
        "diagnostic_id);"
        "CREATE TABLE diagnostic_receipts (diagnostic_id TEXT PRIMARY KEY, completed_at INTEGER NOT NULL);"
        "CREATE TABLE diagnostic_crash_recoveries (diagnostic_id TEXT PRIMARY KEY, recovered_at INTEGER NOT "
        "NULL);"));
  }
  {
    OutboxReader db(old_path);
    insert_row(db, "east", "2027-01-15T08:00:00.000+08:00", "error", 7);
    insert_row(db, "unparsable", "yesterday", "error", 5);
  }
  ASSERT_OK(prepare_outbox(old_path));
  OutboxReader db(old_path);
  EXPECT_EQ(
      db.column("SELECT diagnostic_id || ' ' || COALESCE(occurred_at_us, 'none') || ' ' || repeat_count "
                "FROM diagnostic_outbox ORDER BY diagnostic_id"),
      (std::vector<std::string>{"east 1799971200000000 1", "unparsable none 1"}));
  EXPECT_EQ(db.column("SELECT row_count || ' ' || payload_bytes FROM diagnostic_outbox_totals"),
            std::vector<std::string>{"2 12"});
  insert_row(db, "written-the-old-way", at(-10), "error", 3);
  EXPECT_EQ(db.column("SELECT row_count || ' ' || payload_bytes FROM diagnostic_outbox_totals"),
            std::vector<std::string>{"3 15"});
  {
    OutboxConnection connection = VALUE_OR_FAIL(open_outbox(old_path));
    ASSERT_OK(prune_outbox(connection));
  }
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox WHERE occurred_at_us IS NULL"), 1);
  ASSERT_OK(prepare_outbox(old_path));
  EXPECT_EQ(db.column("SELECT row_count || ' ' || payload_bytes FROM diagnostic_outbox_totals"),
            std::vector<std::string>{"3 15"});
}

// Four writers at once. A writer that waits longer than the 2-second busy
// timeout (possible on a loaded machine) fails with SQLite's busy error, which
// recording drops; nothing else may fail, and the file must stay intact.
TEST_F(OutboxTest, FourThreadsQueueingTogetherLeaveAnIntactDatabase) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<int> queued(kThreads, 0);
  std::vector<std::string> other_errors(kThreads);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const auto result = enqueue_event(path(), sample_event());
          if (result) {
            ++queued[t];
          } else if (result.error().code != DiagnosticsErrc::Sqlite ||
                     (result.error().system_code & 0xff) != 5) {
            other_errors[t] = result.error().message;
          }
        }
      });
    }
  }
  EXPECT_EQ(other_errors, std::vector<std::string>(kThreads)) << "only busy timeouts may fail a queueing";
  const int total = queued[0] + queued[1] + queued[2] + queued[3];
  EXPECT_GT(total, 0);
  const auto check =
      testing::run_command("sqlite3 " + testing::shell_quote(path().string()) +
                           " 'PRAGMA integrity_check' 'SELECT COUNT(*) FROM diagnostic_outbox'");
  EXPECT_EQ(check.exit_code, 0);
  ASSERT_TRUE(check.out.starts_with("ok\n")) << check.out;
  // A queueing whose prune timed out still leaves its row.
  const int rows = std::stoi(check.out.substr(3));
  EXPECT_GE(rows, total);
  EXPECT_LE(rows, kThreads * kEach);
}

TEST(Outbox, AnUnusableFileFailsWithSqliteErrors) {
  TempDir dir;
  const auto path = dir / "client-diagnostics.sqlite3";
  testing::write_file(path, std::string(4096, 'x'));
  const auto prepared = prepare_outbox(path);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().code, DiagnosticsErrc::Sqlite);
  EXPECT_FALSE(enqueue_event(path, sample_event()).has_value());
  EXPECT_FALSE(acknowledge_crash_notice(path, "x").has_value());
}

}  // namespace
}  // namespace orvo::desktop::diagnostics
