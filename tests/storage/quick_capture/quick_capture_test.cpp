/*
 * Exercises appending a quick capture to the inbox, from validation to the change log. Each
 * capture carries its own ID, which also serves as the ID of the change that records it, so
 * repeats and conflicting reuse can be recognised. The tests send captures through
 * quick_capture(), then compare the returned outcome with the stored inbox and the number of
 * logged changes. The later ones archive the inbox first, so the append has to create a new one
 * within the same transaction.
 */
#include "storage/quick_capture/quick_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "storage/change_log/change_log_store.h"
#include "storage/documents/document_store.h"
#include "storage/quick_capture/quick_capture_store.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {
namespace {

using core::model::BlockKind;

class QuickCaptureTest : public ChangeLogTest {
 protected:
  // Each call makes a new ID, so two calls are two captures even with equal content. The time is
  // fixed, with 5 nanoseconds to show that stored times keep full precision. To repeat a capture,
  // a test must reuse the returned object.
  QuickCapture capture(std::string content, BlockKind kind = BlockKind::Paragraph) {
    return QuickCapture{core::new_id(), kind, std::move(content),
                        core::Timestamp::from_unix(1'740'000'000, 5), "Terminal"};
  }
  // Looks the inbox ID up at each call, so the result follows the store when the inbox is
  // replaced. The lookup is dereferenced unchecked and so expects the document to exist.
  core::model::Document inbox() { return *store().get_document(store().bootstrap_state().inbox_document_id); }
};

// `message` leaves out the "invalid local content: " prefix that all these refusals share; the
// loop adds it.
struct RefusalCase {
  std::string name;
  QuickCapture capture;
  std::string message;
};

TEST_F(QuickCaptureTest, InvalidCapturesAreRefusedBeforeAnythingIsWritten) {
  // Starts from a valid capture and changes one field, so each refusal can be traced to that field
  // alone.
  const auto with = [&](auto change) {
    QuickCapture c = capture("note");
    change(c);
    return c;
  };
  // The size cases lie one byte over their limits: 65,537 against 65,536 for content and 257
  // against 256 for the source. The NUL case gives its length explicitly, since the literal would
  // otherwise end after "a".
  const std::vector<RefusalCase> cases = {
      {"blank id", with([](QuickCapture& c) { c.capture_id = " \t"; }), "capture ID cannot be empty"},
      {"heading", with([](QuickCapture& c) { c.kind = BlockKind::Heading1; }),
       "Quick Capture kind must be paragraph text or todo"},
      {"blank content", with([](QuickCapture& c) { c.content = "  \n \n"; }),
       "Quick Capture content cannot be blank"},
      {"65537 bytes", with([](QuickCapture& c) { c.content = std::string(65'537, 'a'); }),
       "Quick Capture content exceeds 65536 UTF-8 bytes"},
      {"257-byte source", with([](QuickCapture& c) { c.source_application = std::string(257, 's'); }),
       "Quick Capture source application must be at most 256 UTF-8 bytes and contain no NUL"},
      {"NUL in source", with([](QuickCapture& c) { c.source_application = std::string("a\0b", 3); }),
       "Quick Capture source application must be at most 256 UTF-8 bytes and contain no NUL"},
  };
  // Taken before the loop, so one comparison at the end covers the effects of all the refused
  // captures together.
  const core::model::Document before = inbox();
  for (const RefusalCase& c : cases) {
    auto outcome = store().quick_capture().append_quick_capture_to_inbox(c.capture);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error().message(), "invalid local content: " + c.message) << c.name;
  }
  EXPECT_EQ(change_count(), "0");
  EXPECT_EQ(inbox(), before);
}

TEST_F(QuickCaptureTest, LimitsThatPass) {
  // Exactly at both limits, the counterpart of the refused 65,537 and 257 bytes.
  QuickCapture largest = capture(std::string(65'536, 'a'));
  largest.source_application = std::string(256, 's');
  ASSERT_OK(store().quick_capture().append_quick_capture_to_inbox(largest));
  QuickCapture unnamed = capture("second");
  unnamed.source_application = "";
  const auto outcome = VALUE_OR_FAIL(store().quick_capture().append_quick_capture_to_inbox(unnamed));
  // An empty source application is valid and is stored as an empty string; the property is not
  // dropped.
  EXPECT_EQ(outcome.document.blocks.back().properties.value().at("source_application"), "");
}

TEST_F(QuickCaptureTest, FirstCaptureReplacesBlankParagraphThenCapturesAppend) {
  const core::model::Document before = inbox();
  const auto first =
      VALUE_OR_FAIL(store().quick_capture().append_quick_capture_to_inbox(capture("first *note*")));
  EXPECT_EQ(first.status, ApplyStatus::Applied);
  // Still one block: the capture took the place of the blank paragraph a new inbox starts with.
  ASSERT_EQ(first.document.blocks.size(), 1u);
  // The asterisks are read as inline markup, so the stored content is the plain text without them.
  EXPECT_EQ(first.document.blocks[0].content, "first note");
  // 1,740,000,000 seconds is 21:20:00 UTC on 2025-02-19, and the 5 nanoseconds fill the last of
  // nine digits.
  EXPECT_EQ(first.document.blocks[0].properties.value().at("captured_at"), "2025-02-19T21:20:00.000000005Z");
  EXPECT_EQ(first.document.revision, before.revision + 1);
  // The append is an ordinary change, so it becomes the one that undo would take back next.
  EXPECT_EQ(first.latest_undoable_change_id, first.change_set.id);

  const auto todo = VALUE_OR_FAIL(
      store().quick_capture().append_quick_capture_to_inbox(capture("buy milk", BlockKind::Todo)));
  // The inbox no longer holds its untouched blank paragraph, so this capture is added after the
  // first.
  ASSERT_EQ(todo.document.blocks.size(), 2u);
  const core::model::Block& added = todo.document.blocks[1];
  EXPECT_EQ(added.kind, BlockKind::Todo);
  EXPECT_EQ(added.properties.value().at("checked"), false);
  EXPECT_EQ(added.properties.value().at("source_application"), "Terminal");
}

TEST_F(QuickCaptureTest, EditedBlankParagraphIsNotReplaced) {
  core::model::Document document = inbox();
  // An edit that leaves the paragraph blank still raises its version.
  ASSERT_OK(store().change_log().apply_change(edit(document, 0, " ")));
  const auto outcome = VALUE_OR_FAIL(store().quick_capture().append_quick_capture_to_inbox(capture("note")));
  // Two blocks, so the blank text alone does not allow replacement; the raised version marks the
  // paragraph as the user's own.
  EXPECT_EQ(outcome.document.blocks.size(), 2u);
}

// Sending the same object again, as a retry would, returns the original change set and document
// with status Replayed and logs nothing new.
TEST_F(QuickCaptureTest, SameCaptureTwiceIsReplayed) {
  const QuickCapture note = capture("once");
  const auto first = VALUE_OR_FAIL(store().quick_capture().append_quick_capture_to_inbox(note));
  const auto second = VALUE_OR_FAIL(store().quick_capture().append_quick_capture_to_inbox(note));
  EXPECT_EQ(second.status, ApplyStatus::Replayed);
  EXPECT_EQ(second.change_set, first.change_set);
  EXPECT_EQ(second.document, first.document);
  EXPECT_EQ(change_count(), "1");
}

TEST_F(QuickCaptureTest, ReusedCaptureIdIsACollision) {
  const QuickCapture note = capture("original");
  ASSERT_OK(store().quick_capture().append_quick_capture_to_inbox(note));
  const core::model::Document stored = inbox();
  // Three copies share one capture ID and each differs from the original in a single field, which
  // shows that content, capture time and kind are all part of the compared payload.
  std::vector<QuickCapture> reused(3, note);
  reused[0].content = "other";
  reused[1].captured_at = core::Timestamp::from_unix(1'740'000'001);
  reused[2].kind = BlockKind::Todo;
  for (const QuickCapture& c : reused) {
    auto outcome = store().quick_capture().append_quick_capture_to_inbox(c);
    ASSERT_FALSE(outcome.has_value());
    // The message calls it a change ID although it prints the capture ID: the two are the same
    // value.
    EXPECT_EQ(outcome.error().message(),
              "change ID " + note.capture_id + " was already used with a different payload");
  }
  EXPECT_EQ(change_count(), "1");
  EXPECT_EQ(inbox(), stored);
}

TEST_F(QuickCaptureTest, ArchivedInboxIsReplacedByANewOne) {
  // Saved first because the store's bootstrap state points to the new inbox after the capture.
  const std::string old_inbox = store().bootstrap_state().inbox_document_id;
  ASSERT_OK(store().documents().archive_document(old_inbox));
  const auto outcome =
      VALUE_OR_FAIL(store().quick_capture().append_quick_capture_to_inbox(capture("into the new inbox")));
  EXPECT_NE(outcome.document.id, old_inbox);
  EXPECT_EQ(outcome.document.title, "快速记录");
  // The new inbox's own blank paragraph is replaced as well, leaving the capture as its single
  // block.
  ASSERT_EQ(outcome.document.blocks.size(), 1u);
  EXPECT_EQ(outcome.document.blocks[0].content, "into the new inbox");
  // The open store's state must move along with the database, or later captures would still aim at
  // the archived document.
  EXPECT_EQ(store().bootstrap_state().inbox_document_id, outcome.document.id);
  // The old document gives up its inbox mark, so the mark stays on one document.
  EXPECT_EQ(value("SELECT is_inbox FROM documents WHERE id = '" + old_inbox + "'"), "0");
  EXPECT_EQ(value("SELECT id FROM documents WHERE is_inbox = 1"), outcome.document.id);
}

TEST_F(QuickCaptureTest, FailedWriteKeepsNoNewInbox) {
  const std::string old_inbox = store().bootstrap_state().inbox_document_id;
  ASSERT_OK(store().documents().archive_document(old_inbox));
  // A change-log row that cannot be written fails the capture after the new
  // inbox was made in the same transaction.
  ASSERT_OK(
      db().execute("CREATE TEMP TRIGGER refuse_change BEFORE INSERT ON changesets BEGIN "
                   "SELECT RAISE(ABORT, 'refused'); END"));
  // The trigger is temporary and so belongs to this connection; its ABORT makes the change-log
  // insert fail, and the error has to reach the caller.
  ASSERT_ERROR(store().quick_capture().append_quick_capture_to_inbox(capture("lost")));
  // One document left means the new inbox was rolled back along with the failed capture.
  EXPECT_EQ(value("SELECT count(*) FROM documents"), "1");
  // Archiving alone leaves the inbox mark in place, and the rollback restores it after the
  // attempted handover.
  EXPECT_EQ(value("SELECT is_inbox FROM documents WHERE id = '" + old_inbox + "'"), "1");
  // The state held by the store must agree with the rolled-back rows; keeping the new ID would
  // point at a document that does not exist.
  EXPECT_EQ(store().bootstrap_state().inbox_document_id, old_inbox);
}

}  // namespace
}  // namespace orvo::storage::testing
