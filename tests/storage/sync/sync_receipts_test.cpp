/*
 * Checks the bookkeeping for pulled sync data against a real store: the cursor of the last pulled
 * sequence, the receipts that tell a repeated delivery from a collision, the device rows and the
 * acknowledged mark. The main test runs the calls in the order a pull needs them: device row,
 * replay check, cursor, receipt, all inside one transaction that is rolled back on an error. The
 * cursor accepts the next sequence or one already passed, and an acknowledgement may not run ahead
 * of it. Further tests call single functions directly, with times taken from the fixture's clock
 * so that stored text can be compared exactly.
 */
#include "storage/sync/sync_receipts.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "storage/change_log/change_log_store.h"
#include "tests/storage/sync/sync_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using testing::error_of;
using testing::SyncTest;

// The largest sequence the signed 64-bit column can hold; adding one to it would overflow.
constexpr std::int64_t kMaxSeq = std::numeric_limits<std::int64_t>::max();
// Expected messages are compared whole, prefix included, so a change of wording in the store shows
// up here.
constexpr std::string_view kGap = "invalid local content: pulled sync sequence contains a gap";
constexpr std::string_view kCollision = "invalid local content: sync receipt collision";

TEST(SyncTimeText, HasExactlyThreeFractionDigits) {
  // A whole second still gets ".000", unlike the purge JSON, which leaves the fraction out.
  EXPECT_EQ(sync_time_text(core::Timestamp::from_unix(1740817800)), "2025-03-01T08:30:00.000Z");
  // 120'999'999 ns is cut to 120 ms, not rounded up to 121.
  EXPECT_EQ(sync_time_text(core::Timestamp::from_unix(1740817800, 120'999'999)), "2025-03-01T08:30:00.120Z");
}

using SyncReceiptsTest = SyncTest;

// One pull after another on one store; each row is the step and what the
// cursor and the receipt table say afterwards.
TEST_F(SyncReceiptsTest, CursorAndReceiptsFollowThePulledSequence) {
  struct Step {
    // The id alone identifies a receipt; sequence and device are what a second delivery must
    // match.
    std::string change_id;
    std::int64_t server_seq;
    std::string device;
    std::string error;  // of the receipt or the cursor, "" for success
    std::int64_t cursor_after;
  };
  // The cursor starts at 0, so sequence 1 is the next one. Sequence 3 would skip 2 and is refused,
  // while the repeated 1 lies behind the cursor and leaves it at 1. Both collisions are found in
  // the replay check, before the cursor could move to 2, so c2 can still take that sequence in the
  // last step.
  const std::vector<Step> steps = {
      {"c1", 1, "dev-a", "", 1},
      {"c3", 3, "dev-a", std::string(kGap), 1},
      {"c1", 1, "dev-a", "", 1},                       // the same receipt again
      {"c1", 2, "dev-a", std::string(kCollision), 1},  // same id, other sequence
      {"c1", 1, "dev-b", std::string(kCollision), 1},  // same id, other device
      {"c2", 2, "dev-b", "", 2},
  };
  // Reading progress before any pull succeeds and gives zero for both the pulled and the
  // acknowledged sequence.
  EXPECT_EQ(VALUE_OR_FAIL(sync_device_progress(db())), (SyncDeviceProgress{1, 0, 0}));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change_id + "@" + std::to_string(step.server_seq));
    // Each step has its own transaction, so a refused step leaves nothing for the next one to trip
    // over.
    auto transaction = VALUE_OR_FAIL(db().begin_immediate());
    // The steps sit in a lambda because TRY returns early with the error; the test body then still
    // gets to decide between commit and rollback.
    auto run = [&]() -> StorageResult<void> {
      // The device row comes first. When the step fails later, as for c1 from dev-b, the rollback
      // takes the new row away again.
      TRY(ensure_sync_device_in_transaction(db(), step.device, clock()));
      // False means the id is unknown, true means the same receipt is stored; a mismatch in
      // sequence or device is an error, not false.
      const bool replay = TRY(sync_receipt_is_replay(db(), step.change_id, step.server_seq, step.device));
      // The cursor moves before the receipt so that a gap writes nothing.
      TRY(advance_pulled_cursor(db(), step.server_seq, clock()));
      // A replay skips the insert but has already passed through the cursor step, which must
      // therefore tolerate old sequences.
      if (!replay) TRY(insert_sync_receipt(db(), step.change_id, step.server_seq, step.device, clock()));
      return {};
    };
    const auto result = run();
    EXPECT_EQ(error_of(result), step.error);
    if (result) {
      ASSERT_OK(transaction.commit());
    } else {
      ASSERT_OK(transaction.rollback());
    }
    EXPECT_EQ(VALUE_OR_FAIL(sync_device_progress(db())).last_pulled_server_seq, step.cursor_after);
  }
  // The inner SELECT puts the rows in sequence order before they are joined. Two rows remain from
  // six steps: the gap, the replay and the collisions left none.
  EXPECT_EQ(value("SELECT group_concat(change_id || ':' || server_seq || ':' || source_device_id, ',') FROM "
                  "(SELECT * FROM sync_receipts ORDER BY server_seq)"),
            "c1:1:dev-a,c2:2:dev-b");
  EXPECT_EQ(VALUE_OR_FAIL(sync_receipt_server_seq(db(), "c2")), std::optional<std::int64_t>(2));
  // An unknown id is an ordinary answer without a value, whereas the blank id below is an error.
  EXPECT_EQ(VALUE_OR_FAIL(sync_receipt_server_seq(db(), "c9")), std::nullopt);
  EXPECT_EQ(error_of(sync_receipt_server_seq(db(), " \t")),
            "invalid local content: sync object ID cannot be empty");
  // Stored times need exactly three fraction digits, so that times of equal length also sort
  // correctly as text.
  const std::regex three_digits("^[0-9]{4}-..-..T..:..:..\\.[0-9]{3}Z$");
  EXPECT_TRUE(
      std::regex_match(value("SELECT applied_at FROM sync_receipts WHERE change_id='c1'"), three_digits));
  EXPECT_TRUE(std::regex_match(value("SELECT updated_at FROM sync_device_state"), three_digits));
}

TEST_F(SyncReceiptsTest, InsertDirectlyComparesWithWhatIsStored) {
  // Nothing is committed here; the checks read the rows while the transaction is still open.
  auto transaction = VALUE_OR_FAIL(db().begin_immediate());
  ASSERT_OK(insert_sync_receipt(db(), "c1", 5, "dev", clock()));
  // Moves the clock to 2025-03-02T07:20:00Z. Had the second insert rewritten the row, applied_at
  // would show that day.
  m_clock.set(core::Timestamp::from_unix(1740900000));
  ASSERT_OK(insert_sync_receipt(db(), "c1", 5, "dev", clock()));  // first applied_at stays
  EXPECT_EQ(value("SELECT applied_at FROM sync_receipts"), "2025-03-01T08:30:00.250Z");
  // The insert makes its own comparison, so a caller that skipped the replay check still gets the
  // collision message: c1 is stored at 5, not 6.
  EXPECT_EQ(error_of(insert_sync_receipt(db(), "c1", 6, "dev", clock())), kCollision);
  // Another id at a sequence already taken breaks the UNIQUE constraint.
  const auto taken = insert_sync_receipt(db(), "c2", 5, "dev", clock());
  ASSERT_ERROR(taken);
  // This refusal comes from the database, so the kind of failure is checked instead of a message.
  EXPECT_EQ(taken.error().failure_kind(), StorageFailureKind::Constraint);
}

TEST_F(SyncReceiptsTest, CursorSaturatesAtTheLargestSequence) {
  auto transaction = VALUE_OR_FAIL(db().begin_immediate());
  // A first advance creates the state row; without it the UPDATE below would match nothing.
  ASSERT_OK(advance_pulled_cursor(db(), 1, clock()));
  // Written by SQL because the cursor itself moves one sequence at a time.
  ASSERT_OK(db().execute("UPDATE sync_device_state SET last_pulled_server_seq=9223372036854775807"));
  // All three values are at or below the cursor, so each call must succeed and change nothing,
  // without computing cursor + 1.
  for (const std::int64_t seq : {kMaxSeq, std::int64_t{1}, kMaxSeq - 1}) {
    ASSERT_OK(advance_pulled_cursor(db(), seq, clock()));
    EXPECT_EQ(VALUE_OR_FAIL(sync_device_progress(db())).last_pulled_server_seq, kMaxSeq);
  }
  // One below the maximum, the last position from which a step forward is possible:
  // 9223372036854775806 + 1 is exactly kMaxSeq.
  ASSERT_OK(db().execute("UPDATE sync_device_state SET last_pulled_server_seq=9223372036854775806"));
  ASSERT_OK(advance_pulled_cursor(db(), kMaxSeq, clock()));
  EXPECT_EQ(VALUE_OR_FAIL(sync_device_progress(db())).last_pulled_server_seq, kMaxSeq);
}

TEST_F(SyncReceiptsTest, RemoteDeviceRowIsWrittenOnceAndTheLocalRowIsLeftAlone) {
  auto transaction = VALUE_OR_FAIL(db().begin_immediate());
  // Name and time are joined into one string, so a change to either one breaks the comparison.
  const std::string local_before =
      value("SELECT name || updated_at FROM devices WHERE id='" + device_id() + "'");
  ASSERT_OK(ensure_sync_device_in_transaction(db(), device_id(), clock()));
  EXPECT_EQ(value("SELECT name || updated_at FROM devices WHERE id='" + device_id() + "'"), local_before);
  ASSERT_OK(ensure_sync_device_in_transaction(db(), "remote", clock()));
  // A later clock makes a second write visible: updated_at would no longer equal created_at.
  m_clock.set(core::Timestamp::from_unix(1740900000));
  ASSERT_OK(ensure_sync_device_in_transaction(db(), "remote", clock()));
  EXPECT_EQ(
      value("SELECT name||'/'||is_default||'/'||sync_status||'/'||created_at||'/'||updated_at FROM devices "
            "WHERE id='remote'"),
      "Synced Device/0/synced/2025-03-01T08:30:00.250Z/2025-03-01T08:30:00.250Z");
}

TEST_F(SyncReceiptsTest, AcknowledgementStaysWithinThePulledRange) {
  EXPECT_EQ(error_of(mark_sync_acknowledged(db(), 0, clock())),
            "invalid local content: sync acknowledgement is outside the pulled range");  // no row yet
  {
    auto transaction = VALUE_OR_FAIL(db().begin_immediate());
    // The cursor refuses gaps, so it has to be walked through 1 and 2 to reach 3.
    for (std::int64_t seq = 1; seq <= 3; ++seq) ASSERT_OK(advance_pulled_cursor(db(), seq, clock()));
    ASSERT_OK(transaction.commit());
  }
  // With 3 pulled, 4 is beyond the range. Acknowledging 2 twice is accepted, going back to 1 is
  // not, and a refused call leaves the mark where it was.
  const struct {
    std::int64_t seq;
    bool accepted;
    std::int64_t acked_after;
  } cases[] = {{4, false, 0}, {2, true, 2}, {2, true, 2}, {1, false, 2}, {3, true, 3}, {4, false, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    const auto result = mark_sync_acknowledged(db(), c.seq, clock());
    EXPECT_EQ(result.has_value(), c.accepted);
    if (result) {
      // The answer carries the progress after the write: pulled stays 3, only the acknowledged
      // value moves.
      EXPECT_EQ(*result, (SyncDeviceProgress{1, 3, c.acked_after}));
    }
    EXPECT_EQ(VALUE_OR_FAIL(sync_device_progress(db())).last_acked_server_seq, c.acked_after);
  }
}

TEST_F(SyncReceiptsTest, PersistedChangeIsAReplayWhateverItsWorkspaceAndDevice) {
  const auto document = add_document("Notes");
  const auto change = edit(document, 0, "edited");
  const auto applied = VALUE_OR_FAIL(store().change_log().apply_change(change));

  // Workspace and device are the two fields allowed to differ from the stored change.
  auto pulled = change;
  pulled.workspace_id = "remote-workspace";
  pulled.device_id = "remote-device";
  const auto replay = VALUE_OR_FAIL(replayed_persisted_change(db(), pulled));
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->status, ApplyStatus::Replayed);
  EXPECT_EQ(replay->document, applied.document);
  // The answer holds the change set as it was pulled, with the remote workspace and device, while
  // the document and the inverse operations match the first application.
  EXPECT_EQ(replay->change_set, pulled);
  EXPECT_EQ(replay->inverse_operations, applied.inverse_operations);

  auto other_time = pulled;
  // The creation time does count: the same id with another time is a collision.
  other_time.created_at = core::Timestamp::from_unix(1);
  const auto collision = replayed_persisted_change(db(), other_time);
  ASSERT_ERROR(collision);
  EXPECT_EQ(collision.error().code(), StorageErrc::ChangeIdCollision);

  auto unknown = pulled;
  unknown.id = "never-stored";
  // An id that was not stored gives an empty result, which tells the caller to go on and apply the
  // change.
  EXPECT_EQ(VALUE_OR_FAIL(replayed_persisted_change(db(), unknown)), std::nullopt);
}

}  // namespace
}  // namespace orvo::storage
