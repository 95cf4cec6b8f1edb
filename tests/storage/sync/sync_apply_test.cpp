/*
 * Applies changes and notebook mutations pulled from other devices to a store and checks what they
 * leave in its tables. A pull carries a server sequence number and a source device; it either
 * applies, is recognised as a replay, is kept as a conflict copy, or is refused with the tables
 * left as they were. Sequence numbers have to follow one another without a gap, so the tests
 * number their successful pulls from 1 upward. The fixtures supply the store, build changes as a
 * remote device would send them, and read cursor, receipts and rows back as text for comparison.
 */
#include "storage/sync/sync_apply.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/change_log/change_log_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/repository/document_rows.h"
#include "storage/sync/sync_conflicts.h"
#include "storage/sync/sync_store.h"
#include "tests/storage/sync/sync_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::model::Notebook;
using testing::error_of;
using testing::SyncTest;

constexpr std::string_view kRemote = "dev-remote";
// 2025-03-01T08:30:00Z, the time the remote side writes into its mutations and notebooks. The rows
// stamped on this side are expected at 08:30:00.250Z, so the two sources of time can be told
// apart.
const core::Timestamp kAt = core::Timestamp::from_unix(1740817800);

// The reason and the decision are separate answers. sync_conflict_reason gives a text even for
// errors that are no conflict, so a caller has to ask is_sync_conflict before it treats the
// failure as one.
TEST(SyncConflictReason, OneReasonPerVariant) {
  // 2067 is 19 + 8 * 256, the unique-constraint form of primary code 19. A constraint failure is a
  // conflict that repeating the pull cannot cure, while the busy error below gets the same reason
  // but is no conflict, since a lock can go away.
  SqliteFailure constraint{19, 2067, "UNIQUE constraint failed"};
  SqliteFailure busy{5, 5, "database is locked"};
  struct Case {
    StorageError error;
    std::string reason;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {StorageError::sqlite(constraint), "remote_uuid_constraint", true},
      {StorageError::sqlite(busy), "remote_uuid_constraint", false},
      {StorageError::not_found("document", "d"), "remote_target_missing", true},
      {StorageError::already_exists("document", "d"), "remote_uuid_collision", true},
      {StorageError::revision_conflict("d", 1, 2), "remote_revision_conflict", true},
      {StorageError::invalid_data("x"), "remote_projection_conflict", true},
      {StorageError(core::DomainError::invalid_block("b")), "remote_patch_conflict", true},
      {StorageError::change_id_collision("c"), "remote_sync_conflict", false},
      {StorageError::serialization("bad"), "remote_sync_conflict", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.debug_string());
    EXPECT_EQ(sync_conflict_reason(c.error), c.reason);
    EXPECT_EQ(is_sync_conflict(c.error), c.conflict);
  }
}

// Adds the pull helpers and the table readers to the sync fixture. The overloads of pull fill in
// workspace and clock, so a test states just the change, its sequence number and, where it
// matters, the device.
class SyncApplyTest : public SyncTest {
 protected:
  void TearDown() override {
    // The base runs first and the query after it, so the database must still be open when
    // SyncTest::TearDown returns. Checking foreign keys here covers the tests of this fixture and
    // of those derived from it.
    SyncTest::TearDown();
    EXPECT_EQ(value("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  }

  // The device argument is passed beside the change and has to agree with the change's own
  // device_id; a mismatch is refused as invalid metadata. Tests that send back a change of the
  // local device must therefore pass device_id() instead of relying on the default.
  StorageResult<ApplyOutcome> pull(core::patch::ChangeSet change, std::int64_t seq,
                                   std::string_view device = kRemote) {
    return apply_pulled_change(db(), workspace_id(), std::move(change), seq, device, clock());
  }
  StorageResult<void> pull(NotebookMutation mutation, std::int64_t seq) {
    return apply_pulled_notebook_mutation(db(), workspace_id(), std::move(mutation), seq, kRemote, clock());
  }
  // Replaces the text of the first block, then makes the change look foreign. The device matches
  // the default of pull, and the workspace deliberately differs from the local one, which lets
  // tests see that applying puts the local workspace id in its place.
  core::patch::ChangeSet remote_edit(const core::model::Document& document, std::string_view text) {
    core::patch::ChangeSet change = edit(document, 0, text);
    change.device_id = std::string(kRemote);
    change.workspace_id = "sender-workspace";
    return change;
  }
  std::string cursor() { return value("SELECT last_pulled_server_seq FROM sync_device_state"); }
  std::string receipts() {
    // Yields entries such as "c1:1:dev", joined by commas. The inner query sorts by sequence
    // number so that the joined text follows the order of delivery.
    return value(
        "SELECT group_concat(change_id || ':' || server_seq || ':' || source_device_id, ',') FROM "
        "(SELECT * FROM sync_receipts ORDER BY server_seq)");
  }
  // Everything an apply may write, as one text.
  std::string state() {
    return value(
        "SELECT (SELECT group_concat(id||revision||title||status_json, ';') FROM documents) || '|' || "
        "(SELECT group_concat(content_json, ';') FROM blocks) || '|' || "
        "(SELECT group_concat(change_id||sync_status, ';') FROM changesets) || '|' || "
        "(SELECT count(*) FROM sync_receipts) || '|' || "
        "(SELECT ifnull(group_concat(last_pulled_server_seq), '-') FROM sync_device_state) || '|' || "
        "(SELECT group_concat(id, ';') FROM devices) || '|' || "
        "(SELECT ifnull(group_concat(document_id||status), '-') FROM document_shares)");
  }
  // Gives the document an active share and also a pending revoke. The revoke row sets neither
  // operation_kind nor operation_id, so those take the column defaults, and the 2025-01-01 stamps
  // reveal later whether a pull replaced the row or left it alone.
  void add_share(std::string_view document_id) {
    ASSERT_TRUE(db().execute(
        fmt::format("INSERT INTO "
                    "document_shares(document_id,workspace_id,share_id,share_url,published_revision,"
                    "published_at,status,updated_at) VALUES('{0}','{1}','share-{0}','https://s/{0}',1,"
                    "'2025-01-01T00:00:00.000Z','active','2025-01-01T00:00:00.000Z');"
                    "INSERT INTO pending_share_revokes(document_id,workspace_id,created_at,updated_at) "
                    "VALUES('{0}','{1}',"
                    "'2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z')",
                    document_id, workspace_id())));
  }
};

// Refusals before anything is opened: nothing is written.
TEST_F(SyncApplyTest, InvalidMetadataWritesNothing) {
  const auto document = add_document("Plan");
  const std::string before = state();
  struct Case {
    std::string name;
    std::int64_t seq;
    std::string device;
  };
  // Each row spoils one thing. Sequence numbers start at 1, so 0 and -1 are out of range; a device
  // of one space counts as blank; "dev-other" is well formed but is not the device named inside
  // the change.
  const std::vector<Case> cases = {{"seq 0", 0, std::string(kRemote)},
                                   {"negative seq", -1, std::string(kRemote)},
                                   {"blank device", 1, " "},
                                   {"other device", 1, "dev-other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(pull(remote_edit(document, "x"), c.seq, c.device)),
              "invalid local content: pulled ChangeSet metadata is invalid");
    NotebookMutation mutation{1,
                              "m1",
                              workspace_id(),
                              std::string(kRemote),
                              kAt,
                              NotebookCreated{Notebook{"n1", workspace_id(), "Pulled", kAt, kAt, {}}}};
    // Called directly because the notebook overload of pull has kRemote built in, which would
    // leave the two device rows untested.
    EXPECT_EQ(
        error_of(apply_pulled_notebook_mutation(db(), workspace_id(), mutation, c.seq, c.device, clock())),
        "invalid local content: pulled notebook mutation metadata is invalid");
  }
  EXPECT_EQ(state(), before);
}

TEST_F(SyncApplyTest, RemoteChangeAppliesWithReceiptAndCursor) {
  const auto document = add_document("Plan");
  const auto applied = VALUE_OR_FAIL(pull(remote_edit(document, "remote"), 1));
  EXPECT_EQ(applied.status, ApplyStatus::Applied);
  // The sender's workspace id means nothing in this store, so the change set is answered, and
  // stored, under the local one.
  EXPECT_EQ(applied.change_set.workspace_id, workspace_id());
  EXPECT_EQ(applied.document.revision, document.revision + 1);
  EXPECT_EQ(cursor(), "1");
  EXPECT_EQ(receipts(), fmt::format("{}:1:{}", applied.change_set.id, kRemote));
  EXPECT_EQ(value("SELECT sync_status FROM changesets"), "synced");
  EXPECT_EQ(value("SELECT workspace_id = (SELECT workspace_id FROM documents) FROM changesets"), "1");
  // The sending device was unknown until now; the apply registers it, under a general name because
  // the change carries just its id.
  EXPECT_EQ(value(fmt::format("SELECT name FROM devices WHERE id='{}'", kRemote)), "Synced Device");
  // The same delivery again: answered as a replay, nothing new written.
  const std::string after = state();
  // This sends the answered change set, which already has the local workspace id, rather than the
  // one first pulled. Both count as the same payload.
  const auto again = VALUE_OR_FAIL(pull(applied.change_set, 1));
  EXPECT_EQ(again.status, ApplyStatus::Replayed);
  EXPECT_EQ(state(), after);
}

TEST_F(SyncApplyTest, OwnChangeComingBackIsReplayedAndUnstaged) {
  const auto document = add_document("Plan");
  // Uploaded before, so its next change is staged as a change set.
  ASSERT_OK(db().execute("UPDATE documents SET sync_status='synced'"));
  const auto local = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "mine")));
  ASSERT_FALSE(VALUE_OR_FAIL(store().sync().stage_local_changes(10)).empty());
  ASSERT_EQ(value("SELECT object_id FROM sync_outbox WHERE object_kind='changeset'"), local.change_set.id);
  // A change made here returns from the server under its own id. The changed workspace id must not
  // make it look like different content.
  core::patch::ChangeSet back = local.change_set;
  back.workspace_id = "sender-workspace";
  // Stored under the same id with other content: a collision, nothing written.
  core::patch::ChangeSet other = back;
  // Same id and metadata, but the operations now edit the second block, which is enough to make it
  // another payload.
  other.operations = edit(document, 1, "other").operations;
  const std::string before = state();
  // The collision is reported as an error and not turned into a conflict copy: two payloads under
  // one id leave no way to tell which one the id stands for.
  EXPECT_EQ(pull(other, 1, device_id()).error().code(), StorageErrc::ChangeIdCollision);
  EXPECT_EQ(state(), before);
  const auto outcome = VALUE_OR_FAIL(pull(back, 1, device_id()));
  EXPECT_EQ(outcome.status, ApplyStatus::Replayed);
  // The local apply had already raised the revision by one, and the replay must not raise it
  // again. Starting from revision r, the document is at r + 1 both before and after this pull.
  EXPECT_EQ(outcome.document.revision, document.revision + 1);
  EXPECT_EQ(value("SELECT sync_status FROM changesets"), "synced");
  // Replayed does not mean that nothing was written. The first return of an own change marks it
  // synced, takes it out of the outbox so that it is not uploaded again, and moves the cursor.
  EXPECT_EQ(value("SELECT count(*) FROM sync_outbox WHERE object_kind='changeset'"), "0");
  EXPECT_EQ(cursor(), "1");
}

// Failures inside the transaction leave every table as it was: no receipt,
// no cursor step, no share revoke, no copy.
TEST_F(SyncApplyTest, FailuresRollBackEverything) {
  const auto document = add_document("Plan");
  add_share(document.id);
  const std::string before = state();
  {
    SCOPED_TRACE("gap");
    // No pull has succeeded yet, so the next number has to be 1. Accepting 3 would move the cursor
    // past 1 and 2, and those changes would be lost to this device.
    EXPECT_EQ(error_of(pull(remote_edit(document, "x"), 3)),
              "invalid local content: pulled sync sequence contains a gap");
  }
  {
    SCOPED_TRACE("a gap after a conflict copy was made");
    auto stale = remote_edit(document, "x");
    // A base revision ahead of the local one takes the conflict path, where a copy is stored
    // instead of an error being answered. The gap still has to fail the pull and take that copy
    // with it.
    stale.base_revision = document.revision + 5;
    EXPECT_EQ(error_of(pull(stale, 3)), "invalid local content: pulled sync sequence contains a gap");
  }
  {
    SCOPED_TRACE("a trigger raises inside the apply");
    // The trigger makes the receipt insert fail, a point that ordinary input does not reach. What
    // the apply wrote before the receipt has to be undone, and SQLite's own text has to come
    // through to the caller.
    ASSERT_OK(db().execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON sync_receipts BEGIN SELECT RAISE(ABORT,'refused'); END"));
    EXPECT_EQ(error_of(pull(remote_edit(document, "x"), 1)), "SQLite error: refused");
    ASSERT_OK(db().execute("DROP TRIGGER refuse"));
  }
  EXPECT_EQ(state(), before);
  // state() does not read the conflict table, so it gets its own check.
  EXPECT_EQ(value("SELECT count(*) FROM sync_conflicts"), "0");
  // A transaction left open would make the next BEGIN on this connection fail, since SQLite does
  // not nest them.
  EXPECT_FALSE(db().in_transaction());
}

// The id is "sync-", the kind, a dash and the hash in hex. The zero bytes between the parts keep
// ("ab", "c") and ("a", "bc") from hashing alike. The literals fix this format: another separator,
// order or prefix would give a repeated delivery a different id from the copy already stored.
TEST(DeterministicSyncId, MatchesSha256OfTheJoinedParts) {
  // printf 'conflict-document\0%s\0document' c-1 | sha256sum, and likewise.
  EXPECT_EQ(deterministic_sync_id("conflict-document", "c-1", "document"),
            "sync-conflict-document-f13609dae5174406638919639d9c5815033033b3284edcbcff81f253f2661eff");
  EXPECT_EQ(deterministic_sync_id("conflict", "c-1", "record"),
            "sync-conflict-7641fce3ff50989d8789dc7bfcf1042ca46b009c087dfe92bc793e5e73095a54");
  EXPECT_EQ(deterministic_sync_id("conflict-block", "c-1", "recovery:0"),
            "sync-conflict-block-3e417ae0304388c8eaac804146b6430e1cfae8e89fd3beccf459c563450f854b");
}

// A pulled change that cannot apply leaves the local document as it was and
// is kept as a synced copy with its conflict record, receipt and cursor step.
TEST_F(SyncApplyTest, ConflictsBecomeCopies) {
  using core::model::DocumentStatus;
  // `make` receives the local document as loaded from the store and returns the change to pull;
  // the remaining fields describe the copy that must result.
  struct Case {
    std::string name;
    std::function<core::patch::ChangeSet(const core::model::Document&)> make;
    std::string reason;
    std::string title;
    std::vector<std::string> contents;  // of the copy's blocks
    std::string first_block_label;      // "recovery:0" or "base:" + first local block id
  };
  const std::vector<Case> cases = {
      {"stale base revision, hashes still match: projected",
       [&](const core::model::Document& local) {
         auto change = remote_edit(local, "remote");
         // The revision is three ahead, yet the block hashes in the change still match the local
         // blocks. The edit can therefore be carried out on a copy of the local content, giving
         // "remote" beside the untouched "p1".
         change.base_revision = local.revision + 3;
         return change;
       },
       "remote_revision_conflict",
       "Plan（同步冲突副本）",
       {"remote", "p1"},
       "base:"},
      {"missing target: recovery",
       [&](const core::model::Document& local) {
         auto change = remote_edit(local, "remote");
         // With no local document under this id there is neither a title nor blocks to build on.
         // The copy gets a general title and opens with a notice, followed by the text that the
         // change itself carried.
         change.document_id = "gone-elsewhere";
         return change;
       },
       "remote_target_missing",
       "同步变更（同步冲突副本）",
       {"此远端修改无法自动合并。已保留可恢复内容，原文稿未被覆盖。", "remote"},
       "recovery:0"},
      {"stale hash plus a delete: recovery of three blocks",
       [&](const core::model::Document& local) {
         auto change = remote_edit(local, "remote");
         // The base revision is right here, so the wrong hash is what fails, and the reason is the
         // patch and not the revision. One operation that does not fit rules out projecting the
         // whole change.
         std::get<core::patch::ReplaceBlock>(change.operations[0]).expected_hash = "stale";
         // A delete carries no text to recover. It is represented by the closing notice, which
         // asks the reader to compare with the original document.
         change.operations.push_back(
             core::patch::DeleteBlock{local.blocks[1].id, local.blocks[1].content_hash});
         return change;
       },
       "remote_patch_conflict",
       "Plan（同步冲突副本）",
       {"此远端修改无法自动合并。已保留可恢复内容，原文稿未被覆盖。", "remote",
        "远端变更还包含删除、移动或文稿状态操作，请对照原文稿人工确认。"},
       "recovery:0"},
      {"status deleted on a favourite: projected, active, not favourite",
       [&](const core::model::Document& local) {
         auto change = remote_edit(local, "x");
         // Projecting this faithfully would produce a copy that is already in the trash, where the
         // conflict would go unnoticed. The copy is kept active, and the favourite mark of the
         // local document is not carried over.
         change.operations = {
             core::patch::SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Deleted}};
         change.base_revision = local.revision + 1;
         return change;
       },
       "remote_revision_conflict",
       "Plan（同步冲突副本）",
       {"p0", "p1"},
       "base:"},
  };
  // Runs on across the cases, because they share one store and a conflict uses up its sequence
  // number like a clean apply: the four cases are pulled as 1, 2, 3 and 4.
  std::int64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto local = add_document("  Plan ");
    ASSERT_OK(db().execute(
        fmt::format("UPDATE documents SET is_favorite=1, title='Plan' WHERE id='{}'", local.id)));
    // The row was just changed through SQL, so `local` is out of date. The change is built from
    // the reloaded document, and its hashes and revision refer to what is really stored.
    const auto stored = VALUE_OR_FAIL(load_document(db(), local.id));
    ASSERT_TRUE(stored.has_value());
    const std::string local_rows = value(fmt::format(
        "SELECT (SELECT group_concat(title||revision||is_favorite||status_json||updated_at) FROM documents "
        "WHERE id='{0}') || (SELECT group_concat(id||content_json) FROM blocks WHERE document_id='{0}')",
        local.id));
    const auto change = c.make(*stored);
    const auto outcome = VALUE_OR_FAIL(pull(change, ++seq));
    // Derived from the change id alone, so the test can name the copy in advance and a second
    // delivery finds the same document instead of making another.
    const std::string copy_id = deterministic_sync_id("conflict-document", change.id, "document");
    // A conflict is answered as Applied, not as an error. The caller recognises it by the document
    // id, which is the copy's and not the target's, and by the empty inverse operations, which
    // leave nothing to undo.
    EXPECT_EQ(outcome.status, ApplyStatus::Applied);
    EXPECT_EQ(outcome.document.id, copy_id);
    EXPECT_TRUE(outcome.inverse_operations.empty());
    EXPECT_EQ(outcome.document.title, c.title);
    EXPECT_EQ(outcome.document.status, DocumentStatus::Active);
    EXPECT_FALSE(outcome.document.is_favorite);
    std::vector<std::string> contents;
    for (const auto& block : outcome.document.blocks) contents.push_back(block.content);
    EXPECT_EQ(contents, c.contents);
    // Block ids are hashed from a label: a projected block uses "base:" and the id of the local
    // block it came from, a recovery block uses "recovery:" and its position.
    const std::string label =
        c.first_block_label == "base:" ? "base:" + stored->blocks[0].id : c.first_block_label;
    EXPECT_EQ(outcome.document.blocks.at(0).id, deterministic_sync_id("conflict-block", change.id, label));
    // Stored as it was answered, synced, with its record.
    EXPECT_EQ(VALUE_OR_FAIL(load_document(db(), copy_id)), std::optional(outcome.document));
    EXPECT_EQ(value(fmt::format("SELECT sync_status FROM documents WHERE id='{}'", copy_id)), "synced");
    // The record is written already resolved, since making the copy is the resolution; hence the
    // equal times, which SQLite prints as 1. The first case reads
    // "remote_revision_conflict|resolved_copy|1|<conflict id>|1".
    EXPECT_EQ(
        value(fmt::format("SELECT reason||'|'||status||'|'||(created_at=resolved_at)||'|'||conflict_id||'|'||"
                          "remote_server_seq FROM sync_conflicts WHERE document_id='{}'",
                          copy_id)),
        fmt::format("{}|resolved_copy|1|{}|{}", c.reason,
                    deterministic_sync_id("conflict", change.id, "record"), seq));
    EXPECT_EQ(cursor(), std::to_string(seq));
    EXPECT_EQ(value(fmt::format("SELECT server_seq FROM sync_receipts WHERE change_id='{}'", change.id)),
              std::to_string(seq));
    // The local document is untouched.
    EXPECT_EQ(value(fmt::format(
                  "SELECT (SELECT group_concat(title||revision||is_favorite||status_json||updated_at) FROM "
                  "documents WHERE id='{0}') || (SELECT group_concat(id||content_json) FROM blocks WHERE "
                  "document_id='{0}')",
                  local.id)),
              local_rows);
    // The same delivery again answers the same copy and writes nothing.
    const std::string after = state() + value("SELECT count(*) FROM sync_conflicts");
    const auto replayed = VALUE_OR_FAIL(pull(change, seq));
    EXPECT_EQ(replayed.status, ApplyStatus::Replayed);
    // The replay must answer the copy and not the document the change was aimed at.
    EXPECT_EQ(replayed.document, outcome.document);
    EXPECT_EQ(state() + value("SELECT count(*) FROM sync_conflicts"), after);
    // Another payload under the same id and sequence is a collision.
    auto other = change;
    // Nothing but the creation time differs, so the comparison covers the metadata of a change and
    // not just its operations. It also has to work for changes that were kept as copies.
    other.created_at = kAt;
    EXPECT_EQ(pull(other, seq).error().code(), StorageErrc::ChangeIdCollision);
  }
}

TEST_F(SyncApplyTest, DeleteConflictStillRevokesTheShare) {
  const auto document = add_document("Plan");
  add_share(document.id);
  auto deleting = change_of(document, {core::patch::SetDocumentStatus{core::model::DocumentStatus::Active,
                                                                      core::model::DocumentStatus::Deleted}});
  deleting.device_id = std::string(kRemote);
  // A revision four ahead turns the delete into a conflict, so the local document itself stays.
  // Its share is withdrawn all the same: the remote side wanted the document gone, and leaving it
  // published would go against that.
  deleting.base_revision = document.revision + 4;
  const auto outcome = VALUE_OR_FAIL(pull(deleting, 1));
  EXPECT_NE(outcome.document.id, document.id);
  EXPECT_EQ(value("SELECT status FROM document_shares"), "revoked");
}

TEST_F(SyncApplyTest, PulledDeleteRevokesTheShare) {
  const auto document = add_document("Plan");
  add_share(document.id);
  auto deleting = change_of(document, {core::patch::SetDocumentStatus{core::model::DocumentStatus::Active,
                                                                      core::model::DocumentStatus::Deleted}});
  deleting.device_id = std::string(kRemote);
  VALUE_OR_FAIL(pull(deleting, 1));
  // The time comes from the clock handed to the apply, not from the 2025-01-01 stamp the share was
  // added with.
  EXPECT_EQ(value("SELECT status || ' ' || updated_at FROM document_shares"),
            "revoked 2025-03-01T08:30:00.250Z");
  // The service may still publish it: the pending operation stays.
  EXPECT_EQ(value("SELECT operation_kind || ' ' || created_at FROM pending_share_revokes"),
            "legacy 2025-01-01T00:00:00.000Z");
  // A share without a pending operation gets one of kind 'legacy'.
  const auto other = add_document("Other");
  // Inserted by hand instead of through add_share, which would also add the pending revoke whose
  // creation is tested here.
  ASSERT_OK(db().execute(
      fmt::format("INSERT INTO "
                  "document_shares(document_id,workspace_id,share_id,share_url,published_revision,published_"
                  "at,status,updated_at) VALUES('{0}','{1}','share-{0}','https://s/{0}',1,"
                  "'2025-01-01T00:00:00.000Z','active','2025-01-01T00:00:00.000Z')",
                  other.id, workspace_id())));
  auto deleting_other =
      change_of(other, {core::patch::SetDocumentStatus{core::model::DocumentStatus::Active,
                                                       core::model::DocumentStatus::Deleted}});
  deleting_other.device_id = std::string(kRemote);
  VALUE_OR_FAIL(pull(deleting_other, 2));
  // The new row carries the time of the apply, where the existing one above kept its old stamp. It
  // has no operation id, shown as '-'.
  EXPECT_EQ(value(fmt::format("SELECT operation_kind||' '||created_at||' '||ifnull(operation_id,'-') FROM "
                              "pending_share_revokes WHERE document_id='{}'",
                              other.id)),
            "legacy 2025-03-01T08:30:00.250Z -");
  EXPECT_EQ(value(fmt::format("SELECT status FROM document_shares WHERE document_id='{}'", other.id)),
            "revoked");
}

TEST_F(SyncApplyTest, ReceiptOnly) {
  struct Case {
    std::string id;
    std::int64_t seq;
    std::string device;
    std::string error;
  };
  // The rows build on one another and must stay in this order. The first four are refused and
  // leave the cursor at its start, which is why sequence 2 is still a gap in the fourth. The fifth
  // records c1 at 1, the sixth repeats it without error, and the last offers c1 at 2: no gap any
  // more, but a second number for an id that already has one.
  const std::vector<Case> cases = {
      {" ", 1, "dev", "invalid local content: sync object ID cannot be empty"},
      {"c1", 1, "\t", "invalid local content: sync source device ID cannot be empty"},
      {"c1", 0, "dev", "invalid local content: invalid sync receipt"},
      {"c1", 2, "dev", "invalid local content: pulled sync sequence contains a gap"},
      {"c1", 1, "dev", ""},
      {"c1", 1, "dev", ""},
      {"c1", 2, "dev", "invalid local content: sync receipt collision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "@" + std::to_string(c.seq));
    // An empty expected text stands for success.
    EXPECT_EQ(error_of(record_pulled_sync_receipt(db(), c.id, c.seq, c.device, clock())), c.error);
  }
  EXPECT_EQ(receipts(), "c1:1:dev");
  EXPECT_EQ(cursor(), "1");
  // Recording a receipt alone does not register the source device, unlike applying a change from
  // it.
  EXPECT_EQ(value("SELECT count(*) FROM devices WHERE id='dev'"), "0");
}

// Adds builders for pulled notebook mutations. Both the mutation and its notebook name the
// sender's workspace, so a row under the local workspace shows that the id was replaced.
class PulledNotebookTest : public SyncApplyTest {
 protected:
  NotebookMutation mutation(std::string id, NotebookMutationOperation operation) {
    return NotebookMutation{1,   std::move(id),       "sender-workspace", std::string(kRemote),
                            kAt, std::move(operation)};
  }
  Notebook pulled(std::string id, std::string name, std::optional<core::Timestamp> deleted = {}) {
    return Notebook{std::move(id), "sender-workspace", std::move(name), kAt, kAt, deleted};
  }
  std::string notebooks() {
    // Yields entries such as "n1:Local:0", where the last figure is 1 for a deleted notebook.
    // Deleted rows stay in the table and are listed too.
    return value(
        "SELECT group_concat(id || ':' || name || ':' || (deleted_at IS NOT NULL), ',') FROM "
        "(SELECT * FROM notebooks ORDER BY id)");
  }
};

TEST_F(PulledNotebookTest, LocalWorkWinsOverCreateRenameAndMoveButNotDelete) {
  // Created and filled through the store's own calls, so that the notebook and the move of A count
  // as local work still waiting for upload. Rows inserted with plain SQL would not test this.
  const auto local = VALUE_OR_FAIL(store().notebooks().create_notebook(workspace_id(), "Local"));
  const auto a = add_document("A");
  const auto b = add_document("B");
  VALUE_OR_FAIL(store().notebooks().move_documents_to_notebook(workspace_id(), {a.id}, local.id));
  ASSERT_OK(pull(mutation("m1", NotebookCreated{pulled("n-remote", "Remote")}), 1));
  EXPECT_EQ(value("SELECT workspace_id FROM notebooks WHERE id='n-remote'"), workspace_id());
  // A local create of `local` is not uploaded: a pulled rename is held back.
  ASSERT_OK(pull(mutation("m2", NotebookRenamed{pulled(local.id, "Renamed")}), 2));
  EXPECT_EQ(value(fmt::format("SELECT name FROM notebooks WHERE id='{}'", local.id)), "Local");
  // A local move of A is not uploaded: only B moves.
  ASSERT_OK(pull(mutation("m3", DocumentsMoved{{a.id, b.id}, "n-remote", kAt}), 3));
  EXPECT_EQ(value(fmt::format("SELECT notebook_id FROM documents WHERE id='{}'", a.id)), local.id);
  EXPECT_EQ(value(fmt::format("SELECT notebook_id FROM documents WHERE id='{}'", b.id)), "n-remote");
  // A pulled delete applies although the local create is pending.
  ASSERT_OK(pull(mutation("m4", NotebookDeleted{pulled(local.id, "Local", kAt)}), 4));
  EXPECT_EQ(value(fmt::format("SELECT deleted_at IS NOT NULL FROM notebooks WHERE id='{}'", local.id)), "1");
  // Deleting the notebook also undoes the pending local move of A, which would otherwise point at
  // a deleted notebook.
  EXPECT_EQ(value(fmt::format("SELECT notebook_id FROM documents WHERE id='{}'", a.id)), "<null>");
  // A move to a deleted notebook takes the documents out of every notebook.
  ASSERT_OK(pull(mutation("m5", DocumentsMoved{{b.id}, local.id, kAt}), 5));
  EXPECT_EQ(value(fmt::format("SELECT notebook_id FROM documents WHERE id='{}'", b.id)), "<null>");
  EXPECT_EQ(cursor(), "5");
  // The rename that was held back counts like the others. Without a receipt and a cursor step for
  // it, the next pull would be refused as a gap.
  EXPECT_EQ(value("SELECT count(*) FROM sync_receipts"), "5");
  // A replay only moves the cursor (already there): nothing changes.
  const std::string before = notebooks() + state();
  // The name differs from the first delivery, but notebook mutations are recognised by id and
  // sequence number and the new content is ignored. A change set sent again with other content is
  // a collision instead.
  ASSERT_OK(pull(mutation("m1", NotebookCreated{pulled("n-remote", "Other name")}), 1));
  EXPECT_EQ(notebooks() + state(), before);
}

TEST_F(PulledNotebookTest, RefusalsWriteNothing) {
  // Puts the notebook id n-taken into a second workspace, so that a pulled mutation can meet an id
  // that exists but belongs elsewhere.
  add_workspace("w-other");
  ASSERT_OK(db().execute(
      "INSERT INTO notebooks(id,workspace_id,name,created_at,updated_at) VALUES('n-taken','w-other','Theirs',"
      "'2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z')"));
  const auto a = add_document("A");
  const auto gone = add_document("Gone");
  ASSERT_OK(
      db().execute(fmt::format("UPDATE documents SET status_json='\"deleted\"' WHERE id='{}'", gone.id)));
  const std::string before = notebooks() + state();
  struct Case {
    std::string name;
    NotebookMutation mutation;
    std::string error;
  };
  // A notebook mutation that cannot apply is answered as an error; there is no conflict copy as
  // there is for documents. In the two rows with an unusable document a valid one comes first, and
  // the mutation is still refused as a whole.
  const std::vector<Case> cases = {
      {"id taken in another workspace", mutation("m1", NotebookRenamed{pulled("n-taken", "Mine")}),
       "invalid local content: notebook sync IDs collide across workspaces"},
      {"delete of a foreign id", mutation("m1", NotebookDeleted{pulled("n-taken", "Mine", kAt)}),
       "invalid local content: notebook sync IDs collide across workspaces"},
      {"missing document", mutation("m1", DocumentsMoved{{a.id, "nope"}, std::nullopt, kAt}),
       "document nope was not found"},
      {"deleted document", mutation("m1", DocumentsMoved{{a.id, gone.id}, std::nullopt, kAt}),
       "invalid local content: pulled notebook move targets an ineligible document"},
      {"invalid mutation", mutation(" ", DocumentsMoved{{a.id}, std::nullopt, kAt}),
       "invalid local content: notebook mutation ID cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same sequence number serves each case because a refusal does not move the cursor: 1
    // remains the next number expected.
    EXPECT_EQ(error_of(pull(c.mutation, 1)), c.error);
  }
  EXPECT_EQ(notebooks() + state(), before);
}

}  // namespace
}  // namespace orvo::storage
