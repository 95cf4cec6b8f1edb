/*
 * Follows work stored on this device but not yet synced while a pulled purge or change hits the
 * same document. A test builds a document that all devices share, adds local edits, then applies
 * the pulled item at the next sequence. A purge removes the document and saves unsynced text in a
 * copy; a change of title, status or favourite mark is taken over, with the local edits replayed
 * on top where they fit. Conflict copies are found through ids derived from the pulled item, and
 * each is checked for its text, its upload and its single notice to the user. The cases of one
 * test share a store, so sequences and leftovers carry over from one case to the next.
 */
#include "storage/sync/unsynced_work.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/patch/apply.h"
#include "storage/change_log/change_log_store.h"
#include "storage/documents/bootstrap_data.h"
#include "storage/repository/document_rows.h"
#include "storage/sync/sync_conflicts.h"
#include "storage/sync/sync_purge.h"
#include "storage/sync/sync_store.h"
#include "tests/storage/sync/sync_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::model::Document;
using core::model::document_status_text;
using core::model::DocumentStatus;
using core::patch::ChangeSet;

constexpr std::string_view kOtherDevice = "dev-other";
// 2025-03-01T08:28:20.007Z, 100 seconds before 08:30, with a fraction that must survive storing
// and comparing.
const core::Timestamp kElsewhereAt = core::Timestamp::from_unix(1740817700, 7'000'000);

// The value of a result that must hold one (throws, failing the test, when not).
template <class Result>
auto held_value(Result&& result) {
  // Records the store's own error text before value() throws, since the exception alone would say
  // little.
  if (!result) ADD_FAILURE() << orvo::testing::error_text(result.error());
  return std::forward<Result>(result).value();
}

// A document "Plan" of two paragraphs "p0" and "p1" that every device holds
// (synced, one synced edit of "p1" on top), and what this store then did to
// it that no other device has seen.
class UnsyncedWorkTest : public testing::SyncTest {
 protected:
  void TearDown() override {
    SyncTest::TearDown();
    EXPECT_EQ(value("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  }

  Document synced_document() {
    Document document = add_document("Plan");
    // The synced edit gives the document a history: "p1" is an earlier text of the second block,
    // which the undo case later brings back.
    document = held_value(store().change_log().apply_change(edit(document, 1, "p1 synced"))).document;
    // There is no WHERE clause, so all documents and change sets in the store become synced,
    // including leftovers of earlier cases. What a case does afterwards is then the only unsynced
    // work.
    EXPECT_TRUE(
        db().execute("UPDATE documents SET sync_status='synced'; UPDATE changesets SET "
                     "sync_status='synced'"));
    return document;
  }
  Document apply_here(const ChangeSet& change) {
    return held_value(store().change_log().apply_change(change)).document;
  }
  // Builds a change on the shared state, then gives it the sender and time of the other device. It
  // must be made from the synced document, not from the one edited here.
  ChangeSet elsewhere(const Document& synced, core::patch::PatchOperations operations) {
    ChangeSet change = change_of(synced, std::move(operations));
    change.device_id = std::string(kOtherDevice);
    change.created_at = kElsewhereAt;
    return change;
  }
  std::vector<std::string> texts_of(const Document& document) {
    std::vector<std::string> texts;
    for (const auto& block : document.blocks) texts.push_back(block.content);
    return texts;
  }
  // Joins the copy with its conflict row into title|status|reason|time told. A NULL resolved_at
  // reads as "untold", so that the whole string does not become NULL.
  std::string copy_row(std::string_view copy_id) {
    return value(
        fmt::format("SELECT d.title||'|'||d.sync_status||'|'||c.reason||'|'||ifnull(c.resolved_at,'untold') "
                    "FROM documents "
                    "d JOIN sync_conflicts c ON c.document_id=d.id WHERE d.id='{}'",
                    copy_id));
  }
  // The window's start-up data carries the copy until the window has told of it.
  void told_once(const std::string& copy_id, const KeptCopyNotice& notice) {
    // Compares the full list, so a notice left over from an earlier case fails here too.
    EXPECT_EQ(held_value(list_kept_copy_notices(db(), workspace_id())), std::vector<KeptCopyNotice>{notice});
    EXPECT_EQ(held_value(bootstrap_data(store())).kept_copies, std::vector<KeptCopyNotice>{notice});
    // Marking the copy as told sets resolved_at, which takes it off the list. Cases that follow
    // rely on this when they expect no open conflict.
    EXPECT_TRUE(store().sync().mark_kept_copies_told({copy_id}).has_value());
    EXPECT_EQ(held_value(list_kept_copy_notices(db(), workspace_id())), std::vector<KeptCopyNotice>{});
    EXPECT_EQ(copy_row(copy_id).ends_with("|untold"), false);
  }
  // Not a plain query: it stages local changes as a side effect, then looks for the document among
  // the items returned.
  bool staged_as_snapshot(std::string_view document_id) {
    const auto staged = held_value(store().sync().stage_local_changes(100));
    return std::ranges::any_of(staged, [&](const SyncOutboxItem& item) {
      return item.object_kind == "snapshot" && item.object_id == document_id;
    });
  }
};

// The new paragraph is anchored to the block at the index, named by id and content hash, and so
// lands at index + 1.
core::patch::InsertBlock inserted_after(const Document& document, std::size_t index, std::string_view text) {
  return core::patch::InsertBlock{document.blocks[index].id, document.blocks[index].content_hash,
                                  testing::paragraph(text)};
}

// A pulled purge keeps in a copy only the text written here and not synced:
// never the document's synced text, and nothing when this store had no
// unsynced work, whatever the document's status here.
TEST_F(UnsyncedWorkTest, APulledPurgeKeepsOnlyTextTheSyncedStateDidNotHold) {
  struct Case {
    std::string name;
    // This store's unsynced work on the synced document; answers it as stored.
    std::function<Document(const Document&)> work;
    std::vector<std::string> kept;  // the copy's texts; none: no copy
  };
  // What counts is the difference between the synced text and the final text here, not the number
  // of edits. Going from "p0" to "p0 mine" and back leaves no difference and no copy, and a
  // deletion adds no text that could be lost. An inserted block that was then edited appears once,
  // in its last form.
  const std::vector<Case> cases = {
      {"active here, nothing unsynced", [](const Document& d) { return d; }, {}},
      {"in the bin here, nothing unsynced",
       [this](const Document& d) {
         // Moves the document to the bin as an unsynced change, but one without text, so the purge
         // has nothing to save.
         return apply_here(
             change_of(d, {core::patch::SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Deleted}}));
       },
       {}},
      {"one block edited",
       [this](const Document& d) { return apply_here(edit(d, 0, "p0 mine")); },
       {"p0 mine"}},
      {"a block edited that a synced change edited before",
       [this](const Document& d) { return apply_here(edit(d, 1, "p1 mine")); },
       {"p1 mine"}},
      {"a block inserted, then edited",
       [this](const Document& d) {
         // Inserted after index 0, the new block sits at index 1, which is why the next edit
         // addresses 1.
         const Document with = apply_here(change_of(d, {inserted_after(d, 0, "new")}));
         return apply_here(edit(with, 1, "new and more"));
       },
       {"new and more"}},
      {"edited and edited back",
       [this](const Document& d) {
         const Document mine = apply_here(edit(d, 0, "p0 mine"));
         return apply_here(edit(mine, 0, "p0"));
       },
       {}},
      {"a block deleted",
       [this](const Document& d) {
         return apply_here(
             change_of(d, {core::patch::DeleteBlock{d.blocks[0].id, d.blocks[0].content_hash}}));
       },
       {}},
      {"the synced edit undone here",
       [this](const Document& d) {
         // The last change in the history is the synced edit from "p1" to "p1 synced". Undoing it
         // restores "p1", a text that the synced state did not hold, so it is kept.
         const auto latest = held_value(store().change_log().latest_undoable_change_id(d.id));
         return held_value(store().change_log().undo_change(d.id, *latest)).document;
       },
       {"p1"}},
  };
  // One store serves all cases and its cursor refuses gaps, so the sequence runs on across them.
  std::int64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document synced = synced_document();
    // Gives each case its own title, "Plan 0" with "purge-1" and so on. It is set by SQL so that
    // no change set arises from it.
    ASSERT_OK(
        db().execute(fmt::format("UPDATE documents SET title='Plan {}' WHERE id='{}'", seq, synced.id)));
    // Reloaded because the title in the returned document is out of date after the UPDATE.
    const Document here = c.work(VALUE_OR_FAIL(load_existing_document(db(), synced.id)));
    const std::string purge_id = "purge-" + std::to_string(++seq);
    ASSERT_OK(apply_pulled_purge(db(), workspace_id(), PurgeDocument{1, purge_id, synced.id, kElsewhereAt},
                                 seq, kOtherDevice, clock()));
    EXPECT_EQ(value(fmt::format("SELECT count(*) FROM documents WHERE id='{}'", synced.id)), "0");
    // The pull does not hand back the copy; its id is worked out from the purge id, as the store
    // does it.
    const std::string copy_id = deterministic_sync_id("conflict-document", purge_id, "document");
    const auto copy = VALUE_OR_FAIL(load_document(db(), copy_id));
    if (c.kept.empty()) {
      EXPECT_FALSE(copy.has_value());
      // Copies of earlier cases have been marked as told by now, so any open row would belong to
      // this case.
      EXPECT_EQ(value("SELECT count(*) FROM sync_conflicts WHERE resolved_at IS NULL"), "0");
      continue;
    }
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(texts_of(*copy), c.kept);
    // A document of this device's, reaching the others; told of once the window has.
    EXPECT_EQ(copy_row(copy_id),
              fmt::format("{}（同步冲突副本）|local|remote_purge_conflict|untold", here.title));
    // The copy exists on this device alone until it is uploaded, so staging has to pick it up as a
    // snapshot.
    EXPECT_TRUE(staged_as_snapshot(copy_id));
    told_once(copy_id, KeptCopyNotice{copy_id, synced.id, here.title, "purged"});
  }
}

// Another device's change of the document's state made from its last synced
// state, pulled over an edit stored here and not synced: the document ends as
// every device has it, the edit follows where it still applies (as a new
// change set the others take as they are), and only what no longer applies
// is kept in a copy.
TEST_F(UnsyncedWorkTest, APulledChangeOfStateTakesTheDocumentAndTheEditFollowsOrIsKept) {
  struct Case {
    std::string name;
    std::function<core::patch::PatchOperations(const Document&)> pulled;
    // Adds a local rename on top of the edit of "p0", which all cases make.
    bool rename_here;
    DocumentStatus status;
    std::string title;
    std::vector<std::string> document;  // its texts after the pull
    std::vector<std::string> kept;      // the copy's texts; none: no copy
  };
  using core::patch::RenameDocument;
  using core::patch::SetDocumentFavorite;
  using core::patch::SetDocumentStatus;
  // The expected texts show which edits follow. In the bin or the archive the edit of "p0" no
  // longer applies: the document shows "p0" again, and "p0 mine" moves to the copy. After a rename
  // or a favourite mark the edit still applies, so the document keeps "p0 mine" and no copy is
  // made.
  const std::vector<Case> cases = {
      {"moved to the bin",
       [](const Document&) {
         return core::patch::PatchOperations{
             SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Deleted}};
       },
       false,
       DocumentStatus::Deleted,
       "Plan",
       {"p0", "p1 synced"},
       {"p0 mine"}},
      {"archived",
       [](const Document&) {
         return core::patch::PatchOperations{
             SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived}};
       },
       false,
       DocumentStatus::Archived,
       "Plan",
       {"p0", "p1 synced"},
       {"p0 mine"}},
      {"renamed",
       [](const Document&) {
         return core::patch::PatchOperations{RenameDocument{"Plan", "Theirs"}};
       },
       false,
       DocumentStatus::Active,
       "Theirs",
       {"p0 mine", "p1 synced"},
       {}},
      {"renamed over a rename here",
       [](const Document&) {
         // Both renames start from "Plan". Once the pulled one is in, the local rename finds
         // "Theirs" where it expects "Plan" and cannot follow, so its title is kept as text in the
         // copy, asterisks included. The edit of "p0" is independent of the title and still
         // follows.
         return core::patch::PatchOperations{RenameDocument{"Plan", "Theirs"}};
       },
       true,
       DocumentStatus::Active,
       "Theirs",
       {"p0 mine", "p1 synced"},
       {"Mine *x*"}},
      {"made a favourite",
       [](const Document&) {
         return core::patch::PatchOperations{SetDocumentFavorite{false, true}};
       },
       false,
       DocumentStatus::Active,
       "Plan",
       {"p0 mine", "p1 synced"},
       {}},
  };
  std::int64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the outbox so that items of earlier cases are not returned with those of this one.
    ASSERT_OK(db().execute("DELETE FROM sync_outbox"));
    const Document synced = synced_document();
    Document here = apply_here(edit(synced, 0, "p0 mine"));
    // Built on the result of the edit, since a change must start from the document's current
    // revision.
    if (c.rename_here) here = apply_here(change_of(here, {RenameDocument{"Plan", "Mine *x*"}}));
    // Made from the synced state: the other device knows nothing of the edits above.
    const ChangeSet pulled = elsewhere(synced, c.pulled(synced));
    const auto outcome =
        VALUE_OR_FAIL(apply_pulled_change(db(), workspace_id(), pulled, ++seq, kOtherDevice, clock()));
    // Still reported as applied, and the document returned is the original one, not a copy.
    EXPECT_EQ(outcome.status, ApplyStatus::Applied);
    const Document now = VALUE_OR_FAIL(load_existing_document(db(), synced.id));
    EXPECT_EQ(outcome.document, now);
    EXPECT_EQ(now.status, c.status);
    EXPECT_EQ(now.title, c.title);
    EXPECT_EQ(texts_of(now), c.document);
    // Stored as synced, because the change came from the others and must not be sent back to them.
    EXPECT_EQ(value(fmt::format("SELECT sync_status FROM changesets WHERE change_id='{}'", pulled.id)),
              "synced");
    EXPECT_EQ(value(fmt::format("SELECT server_seq FROM sync_receipts WHERE change_id='{}'", pulled.id)),
              std::to_string(seq));
    // What the other devices do with what this store stages: the pulled change on the synced
    // state, then each staged change set, reaches this very document.
    Document theirs = VALUE_OR_FAIL(core::patch::apply_change_set(synced, pulled)).document;
    const auto staged = VALUE_OR_FAIL(store().sync().stage_local_changes(100));
    for (const SyncOutboxItem& item : staged) {
      // Snapshots are passed over here, since the copy travels as one and has no part in this
      // document's history.
      if (item.object_kind != "changeset") continue;
      const ChangeSet again = VALUE_OR_FAIL(decode_outbox_change(item));
      if (again.document_id != synced.id) continue;
      // Order matters: each staged change must fit the revision left by the one before, so a
      // change set that still had its old base would fail here.
      theirs = VALUE_OR_FAIL(core::patch::apply_change_set(theirs, again)).document;
    }
    EXPECT_EQ(theirs.title, now.title);
    EXPECT_EQ(theirs.status, now.status);
    EXPECT_EQ(texts_of(theirs), texts_of(now));
    const std::string copy_id = deterministic_sync_id("conflict-document", pulled.id, "document");
    const auto copy = VALUE_OR_FAIL(load_document(db(), copy_id));
    // Checked in both directions: a copy must exist when text is expected, and must be absent
    // otherwise.
    ASSERT_EQ(copy.has_value(), !c.kept.empty());
    if (copy) {
      EXPECT_EQ(texts_of(*copy), c.kept);
      // The copy's title comes from the document as it stands after the pull, so a renamed
      // document gives "Theirs" plus the suffix.
      EXPECT_EQ(copy_row(copy_id),
                fmt::format("{}（同步冲突副本）|local|remote_status_conflict|untold", c.title));
      EXPECT_TRUE(std::ranges::any_of(staged, [&](const SyncOutboxItem& item) {
        return item.object_kind == "snapshot" && item.object_id == copy_id;
      }));
      // The last field names the document's new state, which is what the notice can tell the user;
      // for a purge it is "purged".
      told_once(copy_id,
                KeptCopyNotice{copy_id, synced.id, c.title, std::string(document_status_text(c.status))});
    }
    // A second delivery changes nothing.
    const std::string rows = value("SELECT group_concat(change_id||sync_status) FROM changesets") +
                             value("SELECT count(*) FROM documents");
    // Delivered again with the same sequence; a new one would be a receipt collision.
    const auto replayed =
        VALUE_OR_FAIL(apply_pulled_change(db(), workspace_id(), pulled, seq, kOtherDevice, clock()));
    EXPECT_EQ(replayed.status, ApplyStatus::Replayed);
    EXPECT_EQ(value("SELECT group_concat(change_id||sync_status) FROM changesets") +
                  value("SELECT count(*) FROM documents"),
              rows);
  }
}

// What keeps the old copy: a pulled change of blocks, or one made from a
// state older than this store's last synced one.
TEST_F(UnsyncedWorkTest, OtherConflictsStillLeaveTheDocumentAndCopyTheChange) {
  struct Case {
    std::string name;
    std::function<ChangeSet(const Document&)> pulled;
  };
  const std::vector<Case> cases = {
      {"an edit of another block",
       [this](const Document& synced) {
         // The pulled edit concerns "p1" and the local one "p0", yet they are not merged: a pulled
         // change of blocks goes to a copy when there is unsynced work here.
         ChangeSet change = edit(synced, 1, "p1 theirs");
         change.device_id = std::string(kOtherDevice);
         return change;
       }},
      {"a status change from an older state",
       [this](const Document& synced) {
         ChangeSet change = elsewhere(
             synced, {core::patch::SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Deleted}});
         // The content is the same kind of status change that would otherwise be taken over; only
         // the base, one revision below the synced state, sends it to a copy.
         change.base_revision = synced.revision - 1;
         return change;
       }},
  };
  std::int64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Document synced = synced_document();
    const Document here = apply_here(edit(synced, 0, "p0 mine"));
    const ChangeSet pulled = c.pulled(synced);
    const auto outcome =
        VALUE_OR_FAIL(apply_pulled_change(db(), workspace_id(), pulled, ++seq, kOtherDevice, clock()));
    // In this path the outcome's document is the copy that received the pulled change.
    EXPECT_EQ(outcome.document.id, deterministic_sync_id("conflict-document", pulled.id, "document"));
    // Compared as a whole, so neither text, status nor revision of the local document may have
    // moved.
    EXPECT_EQ(VALUE_OR_FAIL(load_existing_document(db(), synced.id)), here);
    EXPECT_EQ(
        value(fmt::format("SELECT reason FROM sync_conflicts WHERE document_id='{}'", outcome.document.id)),
        "remote_revision_conflict");
  }
}

// Suffixes at the end are removed before one is added, even when several stand there with a space
// between them. Other text in brackets belongs to the title: "Plan（草稿副本）" keeps it and gets the
// suffix after it.
TEST(ConflictCopyTitle, ACopyOfACopyKeepsOneSuffix) {
  EXPECT_EQ(conflict_copy_title(" Plan "), "Plan（同步冲突副本）");
  EXPECT_EQ(conflict_copy_title("Plan（同步冲突副本）"), "Plan（同步冲突副本）");
  EXPECT_EQ(conflict_copy_title("Plan（同步冲突副本） （同步冲突副本）"), "Plan（同步冲突副本）");
  EXPECT_EQ(conflict_copy_title("Plan（草稿副本）"), "Plan（草稿副本）（同步冲突副本）");
}

}  // namespace
}  // namespace orvo::storage
