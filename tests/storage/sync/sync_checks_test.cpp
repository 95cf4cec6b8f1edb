/*
 * Checks the sync guards that run before local content is changed. A table of built mutations goes
 * through validate_notebook_mutation, where each row expects one exact error text or success. The
 * fixture tests then work on a real store: one follows notebook edits from pending to synced, the
 * other fills many tables with rows that refer to one document and purges it. The purge test has
 * to create the document's changes before staging the other rows, because the staging SQL reads
 * the changesets already stored.
 */
#include "storage/sync/sync_checks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/change_log/change_log_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/sync/purged_content.h"
#include "tests/storage/sync/sync_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::model::Notebook;
using testing::error_of;
using testing::SyncTest;

// 1740817800 is 2025-03-01T08:30:00Z. The builders below use it for each time field, so a row
// cannot fail because two times disagree.
const core::Timestamp kCheckedAt = core::Timestamp::from_unix(1740817800);

// Both workspace fields are "w1" and the deletion time is left empty, so with a good name the
// result is valid. Cases break one field at a time on top of that, which ties the reported error
// to that field.
NotebookMutation rename_of(std::string name) {
  return NotebookMutation{
      1,      "m1",       "w1",
      "dev1", kCheckedAt, NotebookRenamed{Notebook{"n1", "w1", std::move(name), kCheckedAt, kCheckedAt, {}}}};
}

// A target of nullopt and a blank string are different inputs: the cases below accept the first
// and refuse the second.
NotebookMutation move_of(std::vector<std::string> ids, std::optional<std::string> target = std::nullopt) {
  return NotebookMutation{1,      "m1",       "w1",
                          "dev1", kCheckedAt, DocumentsMoved{std::move(ids), std::move(target), kCheckedAt}};
}

// The ids are all distinct (d0, d1, ...), so a long list can only fail on its length and never on
// the repeated-id rule.
std::vector<std::string> numbered_ids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back("d" + std::to_string(i));
  return ids;
}

// Counts pieces, not bytes. A three-byte character repeated 200 times gives 600 bytes, which is
// how the table shows that the 200 limit on names applies to characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Where a row breaks several rules at once, its expected text also fixes which check wins, so
// reordering the checks in the validator can fail this test even if each rule still holds.
TEST(ValidateNotebookMutation, OneRowPerRule) {
  struct Case {
    std::string name;
    // A factory rather than a stored mutation, so each input is built inside the loop, under the
    // trace that names its case.
    std::function<NotebookMutation()> make;
    std::string expected;  // "" when valid
  };
  // The boundaries come in pairs: 1000 documents pass and 1001 fail, 200 characters pass and 201
  // fail. The NUL row gives std::string an explicit length of 3, since without it the text would
  // end at "a" and be a valid name.
  const std::vector<Case> cases = {
      {"schema first",
       [] {
         // Three faults together: an empty document list, schema 2 and an empty mutation ID. Only
         // the schema error may come back, so the version is judged before any field is read under
         // its rules.
         auto m = move_of({});
         m.schema_version = 2;
         m.mutation_id = "";
         return m;
       },
       "unsupported notebook mutation schema"},
      {"blank mutation id",
       [] {
         auto m = rename_of("N");
         m.mutation_id = "   ";
         return m;
       },
       "notebook mutation ID cannot be empty"},
      {"blank workspace",
       [] {
         auto m = rename_of("N");
         m.workspace_id = "";
         return m;
       },
       "workspace ID cannot be empty"},
      {"blank device",
       [] {
         auto m = rename_of("N");
         m.device_id = "\t";
         return m;
       },
       "device ID cannot be empty"},
      {"no documents", [] { return move_of({}); }, "notebook move document count is invalid"},
      {"1001 documents", [] { return move_of(numbered_ids(1001)); },
       "notebook move document count is invalid"},
      {"1000 documents", [] { return move_of(numbered_ids(1000)); }, ""},
      {"blank document before a later repeat",
       [] {
         // The blank at index 1 must be reported, not the second "a" at index 2.
         return move_of({"a", " ", "a"});
       },
       "document ID cannot be empty"},
      {"repeated document",
       [] {
         return move_of({"a", "b", "a"});
       },
       "notebook mutation repeats a document ID"},
      {"ids differing by whitespace",
       [] {
         // Ids are compared exactly as given: "a" and " a" count as two documents, so trimming
         // them before the duplicate check would break this row.
         return move_of({"a", " a"});
       },
       ""},
      {"blank target", [] { return move_of({"a"}, " "); }, "notebook ID cannot be empty"},
      {"no target", [] { return move_of({"a"}); }, ""},
      {"blank notebook id",
       [] {
         auto m = rename_of("N");
         // std::get throws if the operation holds another alternative, so this edit only works on
         // a mutation from rename_of.
         std::get<NotebookRenamed>(m.operation).notebook.id = "";
         return m;
       },
       "notebook ID cannot be empty"},
      {"other workspace",
       [] {
         auto m = rename_of("N");
         // The mutation itself stays in "w1"; the notebook it carries must belong to the same
         // workspace.
         std::get<NotebookRenamed>(m.operation).notebook.workspace_id = "w2";
         return m;
       },
       "notebook mutation metadata is invalid"},
      {"201 characters", [] { return rename_of(repeat("a", 201)); }, "notebook mutation metadata is invalid"},
      {"200 multi-byte characters", [] { return rename_of(repeat("\xE7\xAC\x94", 200)); }, ""},
      {"whitespace name", [] { return rename_of(" \xE3\x80\x80 "); },
       "notebook mutation metadata is invalid"},
      {"NUL in name", [] { return rename_of(std::string("a\0b", 3)); },
       "notebook mutation metadata is invalid"},
      {"delete without deletedAt",
       [] {
         // The last Notebook field is the deletion time. It must be set for a delete and empty for
         // a create, and the next two rows cover the other combinations.
         return NotebookMutation{
             1,      "m1",       "w1",
             "dev1", kCheckedAt, NotebookDeleted{Notebook{"n1", "w1", "N", kCheckedAt, kCheckedAt, {}}}};
       },
       "notebook mutation tombstone state is invalid"},
      {"create with deletedAt",
       [] {
         return NotebookMutation{
             1,          "m1",
             "w1",       "dev1",
             kCheckedAt, NotebookCreated{Notebook{"n1", "w1", "N", kCheckedAt, kCheckedAt, kCheckedAt}}};
       },
       "notebook mutation tombstone state is invalid"},
      {"delete with deletedAt",
       [] {
         return NotebookMutation{
             1,          "m1",
             "w1",       "dev1",
             kCheckedAt, NotebookDeleted{Notebook{"n1", "w1", "N", kCheckedAt, kCheckedAt, kCheckedAt}}};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_notebook_mutation(c.make());
    // The table leaves out the prefix shared by the errors. An empty expectation stays empty,
    // matching what error_of returns on success.
    EXPECT_EQ(error_of(result), c.expected.empty() ? "" : "invalid local content: " + c.expected);
  }
}

class SyncChecksTest : public SyncTest {
 protected:
  // A task with a proposal and a scope request, a share and a pending share
  // operation, a companion source with a version, an attachment, an unread
  // marker, a local-agent invocation and a staged snapshot, all of `id`.
  StorageResult<void> stage_rows_for(const std::string& id) {
    const std::string hash(64, 'a');
    const std::string at = "2025-03-01T08:30:00.000Z";
    // Doubled braces come out of fmt as single ones, so '{{}}' is stored as the JSON object {}.
    // Parents are inserted before the rows that name them, such as the task before its proposal.
    // The last statement queues one outbox row per existing changeset, numbered from 2 because the
    // snapshot row took device sequence 1. The ids are fixed, so a second call would repeat them.
    return db().execute(fmt::format(
        R"sql(
INSERT INTO tasks(task_id,workspace_id,primary_document_id,scope_json,scope_hash,entry_point,status,created_at,
                  updated_at) VALUES('t1','{ws}','{id}','{{}}','{hash}','document','queued','{at}','{at}');
INSERT INTO task_proposals(proposal_id,task_id,document_id,task_attempt,proposal_json,status,created_at)
  VALUES('p1','t1','{id}',1,'{{}}','pending','{at}');
INSERT INTO task_scope_requests(request_id,task_id,kind,document_id,block_ids_json,reason,status,created_at)
  VALUES('r1','t1','edit_document','{id}','[]','why','pending','{at}');
INSERT INTO document_shares(document_id,workspace_id,share_id,share_url,published_revision,published_at,status,
                            updated_at) VALUES('{id}','{ws}','s1','https://example.invalid/s1',0,'{at}','active','{at}');
INSERT INTO pending_share_revokes(document_id,workspace_id,created_at,updated_at,operation_kind)
  VALUES('{id}','{ws}','{at}','{at}','revoke');
INSERT INTO document_sources(source_id,provider,external_subject_id,external_task_id,document_id,created_at,updated_at)
  VALUES('src1','lirra','subject','task','{id}','{at}','{at}');
INSERT INTO source_versions(version_id,source_id,cloud_content_hash,target_document_id,source_updated_at,imported_at)
  VALUES('v1','src1','{hash}','{id}','{at}','{at}');
INSERT INTO attachments(id,workspace_id,document_id,local_path,content_hash,byte_size,media_type,created_at,updated_at)
  VALUES('a1','{ws}','{id}','a1.png','h',1,'image/png','{at}','{at}');
INSERT INTO document_unread_markers(document_id,source,created_at) VALUES('{id}','lirra','{at}');
INSERT INTO local_agent_integrations(integration_id,profile_id,label,permission,secret_hash,created_at,updated_at)
  VALUES('i1','profile','Agent','read_only','{hash}','{at}','{at}');
INSERT INTO local_agent_invocations(integration_id,request_id,request_hash,tool_name,outcome,document_id,created_at,
                                    updated_at) VALUES('i1','q1','{hash}','read','created','{id}','{at}','{at}');
INSERT INTO sync_outbox(outbox_id,workspace_id,object_kind,object_id,device_sequence,payload_json,created_at,updated_at)
  VALUES('o1','{ws}','snapshot','{id}',1,'{{}}','{at}','{at}');
INSERT INTO sync_outbox(outbox_id,workspace_id,object_kind,object_id,device_sequence,payload_json,created_at,updated_at)
  SELECT 'o-' || change_id,'{ws}','changeset',change_id,1+row_number() OVER (ORDER BY applied_at),'{{}}','{at}','{at}'
  FROM changesets WHERE document_id='{id}';
)sql",
        fmt::arg("ws", workspace_id()), fmt::arg("id", id), fmt::arg("hash", hash), fmt::arg("at", at)));
  }
};

TEST_F(SyncChecksTest, PendingLocalMutationsCountUntilSynced) {
  const auto notebook = VALUE_OR_FAIL(store().notebooks().create_notebook(workspace_id(), "N"));
  const auto document = add_document("d");
  EXPECT_TRUE(VALUE_OR_FAIL(has_pending_local_notebook_metadata(db(), notebook.id)));
  // Adding a document is not a notebook move, so nothing is pending for it yet.
  EXPECT_FALSE(VALUE_OR_FAIL(has_pending_local_notebook_move(db(), document.id)));
  ASSERT_OK(store().notebooks().move_documents_to_notebook(workspace_id(), {document.id}, notebook.id));
  EXPECT_TRUE(VALUE_OR_FAIL(has_pending_local_notebook_move(db(), document.id)));
  // The lookup is by notebook id: another notebook's pending mutation must not count.
  EXPECT_FALSE(VALUE_OR_FAIL(has_pending_local_notebook_metadata(db(), "other")));
  ASSERT_OK(db().execute("UPDATE notebook_mutations SET sync_status='synced'"));
  EXPECT_FALSE(VALUE_OR_FAIL(has_pending_local_notebook_move(db(), document.id)));
  EXPECT_FALSE(VALUE_OR_FAIL(has_pending_local_notebook_metadata(db(), notebook.id)));
}

// A document with every kind of row that refers to it.
TEST_F(SyncChecksTest, PurgeRemovalLeavesNoDanglingReference) {
  const auto document = add_document("doomed");
  const auto keep = add_document("kept");
  const auto first = VALUE_OR_FAIL(store().change_log().apply_change(edit(document, 0, "edited")));
  // Applying and then undoing a change leaves history behind for the purge to clear, and gives the
  // staging SQL changesets to queue.
  ASSERT_OK(store().change_log().undo_change(document.id, first.change_set.id));
  ASSERT_OK(stage_rows_for(document.id));
  // With enforcement on, a purge that deletes rows in an order the foreign keys forbid fails at
  // once.
  EXPECT_EQ(value("PRAGMA foreign_keys"), "1");
  // The second pass purges a document that is already gone. It must succeed and leave the same
  // state, so a purge can be repeated.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto transaction = VALUE_OR_FAIL(db().begin_immediate());
    ASSERT_OK(remove_document_content_for_purge(db(), document.id));
    ASSERT_OK(transaction.commit());
    EXPECT_EQ(value("PRAGMA foreign_key_check"), "<none>");
    EXPECT_EQ(value("SELECT count(*) FROM documents WHERE id='" + document.id + "'"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM blocks WHERE document_id='" + document.id + "'"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM changesets WHERE document_id='" + document.id + "'"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM document_unread_markers"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM tasks"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM attachments"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM sync_outbox"), "0");
    // The invocation row outlives the document; only its reference is cleared.
    EXPECT_EQ(value("SELECT document_id FROM local_agent_invocations"), "<null>");
  }
  // The purge must be limited to the given id, so the neighbouring document is still there.
  EXPECT_EQ(value("SELECT count(*) FROM documents WHERE id='" + keep.id + "'"), "1");
}

}  // namespace
}  // namespace orvo::storage
