/*
 * Exercises permanent deletion from both directions: a batch purged on this device and a purge
 * record pulled from the service. A local purge deletes the documents, writes tombstones and
 * queues them for upload under consecutive device sequences; a pulled one writes the tombstone as
 * already synced and moves the pull cursor. Refused calls are checked by comparing a text picture
 * of the tables before and after.
 */
#include "storage/sync/sync_purge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/storage/sync/sync_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using testing::error_of;
using testing::SyncTest;

constexpr std::string_view kPurgeRemote = "dev-remote";
// The 5,000,000 nanoseconds are 5 ms, giving 08:16:40.005. That is earlier than the fixture's
// clock, so a test can tell the record's own time from the time of applying it.
const core::Timestamp kPurgedAt = core::Timestamp::from_unix(1740817000, 5'000'000);

class PurgeTest : public SyncTest {
 protected:
  void TearDown() override {
    SyncTest::TearDown();
    EXPECT_EQ(value("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  }
  // Adds a document and puts it in the deleted state that a local purge demands. The column holds
  // JSON text, hence the inner quotes. The returned object was read before the update and still
  // has the old status.
  core::model::Document trashed(std::string_view title) {
    auto document = add_document(title);
    EXPECT_TRUE(db().execute(
        fmt::format("UPDATE documents SET status_json='\"deleted\"' WHERE id='{}'", document.id)));
    return document;
  }
  StorageResult<std::vector<PurgeDocument>> purge(const std::vector<std::string>& ids) {
    return purge_documents(db(), ids, clock());
  }
  // Fixes workspace, remote device and clock, so that the tests vary just the record and its
  // server sequence.
  StorageResult<void> pull(const PurgeDocument& purge, std::int64_t seq) {
    return apply_pulled_purge(db(), workspace_id(), purge, seq, kPurgeRemote, clock());
  }
  // The server sequence is NULL until an upload or pull sets it. Without ifnull the whole row's
  // text would become NULL and group_concat would skip the row.
  std::string tombstones() {
    return value(
        "SELECT group_concat(document_id||':'||purge_id||':'||ifnull(server_seq,'-')||':'||sync_status, ',') "
        "FROM purged_documents");
  }
  // Condenses the tables a purge touches into one string, so a refused call can be shown to change
  // nothing. Documents, blocks, queue, receipts and share operations appear as counts; tombstones
  // and device state with their contents.
  std::string state() {
    return value(
        "SELECT (SELECT count(*) FROM documents)||'|'||(SELECT count(*) FROM blocks)||'|'||"
        "(SELECT ifnull(group_concat(document_id||purge_id||ifnull(server_seq,'-')||sync_status),'-') FROM "
        "purged_documents)||'|'||(SELECT count(*) FROM sync_outbox)||'|'||(SELECT count(*) FROM "
        "sync_receipts)||'|'||"
        "(SELECT ifnull(group_concat(next_device_sequence||'/'||last_pulled_server_seq),'-') FROM "
        "sync_device_state)||'|'||(SELECT count(*) FROM pending_share_revokes)");
  }
  // Records an active share for the document and, if pending is set, a revoke still waiting under
  // the id "op-1".
  void share(std::string_view document_id, bool pending) {
    ASSERT_TRUE(db().execute(fmt::format(
        "INSERT INTO document_shares(document_id,workspace_id,share_id,share_url,published_revision,"
        "published_at,status,updated_at) VALUES('{0}','{1}','share-{0}','https://s/{0}',1,"
        "'2025-01-01T00:00:00.000Z','active','2025-01-01T00:00:00.000Z')",
        document_id, workspace_id())));
    if (pending) {
      ASSERT_TRUE(db().execute(fmt::format(
          "INSERT INTO pending_share_revokes(document_id,workspace_id,created_at,updated_at,operation_kind,"
          "operation_id) "
          "VALUES('{0}','{1}','2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z','revoke','op-1')",
          document_id, workspace_id())));
    }
  }
};

TEST_F(PurgeTest, BatchTakesConsecutiveDeviceSequences) {
  const auto a = trashed("A");
  const auto b = trashed("B");
  const auto c = trashed("C");
  // Starts the counter at 7 instead of 1, so the test shows that the batch continues the stored
  // sequence: 7, 8 and 9, leaving 10.
  ASSERT_OK(db().execute(
      "INSERT INTO sync_device_state(singleton_id,next_device_sequence,updated_at) VALUES(1,7,'x')"));
  // Handed over as B, A, C: results and device sequences follow the caller's order, not the order
  // of creation.
  const auto purged = VALUE_OR_FAIL(purge({b.id, a.id, c.id}));
  ASSERT_EQ(purged.size(), 3U);
  EXPECT_EQ(purged[0].document_id, b.id);
  for (std::size_t i = 0; i < purged.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(value(fmt::format("SELECT object_kind||':'||device_sequence||':'||created_at FROM sync_outbox "
                                "WHERE object_id='{}'",
                                purged[i].purge_id)),
              fmt::format("tombstone:{}:2025-03-01T08:30:00.250Z", 7 + i));
    // Until the service confirms it, the tombstone stays local and has no server sequence.
    EXPECT_EQ(value(fmt::format("SELECT sync_status||':'||ifnull(server_seq,'-')||':'||purged_at FROM "
                                "purged_documents WHERE purge_id='{}'",
                                purged[i].purge_id)),
              "local:-:2025-03-01T08:30:00.250Z");
    EXPECT_TRUE(VALUE_OR_FAIL(is_document_purged(db(), purged[i].document_id)));
  }
  EXPECT_EQ(value("SELECT next_device_sequence FROM sync_device_state"), "10");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM blocks WHERE document_id IN ('{}','{}','{}')", a.id, b.id,
                              c.id)),
            "0");
  // Purging again is an error and not a silent success, because the document row no longer exists.
  EXPECT_EQ(error_of(purge({a.id})), fmt::format("document {} was not found", a.id));
}

TEST_F(PurgeTest, RefusedBatchesKeepEveryDocument) {
  const auto first = trashed("First");
  const auto active = add_document("Active");
  const auto shared = trashed("Shared");
  share(shared.id, false);
  const std::string before = state();
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::string error;
  };
  // In the cases with two ids, a purgeable document comes first and the offending id second, so an
  // unchanged state proves that the batch is all or nothing. Ids are not trimmed: in the last
  // message one blank comes from the sentence and the other from the id.
  const std::vector<Case> cases = {
      {"empty", {}, "invalid local content: purge document batch must not be empty"},
      {"blank", {first.id, " "}, "invalid local content: document ID cannot be empty"},
      {"duplicate",
       {first.id, first.id},
       "invalid local content: purge document batch contains duplicate ids"},
      {"active second",
       {first.id, active.id},
       fmt::format("invalid local content: document {} is not eligible for permanent deletion", active.id)},
      {"shared",
       {first.id, shared.id},
       fmt::format("invalid local content: document {} must be unshared before permanent deletion",
                   shared.id)},
      {"leading blank is another id",
       {first.id, " " + first.id},
       fmt::format("document  {} was not found", first.id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(purge(c.ids)), c.error);
    EXPECT_EQ(state(), before);
  }
  EXPECT_FALSE(VALUE_OR_FAIL(is_document_purged(db(), first.id)));
  // A tab counts as blank too, and the lookup reports an error for it instead of answering false.
  EXPECT_EQ(error_of(is_document_purged(db(), "\t")), "invalid local content: document ID cannot be empty");
}

TEST_F(PurgeTest, PulledPurgeWritesTombstoneReceiptAndCursorOnce) {
  const auto doc = trashed("Doomed");
  const PurgeDocument purge{1, "purge-1", doc.id, kPurgedAt};
  ASSERT_OK(pull(purge, 1));
  EXPECT_EQ(tombstones(), fmt::format("{}:purge-1:1:synced", doc.id));
  EXPECT_EQ(value("SELECT purged_at FROM purged_documents"), "2025-03-01T08:16:40.005Z");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM documents WHERE id='{}'", doc.id)), "0");
  const std::string after = state();
  // The service may deliver the same record again. With the same sequence it is accepted and
  // leaves the tables as they were.
  ASSERT_OK(pull(purge, 1));
  EXPECT_EQ(state(), after);
  // The receipt for purge-1 already holds sequence 1, so the same purge under 2 is a
  // contradiction, not a repeat.
  EXPECT_EQ(error_of(pull(purge, 2)), "invalid local content: sync receipt collision");
  // A document never seen here still leaves its tombstone.
  ASSERT_OK(pull(PurgeDocument{1, "purge-2", "never-here", kPurgedAt}, 2));
  EXPECT_TRUE(VALUE_OR_FAIL(is_document_purged(db(), "never-here")));
  const std::string before_gap = state();
  // The cursor stands at 2, so the next new record must be 3; taking 4 would skip one.
  EXPECT_EQ(error_of(pull(PurgeDocument{1, "purge-3", "gap", kPurgedAt}, 4)),
            "invalid local content: pulled sync sequence contains a gap");
  // Sequence 3 is the one expected here, which leaves the schema version as the reason for the
  // refusal.
  EXPECT_EQ(error_of(pull(PurgeDocument{2, "purge-3", "gap", kPurgedAt}, 3)),
            "invalid local content: unsupported purge schema");
  EXPECT_EQ(error_of(pull(PurgeDocument{1, "purge-3", "gap", kPurgedAt}, 0)),
            "invalid local content: invalid purge receipt");
  EXPECT_EQ(state(), before_gap);
}

TEST_F(PurgeTest, PulledPurgeOverALocalPurgeNotYetUploaded) {
  const auto doc = trashed("Doomed");
  // Leaves a local tombstone under its own purge id and an item waiting in the queue.
  const auto local = VALUE_OR_FAIL(purge({doc.id}));
  ASSERT_OK(pull(PurgeDocument{1, "remote-purge", doc.id, kPurgedAt}, 1));
  // The tombstone keeps the id of the local purge, not "remote-purge", and takes over the server
  // sequence 1 as well as the synced status.
  EXPECT_EQ(tombstones(), fmt::format("{}:{}:1:synced", doc.id, local[0].purge_id));
  // The service already knows of the deletion, so the waiting upload is dropped.
  EXPECT_EQ(value("SELECT count(*) FROM sync_outbox WHERE object_kind='tombstone'"), "0");
}

// The service may still publish a share of a document purged elsewhere: its
// pending operation stays (or is recorded) so that it is still withdrawn.
TEST_F(PurgeTest, PulledPurgeOfASharedDocumentKeepsItsShareOperation) {
  const auto pending = trashed("Pending");
  // One share has a revoke waiting and the other has none, to compare keeping an operation with
  // recording a new one.
  share(pending.id, true);
  const auto bare = trashed("Bare");
  share(bare.id, false);
  ASSERT_OK(pull(PurgeDocument{1, "p1", pending.id, kPurgedAt}, 1));
  ASSERT_OK(pull(PurgeDocument{1, "p2", bare.id, kPurgedAt}, 2));
  // The waiting revoke survives with its operation id, although its document is gone.
  EXPECT_EQ(value(fmt::format("SELECT operation_kind||':'||operation_id FROM pending_share_revokes WHERE "
                              "document_id='{}'",
                              pending.id)),
            "revoke:op-1");
  // With no operation waiting, the pull records one of kind "legacy" without an operation id, so
  // the share is not forgotten when its row goes.
  EXPECT_EQ(
      value(fmt::format("SELECT operation_kind||':'||ifnull(operation_id,'-') FROM pending_share_revokes "
                        "WHERE document_id='{}'",
                        bare.id)),
      "legacy:-");
  // Both share rows are removed with their documents; the operations checked above are what
  // remains of them.
  EXPECT_EQ(value("SELECT count(*) FROM document_shares"), "0");
}

}  // namespace
}  // namespace orvo::storage
