#include "desktop/diagnostics/diagnostic_outbox.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/result.h"
#include "core/time/timestamp.h"
#include "desktop/diagnostics/diagnostic_event_json.h"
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
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"diagnostic_crash_recoveries", "diagnostic_outbox",
                                      "diagnostic_outbox_send_idx", "diagnostic_receipts"}));
  EXPECT_EQ(db.number("SELECT COUNT(*) FROM diagnostic_outbox"), 0);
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
