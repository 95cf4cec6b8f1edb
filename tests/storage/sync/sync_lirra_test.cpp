/*
 * Drives pulled Lirra imports and unavailability notices through a real store and checks what each
 * leaves behind. One test walks a single task through a chain of versions, where each step depends
 * on the cursor, source row and documents left by the one before. The other feeds in bad input and
 * compares full dumps to show that nothing was written. Writes go through the open connection,
 * while most checks read the file with the sqlite3 command-line tool, which sees only committed
 * data.
 */
#include "storage/sync/sync_lirra.h"

#include <gtest/gtest.h>

#include <string>

#include "core/lirra/lirra_payload.h"
#include "storage/documents/document_store.h"
#include "storage/sync/sync_store.h"
#include "tests/storage/sync/sync_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using testing::error_of;
using testing::SyncTest;

constexpr std::string_view kLirraDevice = "lirra-service";
constexpr std::string_view kLirraDoc = "doc-lirra-1";

class LirraApplyTest : public SyncTest {
 protected:
  // A failed ASSERT in the base TearDown returns from that function alone, so the two checks here
  // still run. The tool ends each row with a newline, hence "ok\n", and prints nothing when no
  // foreign key is violated.
  void TearDown() override {
    SyncTest::TearDown();
    EXPECT_EQ(sqlite3("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sqlite3("PRAGMA foreign_key_check"), "");
  }

  // The store file read by the sqlite3 CLI, beside the open connection.
  std::string sqlite3(const std::string& sql) {
    // The path comes from the open connection itself, so both readers are sure to use the same
    // file.
    const std::string file = value("SELECT file FROM pragma_database_list WHERE name='main'");
    auto result = orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(file) + " " +
                                             orvo::testing::shell_quote(sql));
    // Does not stop the test on failure; the SQL is printed and the caller's comparison goes on
    // with whatever output there was.
    EXPECT_EQ(result.exit_code, 0) << sql;
    return result.out;
  }

  // One cloud version: its content hash is 64 copies of `digit`.
  static core::lirra::LirraImportedDocument version(char digit, std::string change_id,
                                                    std::string suggested = std::string(kLirraDoc),
                                                    std::string task = "task-1", std::string title = "周会") {
    // The source document ID is always kLirraDoc, whatever `suggested` says. The default arguments
    // therefore suit a first import, while a test of a copy has to pass its own suggested ID.
    core::lirra::LirraImportedDocument doc;
    doc.change_id = std::move(change_id);
    doc.sync_subject_id = "subject-1";
    doc.task_id = std::move(task);
    doc.source_document_id = std::string(kLirraDoc);
    doc.suggested_update_document_id = std::move(suggested);
    doc.cloud_content_hash = std::string(64, digit);
    doc.title = std::move(title);
    // The character code is added as seconds: 'a' is 97, so 00:30:00 becomes 00:31:37, and 'b' and
    // 'c' follow one second apart. The nanoseconds show up as .123 in the stored text, which keeps
    // milliseconds only.
    doc.source_updated_at = core::Timestamp::from_unix(1714523400 + digit, 123'456'789);
    const std::string texts[] = {std::string(core::lirra::kLirraDisclaimer), std::string("内容 ") + digit};
    for (std::size_t i = 0; i < 2; ++i) {
      core::model::BlockContent content;
      content.kind = i == 0 ? core::model::BlockKind::Quote : core::model::BlockKind::Paragraph;
      content.content = texts[i];
      // Block IDs are derived from the source document, the content hash and the index, so two
      // versions with different digits are built from different inputs even where the text is the
      // same.
      doc.blocks.push_back(core::model::Block::with_id(
                               core::lirra::lirra_block_id(doc.source_document_id, doc.cloud_content_hash, i),
                               std::move(content))
                               .value());
    }
    return doc;
  }

  // The caller picks the sequence, which must be one above the cursor for a new change. Device and
  // clock stay the same, so they cannot explain a difference between two pulls.
  StorageResult<LirraImportResult> pull(core::lirra::LirraImportedDocument doc, std::int64_t seq) {
    return apply_pulled_lirra_import(db(), workspace_id(), std::move(doc), seq, kLirraDevice, clock());
  }
  StorageResult<void> notice(std::string_view subject, std::string_view task, std::string_view change_id,
                             std::int64_t seq) {
    return apply_pulled_lirra_unavailable(db(), subject, task, change_id, seq, kLirraDevice, clock());
  }
  std::string source_row() {
    // In SQLite, || gives NULL if any part is NULL, so a missing column would blank the whole
    // line. One character is enough for the hash because version() repeats a single digit.
    return sqlite3(
        "SELECT source_status||'|'||imported_revision||'|'||substr(cloud_content_hash,1,1)||'|'||"
        "source_updated_at FROM document_sources WHERE external_task_id='task-1'");
  }
  // group_concat over no rows still returns one NULL row, so an empty marker table reads as "\n"
  // and not as "".
  std::string markers() { return sqlite3("SELECT group_concat(document_id) FROM document_unread_markers"); }
  std::string cursor() { return sqlite3("SELECT last_pulled_server_seq FROM sync_device_state"); }
};

TEST_F(LirraApplyTest, VersionsOfOneTaskFromFirstImportToNotices) {
  // First import: the stable source document, active at revision 0, unread.
  auto created = VALUE_OR_FAIL(pull(version('a', "c-1"), 1));
  EXPECT_EQ(created.outcome, LirraImportOutcome::Created);
  EXPECT_EQ(created.target_document_id, kLirraDoc);
  EXPECT_EQ(source_row(), "active|0|a|2024-05-01T00:31:37.123Z\n");
  EXPECT_EQ(markers(), "doc-lirra-1\n");
  EXPECT_EQ(sqlite3("SELECT title||'|'||revision||'|'||sync_status FROM documents WHERE id='doc-lirra-1'"),
            "周会|0|synced\n");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM blocks WHERE document_id='doc-lirra-1'"), "2\n");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM source_versions"), "1\n");
  EXPECT_EQ(cursor(), "1\n");

  // An unedited document takes the second version in place, as one change of
  // actor "import"; no marker is added.
  ASSERT_OK(db().execute("DELETE FROM document_unread_markers"));
  // The suggested ID goes unused because the document has no local edits. The markers were cleared
  // just before, so the empty marker list below shows that an update in place adds none.
  auto updated = VALUE_OR_FAIL(pull(version('b', "c-2", "doc-lirra-unused", "task-1", "周会（二）"), 2));
  EXPECT_EQ(updated.outcome, LirraImportOutcome::Updated);
  EXPECT_EQ(updated.target_revision, 1);
  EXPECT_EQ(sqlite3("SELECT title||'|'||revision FROM documents WHERE id='doc-lirra-1'"), "周会（二）|1\n");
  // The actor is stored as JSON; json_extract with '$' strips the quotes from the string.
  EXPECT_EQ(sqlite3("SELECT json_extract(actor,'$')||'|'||sync_status FROM changesets WHERE change_id='c-2'"),
            "import|synced\n");
  EXPECT_EQ(sqlite3("SELECT group_concat(content,'/') FROM (SELECT content FROM blocks WHERE "
                    "document_id='doc-lirra-1' ORDER BY position)"),
            std::string(core::lirra::kLirraDisclaimer) + "/内容 b\n");
  EXPECT_EQ(source_row(), "active|1|b|2024-05-01T00:31:38.123Z\n");
  EXPECT_EQ(markers(), "\n");
  // A pulled change must not be queued for upload again.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM sync_outbox"), "0\n");

  // The person edits it: the third version arrives beside it as a copy.
  ASSERT_OK(store().documents().rename_document(std::string(kLirraDoc), "我的周会"));
  // The rename above counts as a local edit, so the incoming version must not overwrite the
  // document.
  auto copy = VALUE_OR_FAIL(pull(version('c', "c-3", "doc-lirra-copy-1"), 3));
  EXPECT_EQ(copy.outcome, LirraImportOutcome::UpdateCopy);
  EXPECT_EQ(copy.target_document_id, "doc-lirra-copy-1");
  // The copy starts at revision 0, with its title built from the incoming version's "周会" and not
  // from the person's new title.
  EXPECT_EQ(sqlite3("SELECT title||'|'||revision FROM documents WHERE id='doc-lirra-copy-1'"),
            "周会（Orvo·Lirra云端更新）|0\n");
  EXPECT_EQ(sqlite3("SELECT title FROM documents WHERE id='doc-lirra-1'"), "我的周会\n");
  EXPECT_EQ(markers(), "doc-lirra-copy-1\n");
  // The hash and time move on to version 'c', but the imported revision stays at 1, since the
  // source document itself did not take this version.
  EXPECT_EQ(source_row(), "active|1|c|2024-05-01T00:31:39.123Z\n");

  // The same version under a new change id resolves to that copy.
  const std::string documents = sqlite3("SELECT id, title, revision FROM documents ORDER BY id");
  // Matching is by content, not change ID: "doc-lirra-copy-2" is never created and the version
  // count stays at 3, for 'a', 'b' and 'c'. The sequence is still used up, as the notice below
  // continues at 5.
  auto unchanged = VALUE_OR_FAIL(pull(version('c', "c-4", "doc-lirra-copy-2"), 4));
  EXPECT_EQ(unchanged.outcome, LirraImportOutcome::Unchanged);
  EXPECT_EQ(unchanged.target_document_id, "doc-lirra-copy-1");
  EXPECT_EQ(sqlite3("SELECT id, title, revision FROM documents ORDER BY id"), documents);
  EXPECT_EQ(sqlite3("SELECT count(*) FROM source_versions"), "3\n");

  // A replay changes nothing (the cursor is already past it).
  const std::string dump = sqlite3(".dump");
  // Same change ID and same sequence as before, so the stored result is returned. Comparing full
  // dumps covers all tables, including receipts and the cursor.
  auto replayed = VALUE_OR_FAIL(pull(version('c', "c-4", "doc-lirra-copy-2"), 4));
  EXPECT_EQ(replayed.outcome, LirraImportOutcome::Replayed);
  EXPECT_EQ(replayed.target_document_id, "doc-lirra-copy-1");
  EXPECT_EQ(sqlite3(".dump"), dump);
  // The same change ID under a new sequence is refused, not treated as a replay. It does not use
  // up sequence 5, which the notice then takes.
  EXPECT_EQ(error_of(pull(version('c', "c-4", "doc-lirra-copy-2"), 5)),
            "invalid local content: sync receipt collision");

  // A notice marks the source unavailable; the next version makes it active.
  ASSERT_OK(notice("subject-1", "task-1", "n-1", 5));
  EXPECT_EQ(sqlite3("SELECT source_status FROM document_sources"), "unavailable\n");
  // Losing the source must not delete the local document.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM documents WHERE id='doc-lirra-1'"), "1\n");
  ASSERT_OK(notice("subject-1", "task-1", "n-1", 5));  // a replay
  // Still a copy: the source document keeps its local edit while the source is unavailable and
  // after it returns.
  auto back = VALUE_OR_FAIL(pull(version('d', "c-6", "doc-lirra-copy-3"), 6));
  EXPECT_EQ(back.outcome, LirraImportOutcome::UpdateCopy);
  EXPECT_EQ(sqlite3("SELECT source_status FROM document_sources"), "active\n");

  // A notice before any import of its task is kept as a pending conflict.
  ASSERT_OK(notice("s", "t", "n-2", 7));
  // There is no local document to point at, so document_id holds the external task ID "t"; the
  // subject is kept in the payload.
  EXPECT_EQ(
      sqlite3(
          "SELECT document_id||'|'||remote_change_id||'|'||remote_server_seq||'|'||reason||'|'||status||'|'||"
          "remote_payload_json FROM sync_conflicts"),
      "t|n-2|7|lirra_source_unavailable_before_import|pending|"
      "{\"externalSubjectId\":\"s\",\"externalTaskId\":\"t\",\"state\":\"unavailable\"}\n");
  EXPECT_EQ(cursor(), "7\n");
  // One receipt for each accepted sequence from 1 to 7. The replays and the collision added none.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM sync_receipts"), "7\n");
}

TEST_F(LirraApplyTest, RefusedImportsWriteNothing) {
  // Puts the cursor at 1 and gives task-1 its source, so sequence 2 is the next valid one. Cases
  // that use 2 can then fail only for the fault they carry.
  ASSERT_OK(pull(version('a', "c-1"), 1));
  const std::string dump = sqlite3(".dump");
  // Sequence 3 is a gap because the cursor expects 2. The "task-2" rows count as first imports,
  // since only task-1 has a source so far.
  const struct {
    const char* name;
    core::lirra::LirraImportedDocument doc;
    std::int64_t seq;
    std::string error;
  } cases[] = {
      {"sequence 0", version('b', "c-2"), 0, "invalid local content: invalid Lirra import server sequence"},
      {"first import with differing ids", version('b', "c-2", "doc-other", "task-2"), 2,
       "invalid local content: the first Lirra version must target its stable source document"},
      {"first import onto an existing document", version('b', "c-2", std::string(kLirraDoc), "task-2"), 2,
       "Lirra source document doc-lirra-1 already exists"},
      {"a gap before the sequence", version('b', "c-2"), 3,
       "invalid local content: pulled sync sequence contains a gap"},
      {"upper-case hash",
       [] {
         auto doc = version('b', "c-2");
         doc.cloud_content_hash = std::string(64, 'B');
         return doc;
       }(),
       2, "invalid local content: Lirra cloud content hash must be lowercase SHA-256 hex"},
      {"no blocks",
       [] {
         auto doc = version('b', "c-2");
         doc.blocks.clear();
         return doc;
       }(),
       2, "invalid local content: Lirra import must contain at least one Block"},
      {"a subject of 513 bytes",
       [] {
         auto doc = version('b', "c-2");
         doc.sync_subject_id = std::string(513, 's');
         return doc;
       }(),
       2, "invalid local content: Lirra subject ID is outside the supported bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(pull(c.doc, c.seq)), c.error);
    // Checked after each case, so a refused import can neither move the cursor nor affect the
    // cases after it.
    EXPECT_EQ(sqlite3(".dump"), dump);
  }
  // An edited source and a suggested id equal to it.
  ASSERT_OK(store().documents().rename_document(std::string(kLirraDoc), "我的周会"));
  // The rename writes to the store, so the earlier dump no longer serves as the reference.
  const std::string edited = sqlite3(".dump");
  // With the source edited, the version has to arrive as a copy, and a copy cannot take the ID of
  // the document it sits beside.
  EXPECT_EQ(error_of(pull(version('b', "c-2"), 2)),
            "invalid local content: an Lirra suggested update must have a distinct document ID");
  EXPECT_EQ(sqlite3(".dump"), edited);
  EXPECT_EQ(error_of(notice("s", "t", "n-1", 0)),
            "invalid local content: invalid Lirra deletion server sequence");
  // Sequence 2 would be accepted here, so the blank subject alone causes the refusal.
  EXPECT_EQ(error_of(notice(" ", "t", "n-1", 2)), "invalid local content: Lirra subject ID cannot be empty");
  EXPECT_EQ(sqlite3(".dump"), edited);
}

}  // namespace
}  // namespace orvo::storage
