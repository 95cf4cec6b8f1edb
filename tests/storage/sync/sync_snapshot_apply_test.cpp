/*
 * Delivers whole document snapshots from another device to a store and checks what becomes of the
 * documents, the Inbox, the receipts and the cursor. A document absent here is installed, an
 * identical one is kept as it is, and a differing one leaves the local document alone and becomes
 * a conflict copy. The snapshot id serves as the receipt's change id, so a second delivery finds
 * the first result. The tests on a single store must number their pulls without gaps. When a
 * pulled document is the Inbox, the flag moves to it and the former Inbox is deleted or demoted,
 * depending on whether it was touched.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/change_log/change_log_store.h"
#include "storage/repository/blocks_hash.h"
#include "storage/sync/sync_apply.h"
#include "storage/sync/sync_capture_target.h"
#include "storage/sync/sync_conflicts.h"
#include "storage/sync/sync_store.h"
#include "tests/storage/sync/sync_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using testing::error_of;
using testing::paragraph;
using testing::SyncTest;

constexpr std::string_view kSnapshotRemote = "dev-remote";

class SnapshotApplyTest : public SyncTest {
 protected:
  void TearDown() override {
    SyncTest::TearDown();
    EXPECT_EQ(value("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  }

  // Wraps a document as another device would send it. The document is taken by value, so the
  // caller's object stays usable for later comparisons.
  PulledDocumentSnapshot snapshot_of(core::model::Document document, bool is_inbox = false) {
    // A foreign workspace id, which the store must replace by its own when it installs the
    // document.
    document.workspace_id = "sender-workspace";
    DocumentSnapshot snapshot;
    // The id follows from the document, so two snapshots of one document get the same id unless
    // the test changes it.
    snapshot.snapshot_id = "snap-" + document.id;
    snapshot.document_id = document.id;
    snapshot.revision = document.revision;
    // Computed after the last change to the document, since a snapshot with a wrong hash is
    // refused.
    snapshot.blocks_hash = *blocks_hash(document);
    snapshot.device_id = std::string(kSnapshotRemote);
    snapshot.created_at = document.updated_at;
    // The move has to come last: the lines above still read the document.
    snapshot.document = std::move(document);
    return PulledDocumentSnapshot{std::move(snapshot), is_inbox};
  }
  PulledDocumentSnapshot remote_document(std::string title, bool is_inbox = false) {
    core::model::Blocks blocks{paragraph("r0"), paragraph("r1")};
    return snapshot_of(core::model::Document::create(workspace_id(), std::move(title), std::move(blocks)),
                       is_inbox);
  }
  // The device defaults to the one written into the snapshot; passing another lets a test send
  // mismatched metadata.
  StorageResult<core::model::Document> pull(PulledDocumentSnapshot pulled, std::int64_t seq,
                                            std::string_view device = kSnapshotRemote) {
    return store().sync().apply_pulled_document_snapshot(std::move(pulled), seq, device);
  }
  std::string inbox() { return store().bootstrap_state().inbox_document_id; }
  std::string cursor() { return value("SELECT last_pulled_server_seq FROM sync_device_state"); }
  std::string count(std::string_view table) { return value(fmt::format("SELECT count(*) FROM {}", table)); }
};

TEST_F(SnapshotApplyTest, AbsentDocumentIsInstalledAndAReplayOnlyMovesTheCursor) {
  add_document("keeps the default Inbox from being deleted");
  auto pulled = remote_document("Remote");
  // No such notebook exists in this store. The reference must be dropped on installing, or the
  // foreign key check would find it.
  pulled.snapshot.document.notebook_id = "missing-here";
  const auto installed = VALUE_OR_FAIL(pull(pulled, 1));
  EXPECT_EQ(installed.id, pulled.snapshot.document_id);
  EXPECT_EQ(installed.workspace_id, workspace_id());
  EXPECT_EQ(installed.notebook_id, std::nullopt);
  // Three columns in one string: "synced", is_inbox 0, and "-" standing for a NULL notebook.
  EXPECT_EQ(
      value(fmt::format("SELECT sync_status||is_inbox||ifnull(notebook_id,'-') FROM documents WHERE id='{}'",
                        installed.id)),
      "synced0-");
  EXPECT_EQ(cursor(), "1");
  EXPECT_EQ(value("SELECT change_id FROM sync_receipts"), pulled.snapshot.snapshot_id);
  // The counts are joined as text, not added, so a row gained in one table cannot hide a row lost
  // in another.
  const std::string before = count("documents") + count("sync_receipts") + count("sync_conflicts");
  EXPECT_EQ(VALUE_OR_FAIL(pull(pulled, 1)).id, installed.id);
  EXPECT_EQ(count("documents") + count("sync_receipts") + count("sync_conflicts"), before);
  // Another sequence for the same snapshot id is a receipt collision.
  EXPECT_EQ(error_of(pull(pulled, 2)), "invalid local content: sync receipt collision");
}

TEST_F(SnapshotApplyTest, RefusedBeforeAnythingIsOpened) {
  auto pulled = remote_document("Remote");
  // Sequences start at 1, so 0 is refused as metadata.
  EXPECT_EQ(error_of(pull(pulled, 0)), "invalid local content: pulled document snapshot metadata is invalid");
  // The sender named in the call has to be the device recorded in the snapshot, dev-remote.
  EXPECT_EQ(error_of(pull(pulled, 1, "dev-other")),
            "invalid local content: pulled document snapshot metadata is invalid");
  // Metadata is correct again in this call; the hash that does not match the content is the one
  // thing wrong.
  pulled.snapshot.blocks_hash = "wrong";
  EXPECT_FALSE(pull(pulled, 1).has_value());
  EXPECT_EQ(count("sync_receipts"), "0");
  // The single row is this store's own device. A refused pull must not even register the sender.
  EXPECT_EQ(count("devices"), "1");
}

TEST_F(SnapshotApplyTest, PresentDocumentIdenticalOrColliding) {
  const auto local = add_document("Plan");
  // Reads the document back from the database, so the comparison is made with what is really
  // stored.
  const auto loaded = *VALUE_OR_FAIL(load_document(db(), local.id));
  // Identical: nothing written but the receipt and the cursor.
  const auto same = VALUE_OR_FAIL(pull(snapshot_of(loaded), 1));
  EXPECT_EQ(same, loaded);
  EXPECT_EQ(count("sync_conflicts"), "0");
  // Different: the local document stays, the snapshot becomes a copy.
  auto changed = loaded;
  // The surrounding spaces are trimmed before the copy suffix is added, as the expected title
  // below shows.
  changed.title = " Plan elsewhere ";
  changed.notebook_id = "deleted-here";
  auto pulled = snapshot_of(changed);
  // The first snapshot id already has a receipt at sequence 1; using it again at 2 would end as a
  // receipt collision before any comparison.
  pulled.snapshot.snapshot_id = "snap-2";
  const auto copy = VALUE_OR_FAIL(pull(pulled, 2));
  // The copy's id is derived from the snapshot id, not drawn at random. That is how a repeated
  // delivery arrives at the same copy.
  EXPECT_EQ(copy.id, deterministic_sync_id("conflict-document", "snap-2", "document"));
  EXPECT_EQ(copy.title, "Plan elsewhere（同步冲突副本）");
  EXPECT_EQ(copy.notebook_id, std::nullopt);
  ASSERT_EQ(copy.blocks.size(), 2U);
  // Block ids are derived as well, from the position and the original id, here position 1. The
  // copy thus shares no block id with the document that stays.
  EXPECT_EQ(copy.blocks[1].id,
            deterministic_sync_id("conflict-block", "snap-2", "snapshot:1:" + loaded.blocks[1].id));
  EXPECT_EQ(VALUE_OR_FAIL(load_document(db(), local.id)), std::optional(loaded));
  // The conflict is recorded as already settled by the copy, so nothing is left waiting for a
  // decision.
  EXPECT_EQ(value("SELECT reason||'|'||status FROM sync_conflicts"),
            "remote_snapshot_document_collision|resolved_copy");
  EXPECT_EQ(cursor(), "2");
  // The same delivery again answers the same copy.
  EXPECT_EQ(VALUE_OR_FAIL(pull(pulled, 2)).id, copy.id);
  EXPECT_EQ(count("sync_conflicts"), "1");
}

TEST_F(SnapshotApplyTest, OwnSnapshotBackAfterALostMarkSettlesWithoutCopy) {
  const auto local = add_document("Mine");
  // Staging puts the document into the outbox as a snapshot, the state just before an upload.
  const auto staged = VALUE_OR_FAIL(store().sync().stage_local_changes(10));
  std::optional<PulledDocumentSnapshot> own;
  for (const SyncOutboxItem& item : staged) {
    // Other documents of the store may be staged too, so the item is picked by its document id.
    if (item.object_id == local.id) own = VALUE_OR_FAIL(decode_outbox_document_snapshot(item));
  }
  ASSERT_TRUE(own.has_value());
  // Edited after the upload: a compare would see a collision.
  VALUE_OR_FAIL(store().change_log().apply_change(edit(local, 0, "later")));
  // Same device, own snapshot: this is how an upload comes back when the store did not learn that
  // it had succeeded.
  const auto answered = VALUE_OR_FAIL(pull(*own, 1, device_id()));
  EXPECT_EQ(answered.id, local.id);
  EXPECT_EQ(count("sync_conflicts"), "0");
  // The outbox entry must go, or the same snapshot would be uploaded again.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM sync_outbox WHERE object_id='{}'", local.id)), "0");
  EXPECT_EQ(value(fmt::format("SELECT sync_status FROM documents WHERE id='{}'", local.id)), "synced");
  // The id and the sequence are joined without a separator, hence the "1" at the end.
  EXPECT_EQ(value("SELECT change_id||server_seq FROM sync_receipts"), own->snapshot.snapshot_id + "1");
  EXPECT_EQ(cursor(), "1");
}

// A pulled Inbox retires the local one: a fresh Inbox on a store that holds
// nothing else is deleted with its block; any spoiler demotes it instead.
enum class Spoiler { None, Favourite, AnotherDocument, ChangeSet, Receipt, OutboxItem, Synced };

// Runs one test body per spoiler, with the helpers of the snapshot tests at hand.
class InboxRetirementTest : public SnapshotApplyTest, public ::testing::WithParamInterface<Spoiler> {
 protected:
  // Puts the store into one state that should save the old Inbox from deletion. Each case touches
  // a single aspect, so a failure points to the condition that was missed.
  void spoil(Spoiler spoiler, const std::string& id) {
    switch (spoiler) {
      case Spoiler::None: return;
      case Spoiler::Favourite:
        ASSERT_OK(db().execute(fmt::format("UPDATE documents SET is_favorite=1 WHERE id='{}'", id)));
        return;
      case Spoiler::AnotherDocument: add_document("Other"); return;
      case Spoiler::ChangeSet: {
        // Loads the stored Inbox because the change must name the block's current id and content
        // hash.
        const auto inbox = *VALUE_OR_FAIL(load_document(db(), id));
        core::model::BlockContent text;
        text.content = "typed";
        VALUE_OR_FAIL(store().change_log().apply_change(change_of(
            inbox, {core::patch::ReplaceBlock{inbox.blocks[0].id, inbox.blocks[0].content_hash, text}})));
        return;
      }
      case Spoiler::Receipt:
        // This receipt uses up sequence 1, so the pull that follows has to come in at 2.
        ASSERT_OK(store().sync().record_pulled_sync_receipt("elsewhere", 1, "dev-x"));
        return;
      case Spoiler::OutboxItem:
        // Staging is the spoiler itself; the check for a non-empty result makes sure that it
        // really left an outbox item.
        ASSERT_FALSE(VALUE_OR_FAIL(store().sync().stage_local_changes(10)).empty());
        return;
      case Spoiler::Synced:
        ASSERT_OK(db().execute(fmt::format("UPDATE documents SET sync_status='synced' WHERE id='{}'", id)));
        return;
    }
  }
};

TEST_P(InboxRetirementTest, FreshInboxIsDeletedAnyOtherDemoted) {
  const std::string previous = inbox();
  ASSERT_FALSE(previous.empty());
  // The default Inbox must be the only document, otherwise even the unspoiled case would count as
  // spoiled.
  ASSERT_EQ(count("documents"), "1");
  spoil(GetParam(), previous);
  const bool deleted = GetParam() == Spoiler::None;
  // Takes the sequence after the highest receipt: 1 on a store without receipts, 2 after the
  // Receipt spoiler. A fixed 1 would collide there.
  const std::int64_t seq = std::stoll(value("SELECT ifnull(max(server_seq),0) FROM sync_receipts")) + 1;
  const auto installed = VALUE_OR_FAIL(pull(remote_document("Remote Inbox", true), seq));
  EXPECT_EQ(inbox(), installed.id);
  EXPECT_EQ(value(fmt::format("SELECT is_inbox FROM documents WHERE id='{}'", installed.id)), "1");
  EXPECT_EQ(value(fmt::format("SELECT is_inbox FROM documents WHERE id='{}'", previous)),
            deleted ? "<none>" : "0");
  // The Inbox holds one block. It must vanish with the document, and must survive when the
  // document is merely demoted.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM blocks WHERE document_id='{}'", previous)),
            deleted ? "0" : "1");
}

// Every value of the enum is listed by hand; a new spoiler needs an entry here as well as a case
// in the switch.
INSTANTIATE_TEST_SUITE_P(Spoilers, InboxRetirementTest,
                         ::testing::Values(Spoiler::None, Spoiler::Favourite, Spoiler::AnotherDocument,
                                           Spoiler::ChangeSet, Spoiler::Receipt, Spoiler::OutboxItem,
                                           Spoiler::Synced));

TEST_F(SnapshotApplyTest, IdenticalInboxTakesTheFlagAndDemotesTheLocalOne) {
  const std::string previous = inbox();
  const auto local = add_document("Shared Inbox");
  const auto loaded = *VALUE_OR_FAIL(load_document(db(), local.id));
  // The content is identical, so no copy is due, yet the Inbox flag of the snapshot still has to
  // be carried over to the local document.
  VALUE_OR_FAIL(pull(snapshot_of(loaded, true), 1));
  EXPECT_EQ(inbox(), local.id);
  EXPECT_EQ(value(fmt::format("SELECT is_inbox FROM documents WHERE id='{}'", previous)), "0");
  // Counts over the whole table, so a second document left with the flag would show.
  EXPECT_EQ(value("SELECT count(*) FROM documents WHERE is_inbox=1"), "1");
}

// Each refused document differs from an accepted one in a single property: text, number of blocks,
// revision, notebook or parent.
TEST(IsUntouchedEmptyDocument, OnlyOneUntouchedBlankParagraph) {
  auto make = [](std::string text) {
    core::model::Blocks blocks{paragraph(text)};
    return core::model::Document::create("w", "T", std::move(blocks));
  };
  // A paragraph of spaces and line breaks counts as blank.
  EXPECT_TRUE(is_untouched_empty_document(make(" \n ")));
  EXPECT_FALSE(is_untouched_empty_document(make("x")));
  auto two = make("");
  two.blocks.push_back(paragraph(""));
  EXPECT_FALSE(is_untouched_empty_document(two));
  auto revised = make("");
  // A revision above 0 means the document was edited, even if its text is blank again.
  revised.revision = 1;
  EXPECT_FALSE(is_untouched_empty_document(revised));
  auto filed = make("");
  filed.notebook_id = "n";
  EXPECT_FALSE(is_untouched_empty_document(filed));
  auto child = make("");
  child.parent_document_id = "p";
  EXPECT_FALSE(is_untouched_empty_document(child));
}

}  // namespace
}  // namespace orvo::storage
