/*
 * Exercises the queue that carries local changes to the service. Staging turns local notebook
 * mutations, document snapshots and change sets into sync_outbox rows with rising device
 * sequences; the ready list picks what may be sent at the clock's time, and a receipt then removes
 * the row and marks its source synced. The tests drive this through the fixture's store and clock
 * and read the tables back with SQL. Several first mark documents synced, because the Inbox starts
 * out local and would otherwise be staged too. The last parts cover the decoders of queued items
 * and the workspace export.
 */
#include "storage/sync/sync_outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "storage/change_log/change_log_store.h"
#include "storage/notebooks/notebook_store.h"
#include "tests/storage/sync/sync_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using testing::error_of;
using testing::SyncTest;

class SyncOutboxTest : public SyncTest {
 protected:
  // Reads the bootstrap state and the clock again at each call, so a test may move the clock or
  // change the store between two calls.
  StorageResult<std::vector<SyncOutboxItem>> stage(std::size_t limit) {
    return stage_local_changes_for_sync(db(), store().bootstrap_state(), limit, clock());
  }
  // "kind:object:sequence" of every queued item, by sequence.
  std::string queue() {
    // The ordering sits in a subquery because group_concat joins rows as they arrive; without it
    // the text would depend on how the table is scanned.
    return value(
        "SELECT group_concat(object_kind || ':' || object_id || ':' || device_sequence, ',') FROM (SELECT * "
        "FROM "
        "sync_outbox ORDER BY device_sequence)");
  }
  // The number the next staged item will get, so it is one past the highest handed out: 4 after
  // three items on a new store.
  std::string next_sequence() { return value("SELECT next_device_sequence FROM sync_device_state"); }
  std::string inbox() { return store().bootstrap_state().inbox_document_id; }
  // An item written by hand, as the readiness rule sees the columns.
  void add_item(std::int64_t sequence, std::string_view status, std::optional<std::string> next_attempt_at,
                std::string_view payload = "{}") {
    // Parameter 1 serves as both outbox_id and object_id, so sequence 2 gives "item2" in both
    // columns. The 'x' timestamps are fillers that the tests do not read back.
    auto insert = db().prepare(
        "INSERT INTO "
        "sync_outbox(outbox_id,workspace_id,object_kind,object_id,device_sequence,payload_json,status,"
        "next_attempt_at,created_at,updated_at) VALUES(?1,?2,'changeset',?1,?3,?4,?5,?6,'x','x')");
    // A fatal assertion returns from the function it stands in, which is why this helper returns
    // void. A failure here ends add_item but not the calling test.
    ASSERT_TRUE(insert.has_value());
    ASSERT_OK(insert->bind_all("item" + std::to_string(sequence), workspace_id(), sequence, payload, status,
                               next_attempt_at));
    ASSERT_OK(insert->run());
  }
  // Gives the ready sequences joined by commas, such as "1,2". An error comes back as its message,
  // so a failed call cannot pass for an empty list when a test expects "".
  std::string ready(std::size_t limit = 100) {
    auto items = list_ready_outbox(db(), limit, clock());
    if (!items) return items.error().message();
    std::string text;
    for (const SyncOutboxItem& item : *items)
      text += (text.empty() ? "" : ",") + std::to_string(item.device_sequence);
    return text;
  }
};

// Checks both sides of each bound: 0 and 1001 are refused, 1 and 1000 accepted.
TEST_F(SyncOutboxTest, LimitOutsideOneToAThousandIsRefusedBeforeTheStoreIsTouched) {
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1001}}) {
    EXPECT_EQ(error_of(stage(limit)), "invalid local content: invalid outbox stage limit");
  }
  // Even a stage call that finds nothing creates the state row, so a count of 0 shows that the
  // limit was checked before that write.
  EXPECT_EQ(value("SELECT count(*) FROM sync_device_state"), "0");
  ASSERT_OK(stage(1000));
  ASSERT_OK(stage(1));
}

TEST_F(SyncOutboxTest, StagingWithNothingLocalCreatesTheStateRowAndStagesNothing) {
  ASSERT_OK(db().execute("UPDATE documents SET sync_status='synced'"));
  // With no state row the progress read answers with starting values instead of an error, the
  // first sequence being 1.
  EXPECT_EQ(VALUE_OR_FAIL(sync_device_progress(db())), (SyncDeviceProgress{1, 0, 0}));
  EXPECT_EQ(value("SELECT count(*) FROM sync_device_state"), "0");  // reading writes nothing
  EXPECT_TRUE(VALUE_OR_FAIL(stage(10)).empty());
  EXPECT_EQ(next_sequence(), "1");
  // The row is stamped with the time passed to the call, cut to milliseconds in the stored text.
  EXPECT_EQ(value("SELECT updated_at FROM sync_device_state"), "2025-03-01T08:30:00.250Z");
  EXPECT_FALSE(VALUE_OR_FAIL(has_local_sync_work(db(), clock())));
}

// Two renames, five documents (one the Inbox), a move and change sets, staged
// three at a time: the passes keep their order across calls.
TEST_F(SyncOutboxTest, PassesShareTheLimitAndKeepTheirOrderAcrossCalls) {
  const auto first = VALUE_OR_FAIL(store().notebooks().create_notebook(workspace_id(), "First"));
  const auto second = VALUE_OR_FAIL(store().notebooks().create_notebook(workspace_id(), "Second"));
  // Creating a notebook records a mutation of its own. Marking those two synced leaves just the
  // renames and the later move to be staged.
  ASSERT_OK(db().execute("UPDATE notebook_mutations SET sync_status='synced'"));
  ASSERT_OK(store().notebooks().rename_notebook(workspace_id(), first.id, "First renamed"));
  ASSERT_OK(store().notebooks().rename_notebook(workspace_id(), second.id, "Second renamed"));
  std::vector<core::model::Document> documents;
  for (const char* title : {"a", "b", "c", "d"}) documents.push_back(add_document(title));
  // Made before its document has been staged, so the snapshot will already contain this edit and
  // its change set needs no upload of its own.
  const auto edited =
      VALUE_OR_FAIL(store().change_log().apply_change(edit(documents[0], 0, "before staging")));
  ASSERT_OK(store().notebooks().move_documents_to_notebook(workspace_id(), {documents[1].id}, first.id));
  // The mutation ids are not at hand here, so they are read back in the order in which staging is
  // expected to take them. Two commas mean three ids: both renames, then the move.
  const auto mutation_ids = value(
      "SELECT group_concat(mutation_id, ',') FROM (SELECT mutation_id FROM notebook_mutations WHERE "
      "sync_status='local' ORDER BY created_at, mutation_id)");
  ASSERT_EQ(std::count(mutation_ids.begin(), mutation_ids.end(), ','), 2);
  const std::string rename1 = mutation_ids.substr(0, mutation_ids.find(','));
  const std::string move = mutation_ids.substr(mutation_ids.rfind(',') + 1);
  // The middle id is what remains after both outer ids and the two commas. For "a,bb,ccc" it
  // starts at 2 and has length 8 - 3 - 1 - 2 = 2, giving "bb".
  const std::string rename2 =
      mutation_ids.substr(rename1.size() + 1, mutation_ids.size() - move.size() - rename1.size() - 2);
  EXPECT_TRUE(VALUE_OR_FAIL(has_local_sync_work(db(), clock())));

  // One nanosecond short of .251, so the createdAt check below fails if the time is rounded to
  // milliseconds instead of cut.
  m_clock.set(core::Timestamp::from_unix(1740817800, 250'999'999));
  const auto staged = VALUE_OR_FAIL(stage(3));
  // The limit is shared, not granted to each pass: the two renames use two of the three places and
  // leave one for snapshots, which goes to the Inbox.
  EXPECT_EQ(queue(), "notebook:" + rename1 + ":1,notebook:" + rename2 + ":2,snapshot:" + inbox() + ":3");
  EXPECT_EQ(next_sequence(), "4");
  ASSERT_EQ(staged.size(), 3u);
  EXPECT_EQ(staged[2].object_kind, "snapshot");
  const auto payload = core::json::to_value(staged[2].payload_json);
  // The Inbox flag stands beside the snapshot in the payload, not inside it, while the device id
  // belongs to the snapshot.
  EXPECT_EQ(payload["isInbox"], true);
  EXPECT_EQ(payload["snapshot"]["deviceId"], device_id());
  EXPECT_EQ(payload["snapshot"]["createdAt"], "2025-03-01T08:30:00.250Z");

  // Returns the oldest ready items, which need not be the ones just staged.
  const auto again = VALUE_OR_FAIL(stage(3));
  // Nothing has been uploaded, so items 1 to 3 are still the oldest ready ones and fill the limit
  // of three. The call has nevertheless queued 4 to 6, as the next sequence of 7 shows.
  EXPECT_EQ(again.front().device_sequence, 1);
  EXPECT_EQ(next_sequence(), "7");
  // The snapshot of the edited document covered its change set.
  EXPECT_EQ(value("SELECT sync_status FROM changesets WHERE change_id='" + edited.change_set.id + "'"),
            "synced");

  // This edit comes after the snapshot of its document was queued, so that snapshot cannot cover
  // it and the change set must travel on its own.
  const auto later =
      VALUE_OR_FAIL(store().change_log().apply_change(edit(edited.document, 1, "after staging")));
  // The three places now go to three passes: the last snapshot, the move, then the change set. The
  // move waits behind the snapshots, although it was recorded before the first call and the
  // renames went ahead of them.
  ASSERT_OK(stage(3));
  // Which of the four titled documents comes last is looked up, since the test is about the order
  // of the passes and not about the order among these documents.
  const std::string last_document = value("SELECT object_id FROM sync_outbox WHERE device_sequence=7");
  EXPECT_EQ(
      queue().substr(queue().find("snapshot:" + last_document)),
      "snapshot:" + last_document + ":7,notebook:" + move + ":8,changeset:" + later.change_set.id + ":9");
  // The Inbox and the four titled documents make five. The edit made after staging did not lead to
  // a second snapshot of its document.
  EXPECT_EQ(value("SELECT count(*) FROM sync_outbox WHERE object_kind='snapshot'"), "5");
  EXPECT_EQ(value("SELECT count(*) FROM sync_outbox WHERE object_kind='changeset'"), "1");
  // A change set is queued with the payload it already had in its own table, character for
  // character.
  EXPECT_EQ(value("SELECT payload_json FROM sync_outbox WHERE object_kind='changeset'"),
            value("SELECT payload_json FROM changesets WHERE change_id='" + later.change_set.id + "'"));
  EXPECT_EQ(next_sequence(), "10");
  // Everything is queued: a further call stages nothing and moves no sequence.
  ASSERT_OK(stage(1000));
  EXPECT_EQ(next_sequence(), "10");
}

TEST_F(SyncOutboxTest, SnapshotCoversExactlyTheChangeSetsUpToItsRevision) {
  ASSERT_OK(db().execute("UPDATE documents SET sync_status='synced'"));
  auto document = add_document("seven");
  // Each round edits the document returned by the round before, so the edits build on one another
  // and the revision climbs from 0 to 7.
  for (int i = 0; i < 7; ++i)
    document =
        VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, std::to_string(i)))).document;
  ASSERT_EQ(document.revision, 7);
  // Another document's change set stays local: it is not covered.
  const auto other = add_document("other");
  // Marked synced so that no snapshot of it is due; its later change set can then leave the local
  // state only by being queued itself.
  ASSERT_OK(db().execute("UPDATE documents SET sync_status='synced' WHERE id='" + other.id + "'"));
  const auto other_change = VALUE_OR_FAIL(store().change_log().apply_change(edit(other, 0, "x")));

  ASSERT_OK(stage(1));  // the snapshot of "seven" only
  // Revision and status are run together, so "3synced" means that the change set which produced
  // revision 3 is marked synced.
  EXPECT_EQ(value("SELECT group_concat(applied_revision || sync_status, ',') FROM (SELECT * FROM changesets "
                  "WHERE document_id='" +
                  document.id + "' ORDER BY applied_revision)"),
            "1synced,2synced,3synced,4synced,5synced,6synced,7synced");
  EXPECT_EQ(value("SELECT sync_status FROM changesets WHERE change_id='" + other_change.change_set.id + "'"),
            "local");
  // Revision 8 lies beyond the snapshot taken at 7, so this change set is still local and gets
  // queued, behind the older one of the other document.
  const auto eighth = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "8")));
  ASSERT_OK(stage(10));
  EXPECT_EQ(value("SELECT group_concat(object_id, ',') FROM (SELECT object_id FROM sync_outbox WHERE "
                  "object_kind='changeset' ORDER BY device_sequence)"),
            other_change.change_set.id + "," + eighth.change_set.id);
}

TEST_F(SyncOutboxTest, WithLimitOneTheInboxIsStagedFirst) {
  add_document("created later but not the Inbox");
  // Backdates the other document by decades. Ordering by creation time alone would now put it
  // first, so the Inbox can lead only through a rule of its own.
  ASSERT_OK(
      db().execute("UPDATE documents SET created_at='2000-01-01T00:00:00.000000000Z' WHERE is_inbox=0"));
  ASSERT_OK(stage(1));
  EXPECT_EQ(queue(), "snapshot:" + inbox() + ":1");
}

// The four cases of the readiness rule, one store each, at 08:30:00.250.
TEST_F(SyncOutboxTest, ReadinessHonoursStatusRetryTimeAndEarlierFailures) {
  ASSERT_OK(db().execute("UPDATE documents SET sync_status='synced'"));
  // One millisecond before and after the clock's 08:30:00.250, so the cases test the exact edge at
  // which a retry falls due.
  const std::string past = "2025-03-01T08:30:00.249Z";
  const std::string future = "2025-03-01T08:30:00.251Z";
  // Status and retry time describe item 1. Item 2 is pending without a retry time in each case, so
  // whether it is listed shows if item 1 holds the queue back.
  struct Case {
    std::string name;
    std::string status1;
    std::optional<std::string> retry1;
    std::string expected;
  };
  // A failed item whose retry lies ahead blocks the items behind it, giving "". An uploading item,
  // or a pending one with a future retry, is merely passed over, giving "2". A failed item without
  // a retry time is due at once.
  const std::vector<Case> cases = {
      {"failed, retry in the future, holds back what follows", "failed", future, ""},
      {"failed, retry due", "failed", past, "1,2"},
      {"failed, retry exactly now", "failed", "2025-03-01T08:30:00.250Z", "1,2"},
      {"uploading", "uploading", std::nullopt, "2"},
      {"pending with a future retry", "pending", future, "2"},
      {"failed without a retry time", "failed", std::nullopt, "1,2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().execute("DELETE FROM sync_outbox"));
    add_item(1, c.status1, c.retry1);
    add_item(2, "pending", std::nullopt);
    EXPECT_EQ(ready(), c.expected);
    // The documents are synced, so the queue is the sole source of work here and the answer must
    // agree with the ready list.
    EXPECT_EQ(VALUE_OR_FAIL(has_local_sync_work(db(), clock())), !c.expected.empty());
  }
  // Uses the rows of the last case, where both items are ready. Unlike staging, listing accepts a
  // limit of 0 and returns an empty list, not an error.
  EXPECT_EQ(ready(0), "");
  EXPECT_EQ(ready(1), "1");
}

TEST_F(SyncOutboxTest, PayloadsAreParsedAndOneDamagedPayloadStopsTheList) {
  ASSERT_OK(db().execute("UPDATE documents SET sync_status='synced'"));
  // The payload is the JSON text null, not an SQL NULL: it parses to a null value and the item is
  // listed like others.
  add_item(1, "pending", std::nullopt, "null");
  const auto items = VALUE_OR_FAIL(list_ready_outbox(db(), 10, clock()));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].payload_json.is_null());
  // json_valid admits what the strict reader refuses: a lone surrogate.
  add_item(2, "pending", std::nullopt, "\"\\ud800\"");
  // Item 1 is still readable, yet the call returns an error and no partial list, so a caller must
  // not expect the good items ahead of a damaged one.
  const auto damaged = list_ready_outbox(db(), 10, clock());
  ASSERT_ERROR(damaged);
  EXPECT_EQ(damaged.error().code(), StorageErrc::Serialization);
  ASSERT_OK(db().execute("DELETE FROM sync_outbox"));
}

TEST_F(SyncOutboxTest, LocalWorkCountsUnstagedObjectsAndShareOperations) {
  EXPECT_TRUE(VALUE_OR_FAIL(has_local_sync_work(db(), clock())));  // the Inbox is local
  ASSERT_OK(db().execute("UPDATE documents SET sync_status='synced'"));
  EXPECT_FALSE(VALUE_OR_FAIL(has_local_sync_work(db(), clock())));
  // A queued item is not enough to count as work: this one has failed and its retry is far ahead,
  // so nothing can be sent now.
  add_item(1, "failed", "2099-01-01T00:00:00.000Z");
  EXPECT_FALSE(VALUE_OR_FAIL(has_local_sync_work(db(), clock())));
  ASSERT_OK(db().execute("DELETE FROM sync_outbox"));
  // A share publish or revoke counts while a read of the service is due: none
  // since it was written, or none since its upload could last land (the
  // clock reads 2025-03-01T08:30:00Z).
  struct Case {
    // The two time fields are spliced into the SQL as they are. Times therefore carry their own
    // quotes, and NULL stays a real NULL.
    std::string kind;
    std::string read_at;           // SQL text or NULL
    std::string landing_deadline;  // SQL text or NULL
    bool counts;
  };
  const std::string before = "'2025-03-01T08:29:00.000Z'";
  const std::string after = "'2025-03-01T08:31:00.000Z'";
  // The last two revolve around a deadline of 08:29:00 that has passed. A read at 08:28:00 came
  // too early to see the upload land, so another is due; one at 08:29:30 came after it and settles
  // the matter. With the deadline still ahead, a read already made suffices for now.
  const std::vector<Case> cases = {
      {"legacy", "NULL", "NULL", false},
      {"remote_unknown", "NULL", "NULL", false},
      {"publish_cleanup", "NULL", "NULL", true},
      {"revoke", "NULL", after, true},
      {"publish_cleanup", before, "NULL", false},
      {"publish_cleanup", before, after, false},
      {"revoke", "'2025-03-01T08:28:00.000Z'", before, true},
      {"publish_cleanup", "'2025-03-01T08:29:30.000Z'", before, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " read " + c.read_at + " landing " + c.landing_deadline);
    ASSERT_OK(db().execute(
        "DELETE FROM pending_share_revokes; INSERT INTO pending_share_revokes(document_id,workspace_id,"
        "created_at,updated_at,operation_kind,read_at,landing_deadline) VALUES('d','" +
        workspace_id() + "','t','t','" + c.kind + "'," + c.read_at + "," + c.landing_deadline + ")"));
    EXPECT_EQ(VALUE_OR_FAIL(has_local_sync_work(db(), clock())), c.counts);
  }
}

// The four receipts, each on its own store: what an absent item, a repeat
// and another sequence give.
TEST_F(SyncOutboxTest, ReceiptsRecordMarkAndDelete) {
  auto document = add_document("doc");
  // Leaves one local document, so the first stage call returns its snapshot alone.
  ASSERT_OK(db().execute("UPDATE documents SET sync_status='synced' WHERE id<>'" + document.id + "'"));
  auto items = VALUE_OR_FAIL(stage(10));
  ASSERT_EQ(items.size(), 1u);
  const SyncOutboxItem snapshot = items[0];
  // A snapshot item's object_id is the document's id, but its receipt has to name the snapshotId
  // held in the payload, so that id is taken from there.
  const std::string snapshot_id = core::json::to_value(snapshot.payload_json)["snapshot"]["snapshotId"];
  const auto change = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "x")));
  // The snapshot has not been acknowledged yet and is returned again in first place; the change
  // set follows it at index 1.
  items = VALUE_OR_FAIL(stage(10));
  ASSERT_EQ(items.size(), 2u);
  const SyncOutboxItem change_item = items[1];

  // Server sequences start at 1, so 0 is refused, and so is a device id made up of blanks. Neither
  // refusal uses up the item: the correct receipt below still finds it.
  EXPECT_EQ(
      error_of(mark_document_snapshot_uploaded(db(), snapshot.outbox_id, snapshot_id, 0, "dev", clock())),
      "invalid local content: invalid sync receipt");
  EXPECT_EQ(
      error_of(mark_document_snapshot_uploaded(db(), snapshot.outbox_id, snapshot_id, 1, "  ", clock())),
      "invalid local content: invalid sync receipt");
  EXPECT_EQ(error_of(mark_document_snapshot_uploaded(db(), snapshot.outbox_id, "other", 1, "dev", clock())),
            "invalid local content: snapshot outbox receipt mismatch");
  ASSERT_OK(mark_document_snapshot_uploaded(db(), snapshot.outbox_id, snapshot_id, 1, "dev", clock()));
  EXPECT_EQ(value("SELECT sync_status FROM documents WHERE id='" + document.id + "'"), "synced");
  // A snapshot receipt cannot be repeated: once the item is gone the call reports it as not found.
  // Change receipts differ, as shown below.
  EXPECT_EQ(
      error_of(mark_document_snapshot_uploaded(db(), snapshot.outbox_id, snapshot_id, 1, "dev", clock())),
      "sync_outbox " + snapshot.outbox_id + " was not found");

  EXPECT_EQ(error_of(mark_change_uploaded(db(), change_item.outbox_id, "other", 2, "dev", clock())),
            "invalid local content: outbox receipt mismatch");
  ASSERT_OK(mark_change_uploaded(db(), change_item.outbox_id, change.change_set.id, 2, "dev", clock()));
  // The item is gone; an identical repeat is accepted, another sequence is not.
  ASSERT_OK(mark_change_uploaded(db(), change_item.outbox_id, change.change_set.id, 2, "dev", clock()));
  EXPECT_EQ(
      error_of(mark_change_uploaded(db(), change_item.outbox_id, change.change_set.id, 3, "dev", clock())),
      "invalid local content: sync receipt collision");
  EXPECT_EQ(value("SELECT sync_status FROM changesets WHERE change_id='" + change.change_set.id + "'"),
            "synced");
  EXPECT_EQ(value("SELECT count(*) FROM sync_outbox"), "0");
  // The snapshot's receipt is stored under its snapshotId. The repeated change receipt added no
  // second row, and the one with sequence 3 left none.
  EXPECT_EQ(
      value("SELECT group_concat(change_id || ':' || server_seq, ',') FROM (SELECT * FROM sync_receipts "
            "ORDER BY server_seq)"),
      snapshot_id + ":1," + change.change_set.id + ":2");
}

TEST_F(SyncOutboxTest, NotebookReceiptRefusesAnAbsentItem) {
  ASSERT_OK(db().execute("UPDATE documents SET sync_status='synced'"));
  ASSERT_OK(store().notebooks().create_notebook(workspace_id(), "N"));
  const auto items = VALUE_OR_FAIL(stage(10));
  ASSERT_EQ(items.size(), 1u);
  const auto& item = items[0];
  // The id in the receipt must match the queued mutation. The refusal keeps the item, so the right
  // id succeeds next.
  EXPECT_EQ(error_of(mark_notebook_mutation_uploaded(db(), item.outbox_id, "other", 1, "dev", clock())),
            "invalid local content: notebook outbox receipt mismatch");
  ASSERT_OK(mark_notebook_mutation_uploaded(db(), item.outbox_id, item.object_id, 1, "dev", clock()));
  EXPECT_EQ(value("SELECT sync_status FROM notebook_mutations"), "synced");
  // A repeat gives the same mismatch error as a wrong id, so a caller cannot tell an absent item
  // from a mistaken one by the message.
  EXPECT_EQ(
      error_of(mark_notebook_mutation_uploaded(db(), item.outbox_id, item.object_id, 1, "dev", clock())),
      "invalid local content: notebook outbox receipt mismatch");
  // Decoding works on the item in memory and still succeeds after its row has been deleted.
  EXPECT_EQ(VALUE_OR_FAIL(decode_outbox_notebook_mutation(item)).mutation_id, item.object_id);
}

TEST_F(SyncOutboxTest, PurgeReceiptChecksThePayloadAndMarksTheTombstone) {
  auto document = add_document("gone");
  const PurgeDocument purge{1, "purge-1", document.id, core::Timestamp::from_unix(1740817800)};
  // Replaces the whole queue with one tombstone item, always "t1", and leaves the status to the
  // column's default. It can thus be called again once a receipt has removed the item.
  auto write = [&](const PurgeDocument& record) {
    ASSERT_OK(db().execute("DELETE FROM sync_outbox"));
    auto insert = db().prepare(
        "INSERT INTO sync_outbox(outbox_id,workspace_id,object_kind,object_id,device_sequence,payload_json,"
        "created_at,updated_at) VALUES('t1',?1,'tombstone',?2,1,?3,'x','x')");
    ASSERT_TRUE(insert.has_value());
    ASSERT_OK(insert->bind_all(workspace_id(), record.purge_id, purge_document_json(record)));
    ASSERT_OK(insert->run());
  };
  // The receipt updates this row, so it is put in by hand as a local purge; the document itself is
  // not deleted in this test.
  ASSERT_OK(
      db().execute("INSERT INTO purged_documents(document_id,workspace_id,purge_id,purged_at,sync_status) "
                   "VALUES('" +
                   document.id + "','" + workspace_id() + "','purge-1','2025-03-01T08:30:00.000Z','local')"));
  write(purge);
  EXPECT_EQ(error_of(mark_purge_uploaded(db(), "t1", "purge-1", 0, "dev", clock())),
            "invalid local content: invalid purge receipt");
  EXPECT_EQ(error_of(mark_purge_uploaded(db(), "t2", "purge-1", 1, "dev", clock())),
            "sync_outbox t2 was not found");
  // The receipt stores the server's sequence with the tombstone: status and number run together
  // read "synced4".
  ASSERT_OK(mark_purge_uploaded(db(), "t1", "purge-1", 4, "dev", clock()));
  EXPECT_EQ(value("SELECT sync_status || server_seq FROM purged_documents"), "synced4");
  EXPECT_EQ(value("SELECT count(*) FROM sync_outbox"), "0");
  PurgeDocument newer = purge;
  // Ids and sequence are those that were accepted a moment ago, so the refusal can come only from
  // the schema version in the queued payload.
  newer.schema_version = 2;
  write(newer);
  EXPECT_EQ(error_of(mark_purge_uploaded(db(), "t1", "purge-1", 4, "dev", clock())),
            "invalid local content: unsupported purge schema");
  ASSERT_OK(db().execute("DELETE FROM sync_outbox"));
}

// Decoders need no database, so this is a plain test on items built in memory.
TEST(SyncOutboxDecoders, KindPayloadAndIdentity) {
  const PurgeDocument purge{1, "p1", "d1", core::Timestamp::from_unix(1740817800)};
  SyncOutboxItem item{"o1", "w1", "tombstone", "p1", 1, *core::json::parse(purge_document_json(purge)), 0};
  EXPECT_EQ(VALUE_OR_FAIL(decode_outbox_purge(item)), purge);
  struct Case {
    std::string kind;
    std::string object_id;
    std::string expected;
  };
  // The first case has the right kind, but its object_id p2 differs from the payload's purgeId p1.
  // The second shows that kinds are compared with case.
  const std::vector<Case> cases = {
      {"tombstone", "p2", "invalid local content: purge outbox identity mismatch"},
      {"Tombstone", "p1", "invalid local content: outbox item is not a purge"},
  };
  for (const Case& c : cases) {
    SyncOutboxItem other = item;
    other.object_kind = c.kind;
    other.object_id = c.object_id;
    EXPECT_EQ(error_of(decode_outbox_purge(other)), c.expected);
  }
  EXPECT_EQ(error_of(decode_outbox_change(item)), "invalid local content: outbox item is not a ChangeSet");
  EXPECT_EQ(error_of(decode_outbox_document_snapshot(item)),
            "invalid local content: outbox item is not a document snapshot");
  EXPECT_EQ(error_of(decode_outbox_notebook_mutation(item)),
            "invalid local content: outbox item is not a notebook mutation");
  // The parsed payload keeps a repeated member, so the decoder refuses it as
  // the stored text would be refused.
  SyncOutboxItem repeated = item;
  repeated.payload_json = *core::json::parse(
      R"({"schemaVersion":1,"purgeId":"p1","purgeId":"p1","documentId":"d1","purgedAt":"2025-03-01T08:30:00Z"})");
  const auto duplicate = decode_outbox_purge(repeated);
  ASSERT_ERROR(duplicate);
  EXPECT_EQ(duplicate.error().code(), StorageErrc::Serialization);
  // Now the kind fits but the payload is still a purge, so the decoder gets past the kind check
  // and fails while reading, with a serialization error.
  item.object_kind = "changeset";
  const auto unreadable = decode_outbox_change(item);
  ASSERT_ERROR(unreadable);
  EXPECT_EQ(unreadable.error().code(), StorageErrc::Serialization);
}

TEST_F(SyncOutboxTest, WorkspaceExportIsCompactWithItsKeysInOrder) {
  const auto notebook = VALUE_OR_FAIL(store().notebooks().create_notebook(workspace_id(), "N"));
  // A deleted notebook stays in the export and carries its deletion time, so the snapshot still
  // tells of the deletion.
  ASSERT_OK(store().notebooks().delete_notebook(workspace_id(), notebook.id));
  add_document("doc");
  const auto snapshot = VALUE_OR_FAIL(export_workspace_sync_snapshot(db(), store().bootstrap_state()));
  EXPECT_EQ(snapshot.schema_version, 2u);
  ASSERT_EQ(snapshot.notebooks.size(), 1u);
  EXPECT_TRUE(snapshot.notebooks[0].deleted_at.has_value());
  // The Inbox counts as a document next to "doc".
  EXPECT_EQ(snapshot.documents.size(), 2u);
  const std::string text = workspace_sync_snapshot_json(snapshot);
  // The ordered variant keeps members as they stand in the text. The default nlohmann::json sorts
  // its keys and would hide a wrong order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, member] : parsed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "sourceWorkspaceId", "inboxDocumentId",
                                            "notebooks", "documents"}));
  EXPECT_EQ(parsed.dump(), text);  // compact, nothing reordered
  EXPECT_EQ(parsed["inboxDocumentId"], inbox());
}

}  // namespace
}  // namespace orvo::storage
