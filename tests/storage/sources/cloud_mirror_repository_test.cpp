/*
 * Checks the queue that mirrors source files to a Cloud service, from queueing an upload through
 * claiming, failing, completing and removal, against an in-memory store with a hand-driven clock.
 * The two tables behind it move together: a mirror row holds the state of a source, and outbox
 * rows hold the upload or trash work for it. Tests drive the public store calls, then read the
 * outbox with raw SQL to see status, attempts and retry times. Where a state would take many calls
 * to reach, rows are forced into place directly. Time moves when a test advances the clock, so
 * retry delays, leases and ordering can be checked to the millisecond.
 */
#include "storage/sources/cloud_mirror_repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/id/new_id.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sources/cloud_mirror_store.h"
#include "storage/sources/source_store.h"
#include "tests/storage/sources/source_fixture.h"

namespace orvo::storage {
namespace {

using core::source::SourceFile;
using core::source::SourceLifecycle;
using testing::first_value;
using testing::pending_source;
using testing::TestClock;
using State = CloudMirrorState;

// A success comes back as the text "<ok>", so a call that should have been refused fails as a
// plain string mismatch instead of reading an error that is not there.
template <class T>
std::string mirror_error_of(const StorageResult<T>& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// The fields stand in the order of the SELECT in item(), which fills them by position; a field
// added or moved here needs the same change there.
struct OutboxItem {
  std::string outbox_id;
  std::string status;
  std::int64_t attempt_count = 0;
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> last_error_code;
  std::optional<std::string> cloud_document_id;
  std::string created_at;
  std::string updated_at;
};

class CloudMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store gets its time from the test clock, so the timestamps, retry times and leases
    // asserted below follow clock.advance().
    store = std::make_unique<ProfileStore>(MUST(ProfileStore::in_memory({}, clock.clock())));
  }

  CloudMirrorStore mirrors() { return store->cloud_mirrors(); }

  // Made as workspace knowledge because queueing a mirror is refused for a source of the default
  // kind, as QueueRefusals shows.
  SourceFile library_source(std::string name = "lib.pdf") {
    return MUST(store->sources().create_source_file(
        pending_source(*store, std::move(name), SourceLifecycle::WorkspaceKnowledge, *clock.now)));
  }

  // Reads the first matching row and gives nullopt when there is none. Tests that dereference the
  // result directly rely on an earlier call having queued that operation.
  std::optional<OutboxItem> item(std::string_view source_file_id, std::string_view operation) {
    auto row = MUST(store_database(*store).prepare(
        "SELECT outbox_id, status, attempt_count, next_attempt_at, last_error_code, cloud_document_id, "
        "created_at, "
        "updated_at FROM cloud_mirror_outbox WHERE source_file_id = ?1 AND operation = ?2"));
    MUST(row.bind_all(source_file_id, operation));
    if (!MUST(row.step())) return std::nullopt;
    return OutboxItem{MUST(row.column_text(0)),          MUST(row.column_text(1)),
                      MUST(row.column_int64(2)),         MUST(row.column_optional_text(3)),
                      MUST(row.column_optional_text(4)), MUST(row.column_optional_text(5)),
                      MUST(row.column_text(6)),          MUST(row.column_text(7))};
  }

  // For tests where the mirror must exist already; a missing one counts as a broken test setup,
  // not as a result to assert on.
  SourceCloudMirror mirror_of(std::string_view source_file_id) {
    auto mirror = MUST(mirrors().get_source_cloud_mirror(source_file_id));
    if (!mirror) broken_invariant("no mirror");
    return *std::move(mirror);
  }

  // Puts a mirror where a test needs it, as earlier reports would have.
  void force_mirror(std::string_view source_file_id, State state,
                    std::optional<std::string> cloud_document_id) {
    // Writes the state and document id and nothing else. The row's updated_at and the outbox stay
    // as they were, so a test must bring the outbox into step itself with force_item.
    auto update = MUST(store_database(*store).prepare(
        "UPDATE source_cloud_mirrors SET state = ?2, cloud_document_id = ?3 WHERE source_file_id = ?1"));
    MUST(update.bind_all(source_file_id, cloud_mirror_state_text(state), cloud_document_id));
    MUST(update.run());
  }
  // Sets the status text directly, past the transitions that claiming, failing and completing go
  // through; the attempt count and next attempt time keep their old values.
  void force_item(std::string_view source_file_id, std::string_view operation, std::string_view status) {
    auto update = MUST(store_database(*store).prepare(
        "UPDATE cloud_mirror_outbox SET status = ?3 WHERE source_file_id = ?1 AND operation = ?2"));
    MUST(update.bind_all(source_file_id, operation, status));
    MUST(update.run());
  }

  // Joins both tables into one string so that a before and after comparison shows whether a
  // refused call wrote something. Including updated_at also exposes a rewrite with equal values,
  // provided the clock has moved. An empty table gives "[]" rather than NULL, which keeps the
  // concatenation from turning NULL. The rows have no set order, so the string suits comparing
  // untouched tables, not reading positions.
  std::string table_state() {
    return first_value(
        store_database(*store),
        "SELECT (SELECT json_group_array(json_array(source_file_id, state, cloud_document_id, "
        "last_error_code, updated_at)) FROM source_cloud_mirrors) || (SELECT "
        "json_group_array(json_array(outbox_id, operation, status, attempt_count, next_attempt_at, "
        "last_error_code, updated_at)) FROM cloud_mirror_outbox)");
  }

  // Declared before the store because the store is built on this clock; members are destroyed in
  // reverse order, so the clock outlives it.
  TestClock clock;
  std::unique_ptr<ProfileStore> store;
};

TEST(CloudIdentifiers, OneRowPerRule) {
  // The length limit sits between 200 and 201 characters. Letters, digits, underscore, colon, dot
  // and hyphen pass, while an empty text, a slash, a space, a tab and non-ASCII text fail.
  const std::pair<std::string, bool> cases[] = {
      {"org_1:a.b-c", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"", false},
      {"org/1", false},
      {"org 1", false},
      {"组织", false},
      {"A-Z.0:9_z", true},
      {"tab\there", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_cloud_identifier(text), valid) << text;
  // Decoding is case-sensitive: the stored form is lower case, as in "remote_deleted" below.
  EXPECT_EQ(mirror_error_of(decode_state("Mirrored")),
            "invalid local content: invalid Cloud mirror state: Mirrored");
  EXPECT_EQ(mirror_error_of(decode_operation("delete")),
            "invalid local content: invalid Cloud mirror operation: delete");
  EXPECT_EQ(MUST(decode_state("remote_deleted")), State::RemoteDeleted);
}

// Covers the refusals before a mirror exists, then those that depend on the mirror already there.
// Comparing table_state() around them shows that a refused call leaves both tables alone.
TEST_F(CloudMirrorTest, QueueRefusals) {
  const SourceFile library = library_source();
  // Without an explicit lifecycle the source is not workspace knowledge, which is what the refusal
  // further down needs.
  const SourceFile temporary = MUST(store->sources().create_source_file(pending_source(*store, "tmp")));
  const std::string before = table_state();
  const std::pair<std::string, std::string> refused[] = {
      {std::string(201, 'o'), "invalid local content: invalid Cloud organization id"},
      {"", "invalid local content: invalid Cloud organization id"},
      {"org/1", "invalid local content: invalid Cloud organization id"},
      {"org 1", "invalid local content: invalid Cloud organization id"},
  };
  for (const auto& [tenant, message] : refused)
    EXPECT_EQ(mirror_error_of(mirrors().queue_source_cloud_mirror(library.id, tenant)), message);
  // The organization id is valid here, so the refusal comes from the source lookup and has the
  // not-found wording instead of "invalid local content".
  EXPECT_EQ(mirror_error_of(mirrors().queue_source_cloud_mirror("nope", "org")),
            "source file nope was not found");
  EXPECT_EQ(mirror_error_of(mirrors().queue_source_cloud_mirror(temporary.id, "org")),
            "invalid local content: only active workspace knowledge can be mirrored");
  EXPECT_EQ(table_state(), before);

  const SourceCloudMirror queued = MUST(mirrors().queue_source_cloud_mirror(library.id, "org_1:a.b-c"));
  EXPECT_EQ(queued.state, State::PendingUpload);
  EXPECT_EQ(queued.tenant_id, "org_1:a.b-c");
  EXPECT_EQ(queued.content_hash, library.content_hash);
  EXPECT_EQ(queued.workspace_id, store->bootstrap_state().workspace_id);
  const OutboxItem upload = *item(library.id, "upload");
  EXPECT_EQ(upload.status, "pending");
  EXPECT_EQ(upload.attempt_count, 0);
  EXPECT_EQ(upload.outbox_id.substr(0, 5), "cmob_");
  EXPECT_TRUE(core::is_uuid_text(upload.outbox_id.substr(5)));
  // In UUID text the version digit is at index 14, after eight digits, a hyphen, four digits and a
  // hyphen. The prefix "cmob_" adds 5, so index 19 of the whole id is read.
  EXPECT_EQ(upload.outbox_id[5 + 14], '7');  // the UUID's version digit
  // "org_2" is a well-formed id; it is refused because the mirror is already bound to another
  // organization.
  EXPECT_EQ(mirror_error_of(mirrors().queue_source_cloud_mirror(library.id, "org_2")),
            "invalid local content: a source can have only one Cloud mirror target");

  // Once a source is on its way out, or the remote side has protected or deleted it, queueing
  // again must fail even for the same organization. The document id is cleared to show that the
  // state alone decides this.
  for (const State state : {State::PendingTrash, State::Trashing, State::TrashFailed, State::Protected,
                            State::RemoteDeleted, State::Trashed, State::Detached}) {
    SCOPED_TRACE(std::string(cloud_mirror_state_text(state)));
    force_mirror(library.id, state, std::nullopt);
    const std::string kept = table_state();
    EXPECT_EQ(mirror_error_of(mirrors().queue_source_cloud_mirror(library.id, "org_1:a.b-c")),
              "invalid local content: a detached or deleted Cloud mirror is never recreated automatically");
    EXPECT_EQ(table_state(), kept);
  }
  force_mirror(library.id, State::Mirrored, "doc-1");
  const std::string mirrored = table_state();
  // Without this step a needless rewrite would store the same updated_at and go unnoticed in the
  // comparison below.
  clock.advance(10);
  // Queueing an already mirrored source with unchanged content succeeds but writes nothing, so
  // callers may repeat it freely.
  EXPECT_EQ(MUST(mirrors().queue_source_cloud_mirror(library.id, "org_1:a.b-c")).state, State::Mirrored);
  EXPECT_EQ(table_state(), mirrored);
}

// Queueing a source again reuses its outbox row: id, creation time and attempt count survive,
// while the status returns to pending.
TEST_F(CloudMirrorTest, RequeueKeepsTheItemsPlaceAndAttempts) {
  const SourceFile first = library_source("first");
  clock.advance(1);
  const SourceFile second = library_source("second");
  ASSERT_OK(mirrors().queue_source_cloud_mirror(first.id, "org"));
  // Gives the two outbox items different creation times, which decide the claiming order.
  clock.advance(1);
  ASSERT_OK(mirrors().queue_source_cloud_mirror(second.id, "org"));
  const OutboxItem queued = *item(first.id, "upload");
  clock.advance(1);
  const auto work = MUST(mirrors().claim_next_cloud_mirror_work());
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->outbox_id, queued.outbox_id);
  EXPECT_EQ(work->mirror.state, State::Uploading);
  ASSERT_TRUE(work->source_file.has_value());
  EXPECT_EQ(*work->source_file, first);
  clock.advance(1);
  // The item is under a claim at this point. Queueing again takes the mirror from Uploading back
  // to PendingUpload and makes the item claimable at once, without waiting for the lease to run
  // out.
  const SourceCloudMirror again = MUST(mirrors().queue_source_cloud_mirror(first.id, "org"));
  EXPECT_EQ(again.state, State::PendingUpload);
  const OutboxItem requeued = *item(first.id, "upload");
  EXPECT_EQ(requeued.outbox_id, queued.outbox_id);
  EXPECT_EQ(requeued.created_at, queued.created_at);
  EXPECT_EQ(requeued.attempt_count, 1);
  EXPECT_EQ(requeued.status, "pending");
  // It is still ahead of the item queued after it.
  EXPECT_EQ(MUST(mirrors().claim_next_cloud_mirror_work())->outbox_id, queued.outbox_id);
  // Claiming is what raises the count: 0 when queued, 1 after the first claim, still 1 after the
  // requeue, 2 now.
  EXPECT_EQ(item(first.id, "upload")->attempt_count, 2);
}

TEST_F(CloudMirrorTest, RetryAndLeaseFollowTheClock) {
  const SourceFile source = library_source();
  ASSERT_OK(mirrors().queue_source_cloud_mirror(source.id, "org"));
  const CloudMirrorWork work = *MUST(mirrors().claim_next_cloud_mirror_work());
  // The single item is leased by the claim above, so a second worker finds nothing to do.
  EXPECT_EQ(MUST(mirrors().claim_next_cloud_mirror_work()), std::nullopt);
  // With no final state given, the failure is retryable: the mirror becomes UploadFailed and the
  // item waits 300 seconds.
  const SourceCloudMirror failed = MUST(mirrors().fail_cloud_mirror_work(work, "NETWORK", "网络不可用"));
  EXPECT_EQ(failed.state, State::UploadFailed);
  EXPECT_EQ(failed.last_error_code, "NETWORK");
  EXPECT_EQ(failed.last_error_message, "网络不可用");
  EXPECT_EQ(item(source.id, "upload")->status, "failed");
  // The answer stays true while the upload is failed or being retried, and turns false once it has
  // completed.
  EXPECT_EQ(MUST(mirrors().source_cloud_mirror_needs_upload_reconciliation(source.id)), true);

  // The second argument is nanoseconds, so this stops at 299.999 s, one millisecond short of the
  // retry time. The next step adds that millisecond and shows that the limit itself counts as due.
  clock.advance(299, 999'000'000);
  EXPECT_EQ(MUST(mirrors().claim_next_cloud_mirror_work()), std::nullopt);
  clock.advance(0, 1'000'000);  // 300 s after the failure
  const auto retried = MUST(mirrors().claim_next_cloud_mirror_work());
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(item(source.id, "upload")->attempt_count, 2);
  // Claiming clears the error of the previous attempt on the item.
  EXPECT_EQ(item(source.id, "upload")->last_error_code, std::nullopt);
  EXPECT_EQ(MUST(mirrors().source_cloud_mirror_needs_upload_reconciliation(source.id)), true);

  // The claim's lease: not again at 299 s, again at 300 s.
  clock.advance(299);
  EXPECT_EQ(MUST(mirrors().claim_next_cloud_mirror_work()), std::nullopt);
  // An item whose worker never reports back is handed out again under the same outbox id once its
  // lease ends, and that claim counts as another attempt.
  clock.advance(1);
  EXPECT_EQ(MUST(mirrors().claim_next_cloud_mirror_work())->outbox_id, retried->outbox_id);
  EXPECT_EQ(item(source.id, "upload")->attempt_count, 3);

  // Completing stores the document id and version on the mirror, clears its error and ends the
  // item, so even a long wait afterwards brings no further claim.
  const SourceCloudMirror done =
      MUST(mirrors().complete_cloud_mirror_upload(retried->outbox_id, source.id, "doc-9", 4));
  EXPECT_EQ(done.state, State::Mirrored);
  EXPECT_EQ(done.cloud_document_id, "doc-9");
  EXPECT_EQ(done.cloud_content_version, 4);
  EXPECT_EQ(done.last_error_code, std::nullopt);
  EXPECT_EQ(item(source.id, "upload")->status, "completed");
  EXPECT_EQ(MUST(mirrors().source_cloud_mirror_needs_upload_reconciliation(source.id)), false);
  clock.advance(10'000);
  EXPECT_EQ(MUST(mirrors().claim_next_cloud_mirror_work()), std::nullopt);
}

// The order follows the creation time, not the last update. With the start as 0 s, the older item
// is created at 0 s and updated at 2 s, the newer one created at 1 s; ordering by update would
// hand out the newer first.
TEST_F(CloudMirrorTest, OldestCreatedIsClaimedFirst) {
  const SourceFile older = library_source("older");
  const SourceFile newer = library_source("newer");
  ASSERT_OK(mirrors().queue_source_cloud_mirror(older.id, "org"));
  clock.advance(1);
  ASSERT_OK(mirrors().queue_source_cloud_mirror(newer.id, "org"));
  clock.advance(1);
  // A later update of the older item does not move it back.
  ASSERT_OK(mirrors().queue_source_cloud_mirror(older.id, "org"));
  EXPECT_EQ(MUST(mirrors().claim_next_cloud_mirror_work())->mirror.source_file_id, older.id);
  EXPECT_EQ(MUST(mirrors().claim_next_cloud_mirror_work())->mirror.source_file_id, newer.id);
}

// Walks removal through combinations of mirror state, known document and upload status. Without a
// document there is nothing to trash, so the mirror ends Detached. With one, Uploading, Mirrored
// and TrashFailed lead to PendingTrash plus a trash item, while Protected, RemoteDeleted, Trashed
// and Detached stay as they are.
TEST_F(CloudMirrorTest, RemovalRules) {
  struct Case {
    std::string name;
    State state;
    std::optional<std::string> cloud_document_id;
    std::string upload_status_before;
    State expected_state;
    std::string expected_upload_status;
    bool trash_queued;
  };
  // Without a document the upload item's fate depends on its status: pending becomes cancelled,
  // failed goes back to pending, and processing is left alone so that the running upload can still
  // report its document. Once a document is known, a processing upload is cancelled.
  const Case cases[] = {
      {"uploading, no document", State::Uploading, std::nullopt, "processing", State::Detached, "processing",
       false},
      {"detached, no document", State::Detached, std::nullopt, "processing", State::Detached, "processing",
       false},
      {"upload failed, no document", State::UploadFailed, std::nullopt, "failed", State::Detached, "pending",
       false},
      {"pending upload, no document", State::PendingUpload, std::nullopt, "pending", State::Detached,
       "cancelled", false},
      {"trashed, no document", State::Trashed, std::nullopt, "completed", State::Detached, "completed",
       false},
      {"mirrored", State::Mirrored, "doc-1", "completed", State::PendingTrash, "completed", true},
      {"uploading with a document", State::Uploading, "doc-1", "processing", State::PendingTrash, "cancelled",
       true},
      {"trash failed", State::TrashFailed, "doc-1", "completed", State::PendingTrash, "completed", true},
      {"protected", State::Protected, "doc-1", "completed", State::Protected, "completed", false},
      {"remote deleted", State::RemoteDeleted, "doc-1", "completed", State::RemoteDeleted, "completed",
       false},
      {"trashed", State::Trashed, "doc-1", "completed", State::Trashed, "completed", false},
      {"detached with a document", State::Detached, "doc-1", "completed", State::Detached, "completed",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceFile source = library_source("s" + std::to_string(n++));
    // Queueing creates the mirror and upload rows first, because the force helpers update existing
    // rows and insert none.
    ASSERT_OK(mirrors().queue_source_cloud_mirror(source.id, "org"));
    force_mirror(source.id, c.state, c.cloud_document_id);
    force_item(source.id, "upload", c.upload_status_before);
    // Moves time past the queueing, so the updated_at check below can tell a fresh write from the
    // old value.
    clock.advance(1);
    // The timestamp is checked just for cases where something should change. "detached, no
    // document", for example, keeps its state and status and queues nothing, so it is left out.
    const bool changes =
        c.expected_state != c.state || c.trash_queued || c.expected_upload_status != c.upload_status_before;
    // Removal runs inside a transaction opened by the caller and takes the time as an argument, so
    // it can be committed together with the caller's other writes.
    ASSERT_OK(store_write_transaction(*store, [&](Database& db) {
      return queue_cloud_mirror_removal_in_transaction(db, source.id, *clock.now);
    }));
    const SourceCloudMirror after = mirror_of(source.id);
    EXPECT_EQ(after.state, c.expected_state);
    EXPECT_EQ(item(source.id, "upload")->status, c.expected_upload_status);
    const auto trash = item(source.id, "trash");
    EXPECT_EQ(trash.has_value(), c.trash_queued);
    if (trash) {
      EXPECT_EQ(trash->status, "pending");
      // The trash item carries its own copy of the document id taken from the mirror.
      EXPECT_EQ(trash->cloud_document_id, c.cloud_document_id);
    }
    if (changes) {
      EXPECT_EQ(after.updated_at, format_timestamp_millis(*clock.now));
    }
  }
  // Without a mirror nothing happens.
  const SourceFile plain = library_source("plain");
  // The tables still hold the rows of the cases above, so this also shows that removing an
  // unmirrored source leaves other sources' rows alone.
  const std::string before = table_state();
  ASSERT_OK(store_write_transaction(*store, [&](Database& db) {
    return queue_cloud_mirror_removal_in_transaction(db, plain.id, *clock.now);
  }));
  EXPECT_EQ(table_state(), before);
}

// The source is removed after its upload was claimed but before the document id is known. The late
// completion must still be accepted, because it is what tells the store which document to trash.
TEST_F(CloudMirrorTest, AnUploadInFlightWhenTheSourceLeavesIsTrashedOnCompletion) {
  const SourceFile source = library_source();
  ASSERT_OK(mirrors().queue_source_cloud_mirror(source.id, "org"));
  const CloudMirrorWork work = *MUST(mirrors().claim_next_cloud_mirror_work());
  ASSERT_OK(store_write_transaction(*store, [&](Database& db) {
    return queue_cloud_mirror_removal_in_transaction(db, source.id, *clock.now);
  }));
  EXPECT_EQ(mirror_of(source.id).state, State::Detached);

  // Version 0, a document id with a slash and an unknown source are each refused without a write,
  // so the worker can still report properly afterwards.
  const std::string before = table_state();
  EXPECT_EQ(mirror_error_of(mirrors().complete_cloud_mirror_upload(work.outbox_id, source.id, "doc-1", 0)),
            "invalid local content: invalid Cloud content version");
  EXPECT_EQ(mirror_error_of(mirrors().complete_cloud_mirror_upload(work.outbox_id, source.id, "doc/1", 1)),
            "invalid local content: invalid Cloud document id");
  EXPECT_EQ(mirror_error_of(mirrors().complete_cloud_mirror_upload(work.outbox_id, "nope", "doc-1", 1)),
            "invalid local content: Cloud mirror state missing");
  EXPECT_EQ(table_state(), before);

  // The mirror goes from Detached to PendingTrash instead of Mirrored, and the trash item for
  // "doc-1" is queued by the same call.
  const SourceCloudMirror done =
      MUST(mirrors().complete_cloud_mirror_upload(work.outbox_id, source.id, "doc-1", 2));
  EXPECT_EQ(done.state, State::PendingTrash);
  EXPECT_EQ(done.cloud_document_id, "doc-1");
  const auto trash = item(source.id, "trash");
  ASSERT_TRUE(trash.has_value());
  EXPECT_EQ(trash->cloud_document_id, "doc-1");

  // The trash item is due at once, with no clock step. Its work carries no source file, since the
  // document id is enough to trash it.
  const CloudMirrorWork trash_work = *MUST(mirrors().claim_next_cloud_mirror_work());
  EXPECT_EQ(trash_work.operation, CloudMirrorOperation::Trash);
  EXPECT_FALSE(trash_work.source_file.has_value());
  EXPECT_EQ(trash_work.mirror.state, State::Trashing);
  const SourceCloudMirror trashed = MUST(mirrors().complete_cloud_mirror_trash(trash_work));
  EXPECT_EQ(trashed.state, State::Trashed);
  EXPECT_EQ(item(source.id, "trash")->status, "completed");
}

// One trash item is failed twice: first without a final state, which schedules a retry, then with
// one, which ends it.
TEST_F(CloudMirrorTest, FailuresRetryOrEndInTheGivenState) {
  const SourceFile source = library_source();
  ASSERT_OK(mirrors().queue_source_cloud_mirror(source.id, "org"));
  const CloudMirrorWork upload = *MUST(mirrors().claim_next_cloud_mirror_work());
  ASSERT_OK(mirrors().complete_cloud_mirror_upload(upload.outbox_id, source.id, "doc-1", 1));
  ASSERT_OK(store_write_transaction(*store, [&](Database& db) {
    return queue_cloud_mirror_removal_in_transaction(db, source.id, *clock.now);
  }));
  const CloudMirrorWork trash = *MUST(mirrors().claim_next_cloud_mirror_work());

  const std::string before = table_state();
  // The over-long code and message surface as Constraint failures, and the unchanged tables show
  // that neither the mirror nor the outbox row kept part of the update.
  EXPECT_EQ(mirrors().fail_cloud_mirror_work(trash, std::string(101, 'C'), "m").error().failure_kind(),
            StorageFailureKind::Constraint);
  EXPECT_EQ(mirrors().fail_cloud_mirror_work(trash, "C", std::string(501, 'm')).error().failure_kind(),
            StorageFailureKind::Constraint);
  EXPECT_EQ(table_state(), before);

  EXPECT_EQ(MUST(mirrors().fail_cloud_mirror_work(trash, "TIMEOUT", "超时")).state, State::TrashFailed);
  const OutboxItem retry = *item(source.id, "trash");
  EXPECT_EQ(retry.status, "failed");
  // The retry time is the failure time plus 300 s with the sub-second part kept: a failure at
  // 00:00:00.123 is due again at 00:05:00.123.
  EXPECT_EQ(retry.next_attempt_at, format_timestamp_millis(core::Timestamp::from_unix(
                                       clock.now->unix_seconds() + 300, clock.now->subsec_nanos())));

  // With a final state the item counts as completed although the work failed. Its retry time is
  // cleared so that it is not claimed again, and the error code stays as the record of why it
  // ended.
  const SourceCloudMirror gone =
      MUST(mirrors().fail_cloud_mirror_work(trash, "NOT_FOUND", "云端文档已删除", State::RemoteDeleted));
  EXPECT_EQ(gone.state, State::RemoteDeleted);
  EXPECT_EQ(gone.last_error_code, "NOT_FOUND");
  EXPECT_EQ(gone.last_error_message, "云端文档已删除");
  const OutboxItem final_item = *item(source.id, "trash");
  EXPECT_EQ(final_item.status, "completed");
  EXPECT_EQ(final_item.next_attempt_at, std::nullopt);
  EXPECT_EQ(final_item.last_error_code, "NOT_FOUND");
  clock.advance(100'000);
  EXPECT_EQ(MUST(mirrors().claim_next_cloud_mirror_work()), std::nullopt);
}

TEST_F(CloudMirrorTest, ListsTheStoreWorkspaceNewestFirstAndWritesEveryKey) {
  const SourceFile a = library_source("a");
  const SourceFile b = library_source("b");
  ASSERT_OK(mirrors().queue_source_cloud_mirror(a.id, "org"));
  ASSERT_OK(mirrors().queue_source_cloud_mirror(b.id, "org"));
  clock.advance(1);
  // Both mirrors were queued at the same clock time; queueing this one again a second later is
  // what puts it ahead of the other in the list.
  ASSERT_OK(mirrors().queue_source_cloud_mirror(a.id, "org"));
  // A mirror of another workspace of the same file is not listed.
  ASSERT_OK(store_database(*store).execute(
      "INSERT INTO workspaces (id, name, created_at, updated_at) SELECT 'ws-other', 'Other', created_at, "
      "updated_at FROM workspaces LIMIT 1;"
      "INSERT INTO source_cloud_mirrors (source_file_id, workspace_id, tenant_id, content_hash, state, "
      "created_at, "
      "updated_at) VALUES ('elsewhere', 'ws-other', 'org', printf('%.*c', 64, 'a'), 'mirrored', "
      "'2999-01-01T00:00:00.000Z', '2999-01-01T00:00:00.000Z')"));
  // The foreign row is dated 2999, so it would come first if the list were not limited to the
  // store's own workspace.
  std::vector<std::string> ids;
  for (const auto& m : MUST(mirrors().list_source_cloud_mirrors())) ids.push_back(m.source_file_id);
  EXPECT_EQ(ids, (std::vector<std::string>{a.id, b.id}));

  // Takes the mirror that was queued once, so its created and updated times are equal in the
  // expected JSON.
  const SourceCloudMirror mirror = mirror_of(b.id);
  // Exactly three fraction digits and a closing Z give timestamps a fixed width, so comparing them
  // as text agrees with comparing them in time.
  const std::regex millis(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
  EXPECT_TRUE(std::regex_match(mirror.created_at, millis)) << mirror.created_at;
  // Comparing the whole string fixes the key order too, and shows that absent values are written
  // as null rather than left out.
  EXPECT_EQ(source_cloud_mirror_json(mirror),
            R"({"sourceFileId":")" + b.id + R"(","workspaceId":")" + store->bootstrap_state().workspace_id +
                R"(","tenantId":"org","cloudDocumentId":null,"contentHash":")" + b.content_hash +
                R"(","state":"pending_upload","cloudContentVersion":null,"lastErrorCode":null,)"
                R"("lastErrorMessage":null,"createdAt":"2026-01-01T00:00:00.123Z","updatedAt":)"
                R"("2026-01-01T00:00:00.123Z"})");
}

}  // namespace
}  // namespace orvo::storage
