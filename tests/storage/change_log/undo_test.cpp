#include "storage/change_log/undo.h"
#include "storage/store_handle/store_handle_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/change_log/change_log_store.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::patch::ChangeActor;
using core::patch::ChangeSet;
using testing::ChangeLogTest;
using testing::ManualClock;

class UndoTest : public ChangeLogTest {
 protected:
  std::string row(std::string_view change_id, std::string_view columns) {
    return value(fmt::format("SELECT {} FROM changesets WHERE change_id = '{}'", columns, change_id));
  }
};

TEST_F(UndoTest, ChainOfTwoChangesIsUndoneNewestFirst) {
  const auto document = add_document("Notes");
  const auto a = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "A")));
  const auto b = VALUE_OR_FAIL(store().change_log().apply_change(edit(a.document, 1, "B")));
  const std::string a_id = a.change_set.id;
  const std::string b_id = b.change_set.id;
  EXPECT_EQ(VALUE_OR_FAIL(store().change_log().latest_undoable_change_id(document.id)), b_id);

  const auto too_early = store().change_log().undo_change(document.id, a_id);
  ASSERT_FALSE(too_early.has_value());
  EXPECT_EQ(too_early.error().code(), StorageErrc::NotLatestChange);
  EXPECT_EQ(too_early.error().message(),
            "change " + a_id + " cannot be undone because latest undoable change is " + b_id);

  const auto undo_b = VALUE_OR_FAIL(store().change_log().undo_change(document.id, b_id));
  EXPECT_EQ(undo_b.status, ApplyStatus::Applied);
  EXPECT_EQ(undo_b.document.revision, 3);
  EXPECT_EQ(undo_b.document.blocks[1].content, "p1");
  EXPECT_EQ(VALUE_OR_FAIL(store().change_log().latest_undoable_change_id(document.id)), a_id);

  const auto undo_a = VALUE_OR_FAIL(store().change_log().undo_change(document.id, a_id));
  EXPECT_EQ(undo_a.document.revision, 4);
  EXPECT_EQ(undo_a.document.blocks[0].content, "p0");

  EXPECT_EQ(row(b_id, "undo_revision || '/' || (undone_at IS NOT NULL)"), "3/1");
  EXPECT_EQ(row(a_id, "undo_revision || '/' || (undone_at IS NOT NULL)"), "4/1");
  EXPECT_EQ(row(undo_a.change_set.id,
                "base_revision || '/' || applied_revision || '/' || actor || '/' || "
                "undoes_change_id || '/' || (undone_at IS NULL)"),
            "3/4/\"undo\"/" + a_id + "/1");

  for (const std::string& id : {a_id, b_id}) {
    const auto again = store().change_log().undo_change(document.id, id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), StorageErrc::NothingToUndo);
    EXPECT_EQ(again.error().message(), "document " + document.id + " has no change to undo");
  }
  EXPECT_EQ(change_count(), "4");
}

TEST_F(UndoTest, NewChangeAfterAnUndoBecomesTheLatestAndTheUndoneOneIsNeverOfferedAgain) {
  const auto document = add_document("Notes");
  const auto a = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "A")));
  const auto b = VALUE_OR_FAIL(store().change_log().apply_change(edit(a.document, 1, "B")));
  const auto undo_b = VALUE_OR_FAIL(store().change_log().undo_change(document.id, b.change_set.id));
  const auto c = VALUE_OR_FAIL(store().change_log().apply_change(edit(undo_b.document, 1, "C")));
  EXPECT_EQ(VALUE_OR_FAIL(store().change_log().latest_undoable_change_id(document.id)), c.change_set.id);
  ASSERT_OK(store().change_log().undo_change(document.id, c.change_set.id));
  EXPECT_EQ(VALUE_OR_FAIL(store().change_log().latest_undoable_change_id(document.id)), a.change_set.id);
}

TEST_F(UndoTest, DocumentWithoutUndoableChangesHasNothingToUndo) {
  const auto document = add_document("Notes");
  const auto result = store().change_log().undo_change(document.id, "any");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), StorageErrc::NothingToUndo);
  EXPECT_EQ(VALUE_OR_FAIL(store().change_log().latest_undoable_change_id(document.id)), std::nullopt);
}

// The undo is the act of the device that performs it; the undone row keeps
// the device that made the change.
TEST_F(UndoTest, UndoIsRecordedUnderTheUndoingDeviceWithTheUndoneTaskAndTheTimeOfTheUndo) {
  add_device("phone");
  const auto document = add_document("Notes");
  ChangeSet change = edit(document, 0, "from the phone");
  change.device_id = "phone";
  change.actor = ChangeActor::Agent;
  change.task_id = "task-7";
  ASSERT_OK(store().change_log().apply_change(change));

  ManualClock clock(core::Timestamp::from_unix(1'800'000'000, 42));
  const auto undo = VALUE_OR_FAIL(store().change_log().undo_change(document.id, change.id, clock.clock()));
  EXPECT_EQ(undo.change_set.device_id, device_id());
  EXPECT_EQ(undo.change_set.actor, ChangeActor::Undo);
  EXPECT_EQ(undo.change_set.task_id, std::optional<std::string>("task-7"));
  EXPECT_EQ(undo.change_set.undoes_change_id, std::optional<std::string>(change.id));
  EXPECT_EQ(undo.change_set.created_at, core::Timestamp::from_unix(1'800'000'000, 42));
  EXPECT_EQ(undo.change_set.base_revision, 1);
  EXPECT_EQ(row(undo.change_set.id, "device_id || '/' || task_id"), device_id() + "/task-7");
  EXPECT_EQ(row(change.id, "device_id || '/' || undone_at"), "phone/2027-01-15T08:00:00.000000042Z");
}

TEST_F(UndoTest, UndoFromElsewhereMustMatchTheStoredInverseExactly) {
  const auto document = add_document("Notes");
  const auto a = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "A")));

  ChangeSet pulled = change_of(a.document, a.inverse_operations);
  pulled.actor = ChangeActor::Undo;
  pulled.undoes_change_id = a.change_set.id;
  ChangeSet differing = pulled;
  std::get<core::patch::ReplaceBlock>(differing.operations[0]).replacement.content = "p0 ";
  const auto refused = store().change_log().apply_change(differing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), StorageErrc::InvalidData);
  EXPECT_EQ(refused.error().message(), "invalid local content: Undo ChangeSet " + differing.id +
                                           " does not match the persisted inverse of " + a.change_set.id);
  EXPECT_EQ(change_count(), "1");
  EXPECT_EQ(row(a.change_set.id, "undone_at IS NULL"), "1");

  const auto accepted = VALUE_OR_FAIL(store().change_log().apply_change(pulled));
  EXPECT_EQ(accepted.document.blocks[0].content, "p0");
  EXPECT_EQ(row(a.change_set.id, "undo_revision"), "2");
  // An undo is never undoable.
  const auto none = store().change_log().undo_change(document.id, pulled.id);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), StorageErrc::NothingToUndo);
}

TEST_F(UndoTest, FailedMarkingRollsTheUndoRowBack) {
  const auto document = add_document("Notes");
  const auto a = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "A")));
  Database& database = db();
  auto result = store_write_transaction(store(), [&](Database& inner) -> StorageResult<void> {
    TRY(mark_change_undone(inner, "no-such-change", 2, system_change_clock()));
    return {};
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "invalid local content: change no-such-change could not be marked as undone");
  EXPECT_FALSE(database.in_transaction());
  EXPECT_EQ(row(a.change_set.id, "undone_at IS NULL"), "1");
}

}  // namespace
}  // namespace orvo::storage
