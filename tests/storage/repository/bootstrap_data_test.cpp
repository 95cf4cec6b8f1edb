/*
 * Tests the one answer a window needs on opening: workspace, device, notebooks, document
 * summaries, marker id lists and the active document with its blocks. Most tests fill an in-memory
 * store through its own calls and raw SQL, call bootstrap_data and compare the fields or the JSON.
 * One test rebuilds the answer from fully read documents and expects the same text. The last uses
 * a store file with two connections and a statement trace, so that a foreign commit lands in the
 * middle of one answer.
 */
#include "storage/documents/bootstrap_data.h"
#include "storage/store_handle/store_handle_internal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "core/json/json_writer.h"
#include "core/markdown/markdown_import.h"
#include "core/rich_text/markdown_dialect.h"
#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/repository/document_marker_ids.h"
#include "tests/storage/first_value.h"
#include "tests/storage/stored_documents.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using core::model::DocumentStatus;
using testing::add_documents;

// Holds one in-memory store per test. The id helpers read the store's bootstrap state on each
// call, so they follow a store replaced by SetUp.
class BootstrapDataTest : public ::testing::Test {
 protected:
  // May be called again inside a test: emplace destroys the old store and puts a new one in its
  // place, and ids or references taken from the old one must not be used afterwards.
  void SetUp() override {
    auto opened = ProfileStore::in_memory();
    ASSERT_OK(opened);
    m_store.emplace(*std::move(opened));
  }
  ProfileStore& store() { return *m_store; }
  Database& db() { return store_database(*m_store); }
  const std::string& ws() { return m_store->bootstrap_state().workspace_id; }
  const std::string& inbox() { return m_store->bootstrap_state().inbox_document_id; }
  // The column holds JSON, so the quotes are part of the stored value: active is written as
  // "active", quotes included. The id goes into the SQL text as it stands, so pass plain ids
  // without quotes.
  void set_status(std::string_view id, std::string_view status) {
    ASSERT_OK(db().execute("UPDATE documents SET status_json = '\"" + std::string(status) +
                           "\"' WHERE id = '" + std::string(id) + "'"));
  }
  // Empty until SetUp has run; the accessors above dereference it without asking.
  std::optional<ProfileStore> m_store;
};

TEST_F(BootstrapDataTest, AFreshStoreAnswersItsDefaultsAndTheInbox) {
  const BootstrapData data = VALUE_OR_FAIL(bootstrap_data(store()));
  EXPECT_EQ(data.workspace.name, "My Workspace");
  EXPECT_EQ(data.device.name, "This Device");
  EXPECT_TRUE(data.notebooks.empty());
  ASSERT_EQ(data.documents.size(), 1u);
  EXPECT_EQ(data.documents[0].title, "快速记录");
  EXPECT_TRUE(data.lirra_document_ids.empty());
  EXPECT_TRUE(data.unread_lirra_document_ids.empty());
  EXPECT_TRUE(data.shared_document_ids.empty());
  EXPECT_EQ(data.active_document.id, inbox());
  ASSERT_EQ(data.active_document.blocks.size(), 1u);
  EXPECT_EQ(data.active_document.blocks[0].content, "");
  EXPECT_EQ(data.inbox_document_id, inbox());

  // The workspace and device parts come from the model's own writers, so this comparison pins the
  // outer object: its keys, their order, and empty lists written as [] rather than left out.
  core::json::JsonWriter workspace;
  core::model::write_workspace(workspace, data.workspace);
  core::json::JsonWriter device;
  core::model::write_device(device, data.device);
  EXPECT_EQ(bootstrap_data_json(data),
            "{\"workspace\":" + workspace.take() + ",\"device\":" + device.take() +
                ",\"notebooks\":[],\"documents\":[" + core::model::document_summary_json(data.documents[0]) +
                "],\"lirraDocumentIds\":[],\"unreadLirraDocumentIds\":[],\"sharedDocumentIds\":[],"
                "\"activeDocument\":" +
                core::model::document_json(data.active_document) + ",\"inboxDocumentId\":\"" + inbox() +
                "\",\"keptCopies\":[]}");
}

// Each case names the documents besides the inbox, the inbox's status and the document expected to
// open. The late document in the first case is newer than the others by far and still loses to an
// active inbox. In the second, fav (second 1) beats recent (second 900) because favourites are
// listed first, and arch is passed over although it is a favourite too, since it is archived.
TEST_F(BootstrapDataTest, TheActiveDocumentFallsBackInOrder) {
  struct Case {
    std::string name;
    std::vector<testing::DocumentSpec> documents;
    std::string inbox_status;
    // When set, replaces the inbox id the store handle answers, without touching the document
    // rows.
    std::optional<std::string> inbox_override;
    std::string active;  // "inbox" for the inbox; empty: refused
  };
  const Case cases[] = {
      {"active inbox first",
       {{.id = "late", .title = "L", .paragraphs = {"l"}, .updated_second = 9000000000}},
       "active",
       std::nullopt,
       "inbox"},
      {"first active in listing order",
       {{.id = "recent", .title = "R", .paragraphs = {"r"}, .updated_second = 900},
        {.id = "fav", .title = "F", .paragraphs = {"f"}, .updated_second = 1, .favorite = true},
        {.id = "arch",
         .title = "A",
         .paragraphs = {"a"},
         .updated_second = 999,
         .status = DocumentStatus::Archived,
         .favorite = true}},
       "archived",
       std::nullopt,
       "fav"},
      {"archived inbox when nothing is active",
       {{.id = "gone", .title = "G", .paragraphs = {"g"}, .status = DocumentStatus::Deleted}},
       "archived",
       std::nullopt,
       "inbox"},
      {"no active document and no inbox", {}, "archived", std::string("no-such-inbox"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already made one store; this gives every case a fresh one, so documents and
    // statuses of an earlier case cannot decide a later one.
    SetUp();
    add_documents(store(), c.documents);
    set_status(inbox(), c.inbox_status);
    // Copied before the override below, because inbox() reads the store's current state and not
    // the id it had at the start.
    const std::string real_inbox = inbox();
    if (c.inbox_override) store().set_inbox_document_id(*c.inbox_override);
    auto data = bootstrap_data(store());
    // With the inbox archived and the handle pointing at an id that has no row, all three choices
    // fail. The result then holds an error, so the checks on data further down must be skipped.
    if (c.active.empty()) {
      ASSERT_FALSE(data.has_value());
      EXPECT_EQ(data.error().message(), "invalid local content: the workspace has no documents");
      continue;
    }
    ASSERT_OK(data);
    EXPECT_EQ(data->active_document.id, c.active == "inbox" ? real_inbox : c.active);
    // One more than the specs, for the inbox the store made itself: three specs give four
    // summaries.
    EXPECT_EQ(data->documents.size(), c.documents.size() + 1);
    // Archived and deleted documents are listed with their status.
    for (const auto& summary : data->documents) {
      // The inbox matches no spec and so passes through this loop unchecked.
      for (const auto& spec : c.documents)
        if (spec.id == summary.id) {
          EXPECT_EQ(summary.status, spec.status);
        }
    }
  }
}

TEST_F(BootstrapDataTest, ListsNotebooksMarkersAndTheDevicesLastSeenTime) {
  // Created before Alpha but expected after it, so the order of creation is not what the listing
  // answers.
  ASSERT_OK(store().notebooks().create_notebook(ws(), "beta"));
  ASSERT_OK(store().notebooks().create_notebook(ws(), "Alpha"));
  ASSERT_OK(db().execute(
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('other', 'O', 't', 't')"));
  // The workspace other must exist before x1 refers to it. Every list below gets an x1 or
  // other-workspace row that has to stay out of the answer.
  add_documents(store(), {{.id = "d1", .title = "1", .paragraphs = {"1"}},
                          {.id = "d2", .title = "2", .paragraphs = {"2"}},
                          {.id = "d3", .title = "3", .paragraphs = {"3"}, .status = DocumentStatus::Deleted},
                          {.id = "x1", .title = "x", .paragraphs = {"x"}, .workspace_id = "other"}});
  // d2 is marked both as the document of source s2 and as the target of version v2, yet must
  // appear once; d3 is reached only through version v1. For shares, d2 has an active share and a
  // pending revoke and also counts once, d1 is listed for its pending revoke although its share is
  // already revoked, and d3 is left out because its active share belongs to the other workspace.
  ASSERT_OK(db().execute(R"sql(
    INSERT INTO document_sources (source_id, provider, external_subject_id, external_task_id, document_id,
                                  created_at, updated_at)
      VALUES ('s2', 'lirra', 'subj', 't2', 'd2', 't', 't'), ('sx', 'lirra', 'subj', 'tx', 'x1', 't', 't');
    INSERT INTO source_versions (version_id, source_id, cloud_content_hash, target_document_id,
                                 source_updated_at, imported_at)
      VALUES ('v1', 's2', printf('%064d', 1), 'd3', 't', 't'), ('v2', 's2', printf('%064d', 2), 'd2', 't', 't');
    INSERT INTO document_unread_markers (document_id, source, created_at)
      VALUES ('d3', 'lirra', '2025-01-02'), ('d2', 'lirra', '2025-01-01'), ('x1', 'lirra', '2025-01-01');
    INSERT INTO document_shares (document_id, workspace_id, share_id, share_url, published_revision,
                                 published_at, status, updated_at)
      VALUES ('d2', (SELECT id FROM workspaces WHERE is_default = 1), 'sh2', 'u', 0, 't', 'active', 't'),
             ('d1', (SELECT id FROM workspaces WHERE is_default = 1), 'sh1', 'u', 0, 't', 'revoked', 't'),
             ('d3', 'other', 'sh3', 'u', 0, 't', 'active', 't');
    INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at)
      VALUES ('d2', (SELECT id FROM workspaces WHERE is_default = 1), 't', 't'),
             ('d1', (SELECT id FROM workspaces WHERE is_default = 1), 't', 't');
    UPDATE devices SET updated_at = '2030-05-06T07:08:09+02:00';
  )sql"));

  const BootstrapData data = VALUE_OR_FAIL(bootstrap_data(store()));
  ASSERT_EQ(data.notebooks.size(), 2u);
  EXPECT_EQ(data.notebooks[0].name, "Alpha");
  // d3 is deleted and still listed: the marker lists do not filter by document status.
  EXPECT_EQ(data.lirra_document_ids, (std::vector<std::string>{"d2", "d3"}));
  EXPECT_EQ(data.unread_lirra_document_ids, (std::vector<std::string>{"d2", "d3"}));
  EXPECT_EQ(data.shared_document_ids, (std::vector<std::string>{"d1", "d2"}));
  // The stored time has an offset of two hours, so 07:08:09+02:00 is answered as 05:08:09Z.
  EXPECT_EQ(data.device.last_seen_at.to_rfc3339(), "2030-05-06T05:08:09Z");
  // The inbox, d1, d2 and d3; x1 lies in the other workspace.
  EXPECT_EQ(data.documents.size(), 4u);

  // A workspace id of one space counts as empty and is refused, instead of answering an empty
  // list.
  auto blank = list_lirra_document_ids(db(), " ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "invalid local content: workspace ID cannot be empty");
}

// The answer as it was made when every document was read whole: the listing
// with every block, the active document picked from it, then each summarised.
void answer_from_whole_documents(ProfileStore& store, std::string& answer) {
  const BootstrapState state = store.bootstrap_state();
  Database& db = store_database(store);
  BootstrapData data;
  data.workspace = VALUE_OR_FAIL(store.get_workspace(state.workspace_id));
  data.device = VALUE_OR_FAIL(store.get_device(state.device_id));
  const auto documents = VALUE_OR_FAIL(store.documents().list_documents(state.workspace_id));
  const auto with_id = [&](const core::model::Document& d) { return d.id == state.inbox_document_id; };
  const auto active = [](const core::model::Document& d) { return d.status == DocumentStatus::Active; };
  auto chosen = std::ranges::find_if(documents, with_id);
  // Same order as the cases above: the inbox if it is active, else the first active document in
  // listing order, else the inbox whatever its status. The first search may find an archived
  // inbox, which is why its status is asked as well.
  if (chosen == documents.end() || !active(*chosen)) chosen = std::ranges::find_if(documents, active);
  if (chosen == documents.end()) chosen = std::ranges::find_if(documents, with_id);
  // A fatal gtest assertion can only return from a void function, so the text goes out through the
  // reference parameter and stays untouched when this fails.
  ASSERT_NE(chosen, documents.end());
  data.active_document = *chosen;
  for (const core::model::Document& document : documents) data.documents.push_back(document.summary());
  data.notebooks = VALUE_OR_FAIL(store.notebooks().list_notebooks(state.workspace_id));
  data.lirra_document_ids = VALUE_OR_FAIL(list_lirra_document_ids(db, state.workspace_id));
  data.unread_lirra_document_ids = VALUE_OR_FAIL(list_unread_lirra_document_ids(db, state.workspace_id));
  data.shared_document_ids = VALUE_OR_FAIL(list_active_document_share_ids(db, state.workspace_id));
  data.inbox_document_id = state.inbox_document_id;
  answer = bootstrap_data_json(data);
}

TEST_F(BootstrapDataTest, SummariesReadFromTheRowsAnswerWhatWholeDocumentsDid) {
  const std::string notebook = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Notes")).id;
  ASSERT_OK(db().execute(
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('other', 'O', 't', 't')"));
  // Chosen so that listing order and optional fields matter: two documents tie on their update
  // second, one has no blocks, one sits in a notebook, and an archived favourite is newer than the
  // live one. The foreign document must not be listed.
  add_documents(
      store(),
      {{.id = "plain", .title = "Plain", .paragraphs = {"one", "two"}, .updated_second = 50},
       {.id = "fav-old", .title = "收藏", .paragraphs = {"f"}, .updated_second = 1, .favorite = true},
       {.id = "tie-b", .title = "Tie B", .paragraphs = {"b"}, .updated_second = 70},
       {.id = "tie-a", .title = "Tie A", .paragraphs = {"a"}, .updated_second = 70},
       {.id = "filed", .title = "Filed", .paragraphs = {"n"}, .notebook_id = notebook},
       {.id = "empty", .title = "No blocks", .updated_second = 3},
       {.id = "archived",
        .title = "Archived",
        .paragraphs = {"x"},
        .updated_second = 900,
        .status = DocumentStatus::Archived,
        .favorite = true},
       {.id = "deleted", .title = "Gone", .paragraphs = {"y"}, .status = DocumentStatus::Deleted},
       {.id = "foreign", .title = "Other", .paragraphs = {"z"}, .workspace_id = "other"}});
  // A document of many kinds of blocks, as an import writes it.
  const std::string markdown =
      "# Heading *with* emphasis\n\nA paragraph with **strong**, `code` and a "
      "[link](https://example.com).\n\n"
      "- item\n  - nested\n1. first\n- [x] done\n\n> quoted\n\n```cpp\nint main() {}\n```\n\n"
      "| a | b |\n|---|--:|\n| 1 | 2 |\n\n---\n\n$$\nx^2\n$$\n";
  const auto blocks =
      VALUE_OR_FAIL(core::markdown::parse_markdown_blocks(markdown, core::rich_text::kSystemMarkdownDialect));
  const core::model::Document imported = VALUE_OR_FAIL(store().notebooks().import_block_stream(
      ws(), "Imported", std::nullopt,
      [&](const core::model::Document&, const NotebookStore::AppendBlock& append) -> StorageResult<void> {
        // TRY leaves the callback at the first block that cannot be appended and hands its error
        // to the import.
        for (const core::model::Block& block : blocks) TRY(append(block));
        return {};
      }));
  // Gives some rows values that a summary read from columns could get wrong: a parent document, a
  // revision other than the initial one, and a time with a fraction and an offset. The markers and
  // the share fill the id lists, so those are not compared empty against empty.
  ASSERT_OK(db().execute(R"sql(
    UPDATE documents SET parent_document_id = 'plain' WHERE id = 'tie-a';
    UPDATE documents SET updated_at = '2025-03-01T16:15:30.5+08:00', revision = 7 WHERE id = 'plain';
    INSERT INTO document_sources (source_id, provider, external_subject_id, external_task_id, document_id,
                                  created_at, updated_at)
      VALUES ('s1', 'lirra', 'subj', 't1', 'tie-b', 't', 't');
    INSERT INTO document_unread_markers (document_id, source, created_at) VALUES ('tie-b', 'lirra', '2025-01-01');
    INSERT INTO document_shares (document_id, workspace_id, share_id, share_url, published_revision,
                                 published_at, status, updated_at)
      VALUES ('plain', (SELECT id FROM workspaces WHERE is_default = 1), 'sh', 'u', 0, 't', 'active', 't');
  )sql"));

  // The active document: the inbox, then a favourite import that is the first
  // active one, then, with nothing active, the archived inbox.
  struct Step {
    std::string name;
    std::string sql;
    std::string active;
  };
  // The steps build on each other and must run in this order. The second archives the inbox; the
  // third deletes only what is still active, so the inbox stays archived and is the last choice
  // left.
  const Step steps[] = {
      {"the inbox is active", "", inbox()},
      {"the first active document",
       "UPDATE documents SET status_json = '\"archived\"' WHERE id = '" + inbox() +
           "'; UPDATE documents SET is_favorite = 1 WHERE id = '" + imported.id + "'",
       imported.id},
      {"nothing active", "UPDATE documents SET status_json = '\"deleted\"' WHERE status_json = '\"active\"'",
       inbox()},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.sql.empty()) ASSERT_OK(db().execute(step.sql));
    const BootstrapData data = VALUE_OR_FAIL(bootstrap_data(store()));
    EXPECT_EQ(data.active_document.id, step.active);
    // Eight of the nine specs, without the foreign one, plus the inbox and the import.
    EXPECT_EQ(data.documents.size(), 10u);
    std::string before;
    answer_from_whole_documents(store(), before);
    // Comparing the text covers the order of the documents and each written field at once.
    EXPECT_EQ(bootstrap_data_json(data), before);
  }
}

TEST_F(BootstrapDataTest, OnlyTheActiveDocumentsBlocksAreRead) {
  add_documents(store(), {{.id = "other", .title = "Other", .paragraphs = {"o"}}});
  // A block that no longer reads: the listing whole would fail on it, the
  // summaries never look at it.
  ASSERT_OK(db().execute("UPDATE blocks SET kind_json = '\"no-such-kind\"' WHERE document_id = 'other'"));
  const BootstrapData data = VALUE_OR_FAIL(bootstrap_data(store()));
  EXPECT_EQ(data.documents.size(), 2u);
  EXPECT_EQ(data.active_document.id, inbox());

  // Archiving the inbox makes the other document the first active one. Now its blocks have to be
  // read, and the unknown kind surfaces as a serialization error.
  set_status(inbox(), "archived");
  auto refused = bootstrap_data(store());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), StorageErrc::Serialization);
}

TEST_F(BootstrapDataTest, AMissingDefaultRowIsNotFound) {
  // With enforcement off, the workspace row can go while documents still refer to it. The handle
  // keeps the ids it got on opening, so ws() still names the deleted row in the expected message.
  ASSERT_OK(db().execute("PRAGMA foreign_keys = OFF; DELETE FROM workspaces;"));
  auto data = bootstrap_data(store());
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().code(), StorageErrc::NotFound);
  EXPECT_EQ(data.error().message(), "workspace " + ws() + " was not found");
}

// Another connection's commit landing between two statements of the answer:
// run by SQLite's statement trace on the reading connection, as the
// statement that reads one document's row by id (the opened document) starts.
struct CommitBetweenReads {
  std::function<void()> commit;
  // Keeps the commit to one per test, however many matching statements follow.
  bool fired = false;
};
// Reached through a global because the trace is registered without a context pointer. Null means
// the callback does nothing, which matters because the trace stays on the connection.
CommitBetweenReads* g_commit_between_reads = nullptr;

int commit_at_document_read(unsigned type, void*, void* statement, void*) {
  if (type != SQLITE_TRACE_STMT || g_commit_between_reads == nullptr || g_commit_between_reads->fired)
    return 0;
  // sqlite3_sql gives the text with its placeholders unexpanded, so the search below can look for
  // ?1 itself. If the wording of that query changes, the hook no longer fires.
  const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql.starts_with("SELECT") && sql.find("FROM documents WHERE id = ?1") != std::string_view::npos) {
    // Set before the commit runs, so that nothing the commit causes can start it a second time.
    g_commit_between_reads->fired = true;
    g_commit_between_reads->commit();
  }
  return 0;
}

int trace_every_statement(sqlite3* db, char**, const sqlite3_api_routines*) {
  // SQLite runs this entry point for each connection it opens while registered; a result other
  // than SQLITE_OK would make that open fail.
  return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, commit_at_document_read, nullptr);
}

// The summaries are read, then another connection (an import, an agent step)
// commits a change of the document the window opens, then that document is
// read: the answer still tells of one moment, the summary and the document
// alike; the next answer shows the change.
TEST(BootstrapDataSnapshot, AWriterCommittingBetweenTheReadsChangesNoPartOfTheAnswer) {
  // Two connections have to share the data, hence a file. Declared before both stores, the
  // directory is removed only after they have closed.
  orvo::testing::TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  // The trace goes onto the reading store's connection only.
  using Entry = void (*)();
  const auto entry = reinterpret_cast<Entry>(&trace_every_statement);
  ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
  auto opened = ProfileStore::open_durable(path, RecoverInterruptedWork::No);
  // Cancelled before the result is checked, so a failed open cannot leave the entry registered for
  // later tests, and before the writer opens, so the writer's statements are not traced.
  sqlite3_cancel_auto_extension(entry);
  ASSERT_OK(opened);
  ProfileStore reader = *std::move(opened);
  ProfileStore writer = VALUE_OR_FAIL(ProfileStore::open_durable(path, RecoverInterruptedWork::No));
  const std::string inbox = reader.bootstrap_state().inbox_document_id;

  CommitBetweenReads between{[&] {
    ASSERT_OK(store_database(writer).execute(
        "BEGIN IMMEDIATE; UPDATE documents SET title = 'Renamed elsewhere', revision = revision + 1, "
        "updated_at = '2031-01-01T00:00:00Z' WHERE id = '" +
        inbox + "'; UPDATE blocks SET content = 'written elsewhere' WHERE document_id = '" + inbox +
        "'; COMMIT"));
  }};
  // Set just around the one call; the pointer refers to a local and must not outlast it.
  g_commit_between_reads = &between;
  auto answered = bootstrap_data(reader);
  g_commit_between_reads = nullptr;
  // Without this check the test would also pass if the commit had never landed between the reads.
  ASSERT_TRUE(between.fired);
  ASSERT_OK(answered);
  const BootstrapData& data = *answered;

  ASSERT_EQ(data.active_document.id, inbox);
  const auto summary = std::ranges::find(data.documents, inbox, &core::model::DocumentSummary::id);
  ASSERT_NE(summary, data.documents.end());
  EXPECT_EQ(summary->title, "快速记录");
  EXPECT_EQ(data.active_document.title, summary->title);
  EXPECT_EQ(data.active_document.revision, summary->revision);
  EXPECT_EQ(data.active_document.updated_at, summary->updated_at);
  ASSERT_EQ(data.active_document.blocks.size(), 1u);
  EXPECT_EQ(data.active_document.blocks[0].content, "");

  // The trace is still installed, but the global is null again, so this answer is read without
  // interference.
  const BootstrapData after = VALUE_OR_FAIL(bootstrap_data(reader));
  EXPECT_EQ(after.active_document.title, "Renamed elsewhere");
  EXPECT_EQ(after.documents.front().title, "Renamed elsewhere");
  // The old summary plus the single increment made by the writer: a second commit would show up
  // here.
  EXPECT_EQ(after.active_document.revision, summary->revision + 1);
  EXPECT_EQ(after.active_document.blocks[0].content, "written elsewhere");
  // The read transaction ended with the answer.
  EXPECT_FALSE(store_database(reader).in_transaction());
}

}  // namespace
}  // namespace orvo::storage
