#include "storage/shares/document_shares.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/shares/share_store.h"
#include "storage/sync/sync_purge.h"
#include "tests/storage/sync/sync_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using Kind = PendingShareOperationKind;
using testing::error_of;
using testing::kSyncNow;
using testing::SyncTest;

TEST(PendingShareOperationRules, OneRowPerRule) {
  struct Case {
    Kind kind;
    std::optional<std::int64_t> generation;
    std::optional<std::string> operation_id;
    std::string error;
  };
  const std::string cjk60 = [] {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "字";
    return text;
  }();
  const std::vector<Case> cases = {
      {Kind::Legacy, std::nullopt, std::nullopt, ""},
      {Kind::Legacy, 0, std::nullopt, ""},
      {Kind::Legacy, std::nullopt, "op", "legacy pending share operation must not claim an operation id"},
      {Kind::Revoke, std::nullopt, "op", "pending share operation generation is invalid"},
      {Kind::Revoke, 0, "op", "pending share operation generation is invalid"},
      {Kind::Revoke, 1, std::nullopt, "pending share operation id is missing"},
      {Kind::Revoke, 1, "  ", "share operation ID cannot be empty"},
      {Kind::Revoke, 1, std::string(160, 'x'), ""},
      {Kind::PublishCleanup, 1, std::string(161, 'x'), "pending share operation id is too long"},
      {Kind::RemoteUnknown, 1, cjk60, "pending share operation id is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pending_share_operation_kind_text(c.kind)) + " " + c.operation_id.value_or("-"));
    const auto result = validate_pending_document_share_operation(c.kind, c.generation, c.operation_id);
    EXPECT_EQ(result ? std::string() : result.error().message(),
              c.error.empty() ? "" : "invalid local content: " + c.error);
  }
  EXPECT_EQ(error_of(pending_document_share_operation_from_row("d", "w", 1, "Revoke", "op")),
            "invalid local content: unknown pending document share operation");
}

TEST(DocumentShareRules, OneRowPerRule) {
  const DocumentShare good{"d", "w", "s", " ", 0, {}, "active", {}, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    DocumentShare share;
    std::string error;
  };
  auto with = [&](auto change) {
    DocumentShare share = good;
    change(share);
    return share;
  };
  const std::vector<Case> cases = {
      {"a blank URL is still a URL", good, ""},
      {"blank document", with([](DocumentShare& s) { s.document_id = " "; }), "document ID cannot be empty"},
      {"blank workspace", with([](DocumentShare& s) { s.workspace_id = ""; }),
       "workspace ID cannot be empty"},
      {"blank share", with([](DocumentShare& s) { s.share_id = "\t"; }), "share ID cannot be empty"},
      {"empty URL", with([](DocumentShare& s) { s.share_url = ""; }), "document share is invalid"},
      {"negative revision", with([](DocumentShare& s) { s.published_revision = -1; }),
       "document share is invalid"},
      {"status Active", with([](DocumentShare& s) { s.status = "Active"; }), "document share is invalid"},
      {"generation 0", with([](DocumentShare& s) { s.generation = 0; }), "document share is invalid"},
      {"a blank operation", with([](DocumentShare& s) { s.operation_id = " "; }),
       "document share is invalid"},
      {"an operation of 161 bytes", with([](DocumentShare& s) { s.operation_id = std::string(161, 'o'); }),
       "document share is invalid"},
      {"a version", with([](DocumentShare& s) {
         s.generation = 1;
         s.operation_id = std::string(160, 'o');
       }),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(validate_document_share(c.share)),
              c.error.empty() ? "" : "invalid local content: " + c.error);
  }
}

class DocumentSharesTest : public SyncTest {
 protected:
  void TearDown() override {
    SyncTest::TearDown();
    EXPECT_EQ(value("SELECT count(*) FROM pragma_foreign_key_check"), "0");
  }
  std::string pending(std::string_view document_id) {
    return value(fmt::format(
        "SELECT operation_kind||':'||ifnull(expected_generation,'-')||':'||ifnull(operation_id,'-')||':'||"
        "created_at||':'||updated_at FROM pending_share_revokes WHERE document_id='{}'",
        document_id));
  }
  std::string share_status(std::string_view document_id) {
    return value(fmt::format("SELECT status FROM document_shares WHERE document_id='{}'", document_id));
  }
  DocumentShare share_of(const core::model::Document& document, std::string share_id = "share-1") {
    return DocumentShare{document.id, workspace_id(), std::move(share_id), "https://s/x", 3, kSyncNow,
                         "active",    kSyncNow,       std::nullopt,        std::nullopt};
  }
  void at(std::int64_t second) { m_clock.set(core::Timestamp::from_unix(1740817800 + second)); }
};

// The state table: each operation over the pending row it meets.
TEST_F(DocumentSharesTest, OperationsOverPriorPendingStates) {
  const auto doc = add_document("Shared");
  at(0);
  ASSERT_OK(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::PublishCleanup, 1, "op-1",
                                             clock()));
  EXPECT_EQ(pending(doc.id), "publish_cleanup:1:op-1:2025-03-01T08:30:00.000Z:2025-03-01T08:30:00.000Z");
  // Finalizing another generation answers false and changes nothing.
  EXPECT_FALSE(VALUE_OR_FAIL(finalize_document_share_publish(db(), share_of(doc), 2, "op-1")));
  EXPECT_EQ(share_status(doc.id), "<none>");
  EXPECT_TRUE(VALUE_OR_FAIL(finalize_document_share_publish(db(), share_of(doc), 1, "op-1")));
  EXPECT_EQ(share_status(doc.id), "active");
  EXPECT_EQ(pending(doc.id), "<none>");
  EXPECT_EQ(VALUE_OR_FAIL(get_document_share(db(), doc.id)), std::optional(share_of(doc)));
  EXPECT_EQ(VALUE_OR_FAIL(list_active_document_share_ids(db(), workspace_id())),
            std::vector<std::string>{doc.id});
  // A revoke replaces any operation and keeps created_at.
  at(10);
  ASSERT_OK(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::Revoke, 2, "op-2", clock()));
  at(20);
  ASSERT_OK(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::Revoke, 3, "op-3", clock()));
  EXPECT_EQ(pending(doc.id), "revoke:3:op-3:2025-03-01T08:30:10.000Z:2025-03-01T08:30:20.000Z");
  // Cancelling a replaced operation touches nothing; the current one goes.
  EXPECT_FALSE(VALUE_OR_FAIL(cancel_document_share_operation(db(), doc.id, Kind::Revoke, 2, "op-2")));
  EXPECT_FALSE(VALUE_OR_FAIL(cancel_document_share_operation(db(), doc.id, Kind::PublishCleanup, 3, "op-3")));
  EXPECT_TRUE(VALUE_OR_FAIL(cancel_document_share_operation(db(), doc.id, Kind::Revoke, 3, "op-3")));
  EXPECT_EQ(pending(doc.id), "<none>");
  // Remote unknown: pending recorded, share revoked locally.
  ASSERT_OK(preserve_remote_unknown_document_share(db(), doc.id, workspace_id(), 4, "op-4", clock()));
  EXPECT_EQ(pending(doc.id).substr(0, 19), "remote_unknown:4:op");
  EXPECT_EQ(share_status(doc.id), "revoked");
  EXPECT_TRUE(VALUE_OR_FAIL(document_share_requires_revoke(db(), doc.id)));
  const auto row = VALUE_OR_FAIL(get_pending_document_share_revoke(db(), doc.id));
  EXPECT_EQ(row, std::optional(PendingDocumentShareRevoke{doc.id, workspace_id(), 4, Kind::RemoteUnknown,
                                                          "op-4", std::nullopt, std::nullopt, std::nullopt}));
  // Finalizing the revoke clears any operation.
  ASSERT_OK(finalize_document_share_revoke(db(), doc.id, clock()));
  EXPECT_EQ(pending(doc.id), "<none>");
  EXPECT_FALSE(VALUE_OR_FAIL(document_share_requires_revoke(db(), doc.id)));
  EXPECT_TRUE(VALUE_OR_FAIL(list_active_document_share_ids(db(), workspace_id())).empty());
}

TEST_F(DocumentSharesTest, RefusalsWriteNothing) {
  add_workspace("w-other");
  const auto doc = add_document("Mine");
  const auto theirs = add_document("Theirs", 1, "w-other");
  const std::string before = value("SELECT count(*) FROM pending_share_revokes");
  EXPECT_EQ(
      error_of(prepare_document_share_operation(db(), "   ", workspace_id(), Kind::Revoke, 1, "o", clock())),
      "invalid local content: document ID cannot be empty");
  EXPECT_EQ(error_of(prepare_document_share_operation(db(), doc.id, " ", Kind::Revoke, 1, "o", clock())),
            "invalid local content: workspace ID cannot be empty");
  EXPECT_EQ(error_of(prepare_document_share_operation(db(), theirs.id, workspace_id(), Kind::Revoke, 1, "o",
                                                      clock())),
            "invalid local content: pending share revoke document is outside the workspace");
  EXPECT_EQ(error_of(prepare_document_share_operation(db(), " " + doc.id, workspace_id(), Kind::Revoke, 1,
                                                      "o", clock())),
            "invalid local content: pending share revoke document is outside the workspace");
  EXPECT_EQ(
      error_of(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::Revoke, 0, "o", clock())),
      "invalid local content: pending share operation generation is invalid");
  EXPECT_EQ(error_of(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::Revoke, 1,
                                                      std::string(161, 'o'), clock())),
            "invalid local content: pending share operation id is too long");
  EXPECT_EQ(value("SELECT count(*) FROM pending_share_revokes"), before);
}

TEST_F(DocumentSharesTest, ARevokeReachesAPurgedDocumentOfTheWorkspace) {
  const auto doc = add_document("Gone");
  ASSERT_OK(
      db().execute(fmt::format("UPDATE documents SET status_json='\"deleted\"' WHERE id='{}'", doc.id)));
  VALUE_OR_FAIL(purge_documents(db(), {doc.id}, clock()));
  ASSERT_OK(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::Revoke, 1, "op-1", clock()));
  EXPECT_EQ(pending(doc.id).substr(0, 13), "revoke:1:op-1");
  EXPECT_EQ(error_of(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::PublishCleanup, 1,
                                                      "op-2", clock())),
            "invalid local content: pending share revoke document is outside the workspace");
}

TEST_F(DocumentSharesTest, AListingWithOneBadRowFailsWhole) {
  const auto a = add_document("A");
  const auto b = add_document("B");
  ASSERT_OK(prepare_document_share_operation(db(), a.id, workspace_id(), Kind::Revoke, 1, "op-1", clock()));
  ASSERT_OK(db().execute(fmt::format(
      "INSERT INTO "
      "pending_share_revokes(document_id,workspace_id,created_at,updated_at,operation_kind,operation_id) "
      "VALUES('{}','{}','2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z','legacy','claims-an-id')",
      b.id, workspace_id())));
  EXPECT_EQ(error_of(list_pending_document_share_revokes(db(), workspace_id())),
            "invalid local content: legacy pending share operation must not claim an operation id");
  EXPECT_EQ(error_of(get_pending_document_share_revoke(db(), b.id)),
            "invalid local content: legacy pending share operation must not claim an operation id");
  ASSERT_OK(db().execute(
      fmt::format("UPDATE pending_share_revokes SET operation_id=NULL WHERE document_id='{}'", b.id)));
  const auto rows = VALUE_OR_FAIL(list_pending_document_share_revokes(db(), workspace_id()));
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].document_id, b.id);  // oldest first
  EXPECT_EQ(rows[0].kind, Kind::Legacy);
}

TEST_F(DocumentSharesTest, AShareIdHeldElsewhereKeepsThePendingRow) {
  const auto a = add_document("A");
  const auto b = add_document("B");
  ASSERT_OK(
      prepare_document_share_operation(db(), a.id, workspace_id(), Kind::PublishCleanup, 1, "op-a", clock()));
  EXPECT_TRUE(VALUE_OR_FAIL(finalize_document_share_publish(db(), share_of(a, "same"), 1, "op-a")));
  ASSERT_OK(
      prepare_document_share_operation(db(), b.id, workspace_id(), Kind::PublishCleanup, 1, "op-b", clock()));
  const auto result = finalize_document_share_publish(db(), share_of(b, "same"), 1, "op-b");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), StorageErrc::Sqlite);
  EXPECT_EQ(pending(b.id).substr(0, 22), "publish_cleanup:1:op-b");
  EXPECT_FALSE(db().in_transaction());
}

// The version a service reports is the recorded one only while the row is
// active and names exactly its share id, revision and both times, these at
// the store's millisecond precision.
TEST_F(DocumentSharesTest, ARowNamesOnlyTheVersionItRecorded) {
  const auto doc = add_document("Shared");
  const DocumentShare row = share_of(doc);
  const ServiceShareVersion recorded{"share-1", 3, kSyncNow, kSyncNow, 2, "op-2"};
  const auto with = [&](auto change) {
    ServiceShareVersion held = recorded;
    change(held);
    return held;
  };
  const core::Timestamp next_millisecond = core::Timestamp::from_unix(1740817800, 251'000'000);
  DocumentShare revoked = row;
  revoked.status = "revoked";
  // A row that keeps the version names it by generation and operation alone.
  DocumentShare versioned = row;
  versioned.generation = 2;
  versioned.operation_id = "op-2";
  struct Case {
    std::string name;
    DocumentShare row;
    ServiceShareVersion held;
    bool named;
  };
  const std::vector<Case> cases = {
      {"the version recorded", row, recorded, true},
      {"another share", row, with([](ServiceShareVersion& v) { v.share_id = "share-2"; }), false},
      {"another revision", row, with([](ServiceShareVersion& v) { v.published_revision = 4; }), false},
      {"published later", row, with([&](ServiceShareVersion& v) { v.published_at = next_millisecond; }),
       false},
      {"updated later", row, with([&](ServiceShareVersion& v) { v.updated_at = next_millisecond; }), false},
      {"the same millisecond written finer", row, with([](ServiceShareVersion& v) {
         v.updated_at = core::Timestamp::from_unix(1740817800, 250'900'000);
       }),
       true},
      {"a row revoked here", revoked, recorded, false},
      {"its version, whatever else changed", versioned, with([](ServiceShareVersion& v) {
         v.share_id = "share-9";
         v.published_revision = 9;
       }),
       true},
      {"another generation", versioned, with([](ServiceShareVersion& v) { v.generation = 3; }), false},
      {"another operation", versioned, with([](ServiceShareVersion& v) { v.operation_id = "op-3"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_service_share_version(c.row, c.held), c.named);
  }
}

// Writing an operation sets its landing deadline and clears its read; both
// are then changed only on exactly that operation, and a replacing write
// clears the read again.
TEST_F(DocumentSharesTest, TheLandingDeadlineAndTheReadFollowOneOperation) {
  const auto doc = add_document("Shared");
  const auto columns = [&] {
    return value(fmt::format(
        "SELECT ifnull(landing_deadline,'-')||' '||ifnull(read_at,'-') FROM pending_share_revokes WHERE "
        "document_id='{}'",
        doc.id));
  };
  const core::Timestamp deadline = core::Timestamp::from_unix(1740818040);
  at(0);
  ASSERT_OK(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::PublishCleanup, 1, "op-1",
                                             clock(), deadline));
  EXPECT_EQ(columns(), "2025-03-01T08:34:00.000Z -");
  at(5);
  EXPECT_TRUE(VALUE_OR_FAIL(
      mark_document_share_operation_read(db(), doc.id, Kind::PublishCleanup, 1, "op-1", clock()())));
  EXPECT_FALSE(VALUE_OR_FAIL(
      mark_document_share_operation_read(db(), doc.id, Kind::Revoke, 1, "op-1", core::Timestamp())));
  EXPECT_FALSE(VALUE_OR_FAIL(
      set_document_share_landing_deadline(db(), doc.id, Kind::PublishCleanup, 2, "op-1", std::nullopt)));
  EXPECT_EQ(columns(), "2025-03-01T08:34:00.000Z 2025-03-01T08:30:05.000Z");
  EXPECT_TRUE(VALUE_OR_FAIL(set_document_share_landing_deadline(db(), doc.id, Kind::PublishCleanup, 1, "op-1",
                                                                core::Timestamp::from_unix(1740817920))));
  EXPECT_EQ(columns(), "2025-03-01T08:32:00.000Z 2025-03-01T08:30:05.000Z");
  const auto read = VALUE_OR_FAIL(get_pending_document_share_revoke(db(), doc.id));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->landing_deadline, core::Timestamp::from_unix(1740817920));
  EXPECT_EQ(read->read_at, core::Timestamp::from_unix(1740817805));
  ASSERT_OK(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::Revoke, 1, "op-1", clock()));
  EXPECT_EQ(columns(), "- -");
  // A withdrawal may name an upload that may still land besides its version.
  ASSERT_OK(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::Revoke, 1, "op-1", clock(),
                                             deadline, "op-upload"));
  const auto withdrawal = VALUE_OR_FAIL(get_pending_document_share_revoke(db(), doc.id));
  ASSERT_TRUE(withdrawal.has_value());
  EXPECT_EQ(withdrawal->landing_operation_id, "op-upload");
  EXPECT_EQ(withdrawal->landing_deadline, deadline);
  EXPECT_EQ(error_of(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::Revoke, 1, "op-1",
                                                      clock(), deadline, std::string(161, 'u'))),
            "invalid local content: pending share operation id is too long");
  EXPECT_EQ(error_of(mark_document_share_operation_read(db(), doc.id, Kind::Revoke, 0, "op-1", clock()())),
            "invalid local content: pending share operation generation is invalid");
  // The accessor names the operation by its record.
  ShareStore shares = store().shares();
  const auto revoke = VALUE_OR_FAIL(shares.pending(doc.id));
  ASSERT_TRUE(revoke.has_value());
  EXPECT_TRUE(VALUE_OR_FAIL(shares.mark_read(*revoke)));
  const PendingDocumentShareRevoke legacy{doc.id,       workspace_id(), std::nullopt, Kind::Legacy,
                                          std::nullopt, std::nullopt,   std::nullopt, std::nullopt};
  EXPECT_EQ(error_of(shares.mark_read(legacy)),
            "invalid local content: pending share operation id is missing");
}

// A row kept before versions were is given the version the service reports
// for it, once; a row that names one, or is revoked, keeps what it has.
TEST_F(DocumentSharesTest, ARowKeptBeforeVersionsIsGivenItsVersionOnce) {
  const auto doc = add_document("Shared");
  ASSERT_OK(prepare_document_share_operation(db(), doc.id, workspace_id(), Kind::PublishCleanup, 1, "op-1",
                                             clock()));
  ASSERT_TRUE(VALUE_OR_FAIL(finalize_document_share_publish(db(), share_of(doc), 1, "op-1")));
  EXPECT_TRUE(VALUE_OR_FAIL(note_document_share_version(db(), doc.id, 1, "op-1")));
  EXPECT_FALSE(VALUE_OR_FAIL(note_document_share_version(db(), doc.id, 2, "op-2")));
  const auto row = VALUE_OR_FAIL(get_document_share(db(), doc.id));
  EXPECT_EQ(row->generation, 1);
  EXPECT_EQ(row->operation_id, "op-1");
  ASSERT_OK(finalize_document_share_revoke(db(), doc.id, clock()));
  ASSERT_OK(db().execute(fmt::format(
      "UPDATE document_shares SET generation=NULL,operation_id=NULL WHERE document_id='{}'", doc.id)));
  EXPECT_FALSE(VALUE_OR_FAIL(note_document_share_version(db(), doc.id, 3, "op-3")));
  EXPECT_EQ(error_of(note_document_share_version(db(), doc.id, 0, "op-3")),
            "invalid local content: pending share operation generation is invalid");
}

TEST_F(DocumentSharesTest, TheStoreAccessorWritesUnderTheStoreClock) {
  const auto doc = add_document("Shared");
  ShareStore shares = store().shares();
  ASSERT_OK(shares.prepare_publish_cleanup(doc.id, workspace_id(), 1, "op-1"));
  DocumentShare versioned = share_of(doc);
  versioned.generation = 1;
  versioned.operation_id = "op-1";
  EXPECT_TRUE(VALUE_OR_FAIL(shares.finalize_publish(versioned, 1, "op-1")));
  EXPECT_EQ(VALUE_OR_FAIL(shares.get(doc.id)), std::optional(versioned));
  ASSERT_OK(shares.prepare_revoke(doc.id, workspace_id(), 2, "op-2"));
  EXPECT_EQ(VALUE_OR_FAIL(shares.list_pending(workspace_id())).size(), 1U);
  EXPECT_EQ(VALUE_OR_FAIL(shares.list_active_rows(workspace_id())), std::vector<std::string>{doc.id});
  ASSERT_OK(shares.finalize_revoke(doc.id));
  EXPECT_EQ(VALUE_OR_FAIL(shares.get(doc.id))->status, "revoked");
  EXPECT_TRUE(VALUE_OR_FAIL(shares.list_active_rows(workspace_id())).empty());
  EXPECT_FALSE(VALUE_OR_FAIL(shares.requires_revoke(doc.id)));
  EXPECT_EQ(VALUE_OR_FAIL(shares.pending(doc.id)), std::nullopt);
}

}  // namespace
}  // namespace orvo::storage
