#include "storage/change_log/change_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json/json_reader.h"
#include "storage/change_log/change_log_store.h"
#include "tests/storage/repository/change_log_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::patch::ChangeActor;
using core::patch::ChangeSet;
using testing::ChangeLogTest;
using testing::ManualClock;

TEST_F(ChangeLogTest, AppliedChangeWritesTheDocumentAndOneRow) {
  const auto document = add_document("Notes", 3);
  const ChangeSet change = edit(document, 1, "edited");
  const ApplyOutcome outcome = VALUE_OR_FAIL(store().change_log().apply_change(change));
  EXPECT_EQ(outcome.status, ApplyStatus::Applied);
  EXPECT_EQ(outcome.change_set, change);
  EXPECT_EQ(outcome.document.revision, 1);
  EXPECT_EQ(outcome.document.blocks[1].content, "edited");
  EXPECT_EQ(outcome.inverse_operations.size(), 1u);

  EXPECT_EQ(VALUE_OR_FAIL(store().get_document(document.id)), outcome.document);
  EXPECT_EQ(
      value(
          "SELECT base_revision || '/' || applied_revision || '/' || actor || '/' || sync_status || '/' || "
          "(task_id IS NULL) || (undone_at IS NULL) || (undo_revision IS NULL) || (undoes_change_id IS NULL) "
          "FROM changesets"),
      "0/1/\"human\"/local/1111");
  EXPECT_EQ(value("SELECT payload_json FROM changesets"), core::patch::change_set_json(change));
  EXPECT_EQ(value("SELECT inverse_operations_json FROM changesets"),
            core::patch::patch_operations_json(outcome.inverse_operations));
  EXPECT_EQ(value("SELECT revision FROM documents WHERE id = '" + document.id + "'"), "1");
  EXPECT_EQ(value("SELECT created_at FROM changesets"), "2025-03-01T08:15:30.123000000Z");
  // Untouched rows stay as they were; the edited row is rewritten in place.
  EXPECT_EQ(value("SELECT group_concat(content, ',') FROM (SELECT content FROM blocks WHERE document_id = '" +
                  document.id + "' ORDER BY position)"),
            "p0,edited,p2");
}

// A caller's freshly loaded document stands in for the change log's own load
// only while the rows still hold exactly it; otherwise the rows win.
TEST_F(ChangeLogTest, ADocumentLoadedMomentsAgoStandsInOnlyWhileTheRowsStillHoldIt) {
  struct Case {
    std::string name;
    std::string rows_sql;  // run on the rows after the load; {} is the last block's id
    std::function<void(core::model::Document&)> vary_copy;
    std::string expected_last;  // the last block's text in the outcome
    std::string expected_title = "Notes";
  };
  const auto keep = [](core::model::Document&) {};
  const std::vector<Case> cases = {
      {"nothing changed", "", keep, "p2"},
      {"a block's text changed in the rows", "UPDATE blocks SET content = 'outside' WHERE id = '{}'", keep,
       "outside"},
      {"a block's Markdown changed in the rows", "UPDATE blocks SET markdown_source = 'md' WHERE id = '{}'",
       keep, "p2"},
      {"the copy's title differs", "", [](core::model::Document& d) { d.title = "stale"; }, "p2"},
      {"the copy lacks a block", "", [](core::model::Document& d) { d.blocks.pop_back(); }, "p2"},
      {"the copy's block text differs", "",
       [](core::model::Document& d) { d.blocks.back().content = "stale"; }, "p2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = add_document("Notes", 3);
    core::model::Document loaded = VALUE_OR_FAIL(store().get_document(document.id));
    if (!c.rows_sql.empty())
      ASSERT_OK(db().execute(fmt::format(fmt::runtime(c.rows_sql), document.blocks[2].id)));
    c.vary_copy(loaded);
    const ApplyOutcome outcome =
        VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "edited"), std::move(loaded)));
    EXPECT_EQ(outcome.document.blocks.size(), 3u);
    EXPECT_EQ(outcome.document.blocks[0].content, "edited");
    EXPECT_EQ(outcome.document.blocks[2].content, c.expected_last);
    EXPECT_EQ(outcome.document.title, c.expected_title);
    EXPECT_EQ(VALUE_OR_FAIL(store().get_document(document.id)), outcome.document);
  }
  // Every check still runs: a stale base revision is refused with the copy too.
  const auto document = add_document("Other", 2);
  auto stale = edit(document, 0, "x");
  stale.base_revision = 3;
  const auto refused =
      store().change_log().apply_change(stale, VALUE_OR_FAIL(store().get_document(document.id)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), StorageErrc::RevisionConflict);
}

TEST_F(ChangeLogTest, SameChangeSetTwiceIsAReplayAndOtherContentUnderTheSameIdCollides) {
  const auto document = add_document("Notes");
  const ChangeSet change = edit(document, 0, "first");
  const ApplyOutcome applied = VALUE_OR_FAIL(store().change_log().apply_change(change));
  const auto later = VALUE_OR_FAIL(store().change_log().apply_change(edit(applied.document, 1, "second")));

  const ApplyOutcome replayed = VALUE_OR_FAIL(store().change_log().apply_change(change));
  EXPECT_EQ(replayed.status, ApplyStatus::Replayed);
  EXPECT_EQ(replayed.document, later.document);  // the document as stored now
  EXPECT_EQ(replayed.inverse_operations, applied.inverse_operations);
  EXPECT_EQ(change_count(), "2");

  const std::vector<std::pair<std::string, std::function<void(ChangeSet&)>>> variants = {
      {"createdAt one nanosecond later",
       [](ChangeSet& c) { c.created_at = core::Timestamp::from_unix(1'740'816'930, 123'000'001); }},
      {"another device", [](ChangeSet& c) { c.device_id += "x"; }},
      {"another actor", [](ChangeSet& c) { c.actor = ChangeActor::Agent; }},
      {"a task", [](ChangeSet& c) { c.task_id = "task-1"; }},
      {"another base revision", [](ChangeSet& c) { c.base_revision = 7; }},
      {"other operations", [](ChangeSet& c) { c.operations.push_back(c.operations.front()); }},
  };
  for (const auto& [name, vary] : variants) {
    SCOPED_TRACE(name);
    ChangeSet other = change;
    vary(other);
    const auto result = store().change_log().apply_change(other);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), StorageErrc::ChangeIdCollision);
    EXPECT_EQ(result.error().message(),
              "change ID " + change.id + " was already used with a different payload");
    EXPECT_EQ(change_count(), "2");
  }
}

TEST_F(ChangeLogTest, StoredUndoneIdColumnStandsInForAPayloadWithoutIt) {
  const auto document = add_document("Notes");
  const auto first = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "a")));
  const auto undo = VALUE_OR_FAIL(store().change_log().undo_change(document.id, first.change_set.id));
  // An older writer kept the undone id only in its column.
  ChangeSet without = undo.change_set;
  without.undoes_change_id.reset();
  auto statement =
      VALUE_OR_FAIL(db().prepare("UPDATE changesets SET payload_json = ?1 WHERE change_id = ?2"));
  ASSERT_OK(statement.bind_all(core::patch::change_set_json(without), undo.change_set.id));
  ASSERT_OK(statement.run());

  const auto replayed = VALUE_OR_FAIL(store().change_log().apply_change(undo.change_set));
  EXPECT_EQ(replayed.status, ApplyStatus::Replayed);
}

struct RefusalCase {
  std::string name;
  std::function<void(ChangeSet&)> vary;
  StorageErrc code;
  std::string message;  // "{doc}" stands for the document id
};

TEST_F(ChangeLogTest, InvalidChangeSetsAreRefusedWithTheirTextsAndWriteNothing) {
  const auto document = add_document("Notes");
  const std::vector<RefusalCase> cases = {
      {"whitespace change id", [](ChangeSet& c) { c.id = " \t\u3000"; }, StorageErrc::InvalidData,
       "invalid local content: change ID cannot be empty"},
      {"blank workspace", [](ChangeSet& c) { c.workspace_id = " "; }, StorageErrc::InvalidData,
       "invalid local content: workspace ID cannot be empty"},
      {"blank document", [](ChangeSet& c) { c.document_id = ""; }, StorageErrc::InvalidData,
       "invalid local content: document ID cannot be empty"},
      {"blank device", [](ChangeSet& c) { c.device_id = "\n"; }, StorageErrc::InvalidData,
       "invalid local content: device ID cannot be empty"},
      {"blank task", [](ChangeSet& c) { c.task_id = " "; }, StorageErrc::InvalidData,
       "invalid local content: task ID cannot be empty"},
      {"undo without undone change", [](ChangeSet& c) { c.actor = ChangeActor::Undo; },
       StorageErrc::InvalidData,
       "invalid local content: an Undo ChangeSet must identify the change it undoes"},
      {"undo with blank undone change",
       [](ChangeSet& c) {
         c.actor = ChangeActor::Undo;
         c.undoes_change_id = " ";
       },
       StorageErrc::InvalidData, "invalid local content: undone change ID cannot be empty"},
      {"human naming an undone change", [](ChangeSet& c) { c.undoes_change_id = "x"; },
       StorageErrc::InvalidData,
       "invalid local content: only an Undo ChangeSet may identify an undone change"},
      {"agent naming an undone change",
       [](ChangeSet& c) {
         c.actor = ChangeActor::Agent;
         c.undoes_change_id = "x";
       },
       StorageErrc::InvalidData,
       "invalid local content: only an Undo ChangeSet may identify an undone change"},
      {"negative base revision", [](ChangeSet& c) { c.base_revision = -1; }, StorageErrc::InvalidData,
       "invalid local content: base revision cannot be negative"},
      {"missing workspace", [](ChangeSet& c) { c.workspace_id = "nowhere"; }, StorageErrc::NotFound,
       "workspace nowhere was not found"},
      {"missing device", [](ChangeSet& c) { c.device_id = "gone"; }, StorageErrc::NotFound,
       "device gone was not found"},
      {"missing document", [](ChangeSet& c) { c.document_id = "absent"; }, StorageErrc::NotFound,
       "document absent was not found"},
      {"stale base revision", [](ChangeSet& c) { c.base_revision = 0; }, StorageErrc::RevisionConflict,
       "document {doc} is at revision 1, expected 0"},
      {"base revision ahead", [](ChangeSet& c) { c.base_revision = 5; }, StorageErrc::RevisionConflict,
       "document {doc} is at revision 1, expected 5"},
      {"undo of a change that does not exist",
       [](ChangeSet& c) {
         c.actor = ChangeActor::Undo;
         c.undoes_change_id = "never";
       },
       StorageErrc::NotLatestChange,
       "change never cannot be undone because latest undoable change is {latest}"},
  };
  const auto first = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "one")));
  const std::string rows_before = value("SELECT group_concat(change_id) FROM changesets");
  const std::string blocks_before = value("SELECT group_concat(content_hash) FROM blocks");
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeSet change = edit(first.document, 1, "two");
    c.vary(change);
    const auto result = store().change_log().apply_change(change);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), c.code);
    std::string expected = c.message;
    if (auto at = expected.find("{doc}"); at != std::string::npos) expected.replace(at, 5, document.id);
    if (auto at = expected.find("{latest}"); at != std::string::npos)
      expected.replace(at, 8, first.change_set.id);
    EXPECT_EQ(result.error().message(), expected);
    EXPECT_EQ(value("SELECT group_concat(change_id) FROM changesets"), rows_before);
    EXPECT_EQ(value("SELECT group_concat(content_hash) FROM blocks"), blocks_before);
    EXPECT_EQ(value("SELECT revision FROM documents WHERE id = '" + document.id + "'"), "1");
  }
}

TEST_F(ChangeLogTest, PatchEngineRefusalTravelsAsDomainError) {
  const auto document = add_document("Notes");
  ChangeSet change = edit(document, 0, "x");
  std::get<core::patch::ReplaceBlock>(change.operations[0]).expected_hash = std::string(64, '0');
  const auto result = store().change_log().apply_change(change);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), StorageErrc::Domain);
  EXPECT_EQ(result.error().message(), "block " + document.blocks[0].id + " changed after the task started");
  EXPECT_EQ(change_count(), "0");
}

TEST_F(ChangeLogTest, AppliedAtStrictlyIncreasesWhenTheClockIsSetBack) {
  const auto document = add_document("Notes", 3);
  ManualClock clock(core::Timestamp::from_unix(1'750'000'000, 500));
  auto current =
      VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "a"), clock.clock())).document;
  clock.set(core::Timestamp::from_unix(1'700'000'000));  // back by months
  current = VALUE_OR_FAIL(store().change_log().apply_change(edit(current, 1, "b"), clock.clock())).document;
  // Held still: the same reading again.
  current = VALUE_OR_FAIL(store().change_log().apply_change(edit(current, 2, "c"), clock.clock())).document;
  clock.set(core::Timestamp::from_unix(1'760'000'000));
  current = VALUE_OR_FAIL(store().change_log().apply_change(edit(current, 0, "d"), clock.clock())).document;

  EXPECT_EQ(value("SELECT group_concat(applied_at, ' ') FROM (SELECT applied_at FROM changesets ORDER BY "
                  "applied_revision)"),
            "2025-06-15T15:06:40.000000500Z 2025-06-15T15:06:40.000000501Z 2025-06-15T15:06:40.000000502Z "
            "2025-10-09T08:53:20.000000000Z");
  // Text order is commit order.
  EXPECT_EQ(
      value("SELECT group_concat(applied_revision) FROM (SELECT applied_revision FROM changesets ORDER BY "
            "applied_at, change_id)"),
      "1,2,3,4");
}

TEST(NextAppliedAt, FollowsTheClockUnlessItWouldNotIncrease) {
  using core::Timestamp;
  const Timestamp t = Timestamp::from_unix(100, 999'999'999);
  EXPECT_EQ(VALUE_OR_FAIL(next_applied_at(std::nullopt, Timestamp::from_unix(5))), Timestamp::from_unix(5));
  EXPECT_EQ(VALUE_OR_FAIL(next_applied_at(t, Timestamp::from_unix(200))), Timestamp::from_unix(200));
  EXPECT_EQ(VALUE_OR_FAIL(next_applied_at(t, t)), Timestamp::from_unix(101, 0));
  EXPECT_EQ(VALUE_OR_FAIL(next_applied_at(Timestamp::from_unix(100, 7), Timestamp::from_unix(1))),
            Timestamp::from_unix(100, 8));
  const auto overflow =
      next_applied_at(Timestamp::from_unix(253402300799, 999'999'999), Timestamp::from_unix(1));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "invalid local content: ChangeSet timestamp overflow");
}

TEST_F(ChangeLogTest, UnreadableStoredAppliedAtFailsTheWrite) {
  const auto document = add_document("Notes");
  const auto first = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "a")));
  ASSERT_OK(db().execute("UPDATE changesets SET applied_at = 'yesterday'"));
  const auto result = store().change_log().apply_change(edit(first.document, 1, "b"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), StorageErrc::InvalidData);
  EXPECT_TRUE(result.error().message().starts_with("invalid local content: invalid timestamp: "));
  EXPECT_EQ(change_count(), "1");
}

TEST_F(ChangeLogTest, BlockInsertMoveAndDeleteKeepPositionsDense) {
  const auto document = add_document("Notes", 4);
  const auto& b = document.blocks;
  const auto inserted = testing::paragraph("new");
  ChangeSet change =
      change_of(document, {core::patch::DeleteBlock{b[0].id, b[0].content_hash},
                           core::patch::MoveBlock{b[3].id, b[3].content_hash, b[1].id, b[1].content_hash},
                           core::patch::InsertBlock{b[2].id, b[2].content_hash, inserted}});
  const auto outcome = VALUE_OR_FAIL(store().change_log().apply_change(change));
  EXPECT_EQ(VALUE_OR_FAIL(store().get_document(document.id)), outcome.document);
  EXPECT_EQ(
      value("SELECT group_concat(position || content, ',') FROM (SELECT position, content FROM blocks WHERE "
            "document_id = '" +
            document.id + "' ORDER BY position)"),
      "0p1,1p3,2p2,3new");
  // The inverse restores the original rows.
  const auto undone = VALUE_OR_FAIL(store().change_log().undo_change(document.id, change.id));
  ASSERT_EQ(undone.document.blocks.size(), document.blocks.size());
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    EXPECT_EQ(undone.document.blocks[i].id, document.blocks[i].id);
    EXPECT_EQ(undone.document.blocks[i].content_hash, document.blocks[i].content_hash);
  }
}

}  // namespace
}  // namespace orvo::storage
