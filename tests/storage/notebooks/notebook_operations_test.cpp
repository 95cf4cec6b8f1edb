/*
 * Exercises the notebook operations of a profile store against a fresh in-memory database for each
 * test. The tests act through the NotebookStore calls, then read the result back by two other
 * routes: the loading functions and raw SQL on the same database. Successful creates, renames,
 * deletes and moves are expected to leave a JSON record in notebook_mutations, while creating or
 * importing documents leaves none. Refusals are tabulated with their exact messages, and row
 * counts taken before and after show that a refused call stored nothing.
 */
#include "storage/notebooks/notebook_store.h"
#include "storage/store_handle/store_handle_internal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "storage/notebooks/notebook_mutation.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/profile_store/profile_store.h"
#include "tests/storage/first_value.h"
#include "tests/storage/stored_documents.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::model::DocumentStatus;
using core::model::Notebook;
using testing::add_documents;
using testing::DocumentSpec;
using testing::first_value;

// Repeats whole byte sequences, so a multi-byte character stays intact: 200 copies of a three-byte
// UTF-8 character give 600 bytes but 200 characters. A count of zero or less gives an empty
// string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string error_text(const StorageError& error) { return error.message(); }

// The number is not padded, so text order differs from numeric order: "doc-10" sorts before
// "doc-2".
std::string fmt_id(int i) { return "doc-" + std::to_string(i); }

// Gives each test its own store with two workspaces: the bootstrap one, whose ID ws() returns, and
// a second one with the fixed ID "other". Tests need the second to provoke refusals across
// workspaces.
class NotebookOperationsTest : public ::testing::Test {
 protected:
  // A failed ASSERT_OK here is fatal, so GoogleTest skips the test body and no test runs on a
  // store that did not open. The workspace row goes in by plain SQL, after the store has been
  // opened.
  void SetUp() override {
    auto opened = ProfileStore::in_memory();
    ASSERT_OK(opened);
    m_store.emplace(*std::move(opened));
    ASSERT_OK(
        db().execute("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('other', 'O', "
                     "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
  }
  ProfileStore& store() { return *m_store; }
  Database& db() { return store_database(*m_store); }
  std::string ws() { return m_store->bootstrap_state().workspace_id; }
  // Returns the number as text, so callers compare it with std::to_string or a string literal. The
  // table name is joined into the SQL unquoted, so it has to be a plain identifier.
  std::string count(std::string_view table) {
    return first_value(db(), "SELECT count(*) FROM " + std::string(table));
  }

  // A notebook of the other workspace, written directly.
  Notebook foreign_notebook(bool deleted) {
    // One instant serves as the created, updated and, when asked for, deleted time. The IDs are
    // fixed too, so a test can name the rows as "foreign" and "foreign-deleted" without keeping
    // the returned value.
    const core::Timestamp t = core::Timestamp::from_unix(1740787200);
    Notebook n{deleted ? "foreign-deleted" : "foreign", "other", "Foreign", t, t, std::nullopt};
    if (deleted) n.deleted_at = t;
    EXPECT_TRUE(insert_notebook(db(), n).has_value());
    return n;
  }

  // Empty until SetUp fills it, because opening a store can fail. The accessors above dereference
  // it unchecked, so they may be used only after the emplace.
  std::optional<ProfileStore> m_store;
};

// Runs accepted and refused names through one loop, counting the accepted ones, so that the totals
// at the end cover both outcomes at once.
TEST_F(NotebookOperationsTest, CreateTrimsAndBoundsTheNameAndRecordsTheCreation) {
  struct Case {
    std::string workspace;  // "" means the default workspace
    std::string name;
    std::string stored;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"", "  Plans \t", "Plans", ""},
      {"", repeat("笔", 200), repeat("笔", 200), ""},
      {"", repeat("笔", 201), "", "invalid local content: notebook name exceeds the supported limit"},
      {"", " \t \u3000", "", "invalid local content: notebook name cannot be empty"},
      {"", std::string("a\0b", 3), "", "invalid local content: notebook name exceeds the supported limit"},
      {" ", "Plans", "", "invalid local content: workspace ID cannot be empty"},
      {"missing", "Plans", "", "workspace missing was not found"},
  };
  int created = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto notebook = store().notebooks().create_notebook(c.workspace.empty() ? ws() : c.workspace, c.name);
    // A non-empty error marks a refusal. The continue keeps such a case out of the created count
    // and away from the checks that dereference the result.
    if (!c.error.empty()) {
      ASSERT_FALSE(notebook.has_value());
      EXPECT_EQ(error_text(notebook.error()), c.error);
      continue;
    }
    ASSERT_OK(notebook);
    ++created;
    EXPECT_EQ(notebook->name, c.stored);
    EXPECT_EQ(notebook->created_at, notebook->updated_at);
    EXPECT_FALSE(notebook->deleted_at.has_value());
    // Reading the row back shows that the returned notebook is what was stored, not merely what
    // was asked for.
    auto loaded = load_notebook(db(), notebook->id);
    ASSERT_OK(loaded);
    EXPECT_EQ(*loaded, *notebook);
  }
  // Refusals wrote nothing; each creation left exactly one record.
  EXPECT_EQ(count("notebooks"), std::to_string(created));
  EXPECT_EQ(count("notebook_mutations"), std::to_string(created));
  // Narrows the count to 'create' records still marked 'local', so a record of another kind or
  // sync state cannot make up the total.
  EXPECT_EQ(
      first_value(db(),
                  "SELECT count(*) FROM notebook_mutations WHERE "
                  "json_extract(payload_json, '$.operation.kind') = 'create' AND sync_status = 'local'"),
      std::to_string(created));
}

// Creates names out of order, with a duplicate and a deleted entry, so that sorting, tie-breaking
// and filtering all show in one listing.
TEST_F(NotebookOperationsTest, ListingOrdersByNameIgnoringAsciiCaseThenById) {
  std::vector<Notebook> made;
  // A plain byte order would put "Beta" and "Same" ahead of "alpha", so the mixed case matters.
  // "Same" appears twice, at indexes 1 and 4, to force the tie-break on ID, and "gone" at index 5
  // is deleted below.
  for (const char* name : {"gamma", "Same", "alpha", "Beta", "Same", "gone"}) {
    made.push_back(VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), name)));
  }
  ASSERT_OK(store().notebooks().delete_notebook(ws(), made[5].id));
  // The store assigns the IDs, so which "Same" comes first is not known in advance. Sorting the
  // two here gives the order the listing must follow.
  std::vector<std::string> same_ids = {made[1].id, made[4].id};
  std::sort(same_ids.begin(), same_ids.end());

  const std::vector<Notebook> listed = VALUE_OR_FAIL(store().notebooks().list_notebooks(ws()));
  std::vector<std::string> names;
  std::vector<std::string> ids;
  for (const Notebook& n : listed) {
    names.push_back(n.name);
    ids.push_back(n.id);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma", "Same", "Same"}));
  EXPECT_EQ(ids[3], same_ids[0]);
  EXPECT_EQ(ids[4], same_ids[1]);
  // A deleted notebook keeps its row and name; a blank or unknown workspace lists nothing.
  EXPECT_EQ(first_value(db(), "SELECT name FROM notebooks WHERE deleted_at = updated_at"), "gone");
  EXPECT_TRUE(VALUE_OR_FAIL(store().notebooks().list_notebooks("")).empty());
  EXPECT_TRUE(VALUE_OR_FAIL(store().notebooks().list_notebooks("missing")).empty());
}

TEST_F(NotebookOperationsTest, RenameMovesUpdatedAtAndRecordsTheNewName) {
  const Notebook created = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Old"));
  const Notebook renamed = VALUE_OR_FAIL(store().notebooks().rename_notebook(ws(), created.id, "  New  "));
  EXPECT_EQ(renamed.name, "New");
  EXPECT_EQ(renamed.created_at, created.created_at);
  // Not a strict comparison, because the create and the rename may fall on the same clock reading.
  EXPECT_GE(renamed.updated_at, created.updated_at);
  EXPECT_EQ(VALUE_OR_FAIL(load_notebook(db(), created.id)), renamed);
  // The same name again is still a rename with its own record.
  ASSERT_OK(store().notebooks().rename_notebook(ws(), created.id, "New"));
  // Sorting by rowid after created_at keeps records with equal timestamps in the order they were
  // inserted. The three names come from the create, the trimmed rename and the repeated rename.
  EXPECT_EQ(first_value(db(),
                        "SELECT group_concat(json_extract(payload_json, '$.operation.notebook.name'), ',') "
                        "FROM (SELECT payload_json FROM notebook_mutations ORDER BY created_at, rowid)"),
            "Old,New,New");
}

// Feeds each operation notebook IDs that are blank, unknown, deleted or foreign. Where an ID
// breaks two rules at once, the message shows which rule is tested first.
TEST_F(NotebookOperationsTest, RefusalsComeInTheOrderOfEachOperationsChecks) {
  const Notebook live = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Live"));
  const Notebook gone = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Gone"));
  ASSERT_OK(store().notebooks().delete_notebook(ws(), gone.id));
  foreign_notebook(false);
  foreign_notebook(true);
  add_documents(store(), {{.id = "d1", .title = "D1", .paragraphs = {"x"}}});
  // Taken after the setup, whose own creates and delete have already left records, so a later
  // difference could come only from the refused calls.
  const std::string mutations_before = count("notebook_mutations");

  enum class Op { Rename, Delete, MoveInto, CreateIn };
  struct Case {
    Op op;
    std::string notebook_id;
    std::string error;
  };
  // Blank IDs get their own message, not "was not found", so the blank check comes before the
  // lookup. The names and the document passed along are valid throughout, which leaves the
  // notebook ID as the sole cause of a refusal.
  const Case cases[] = {
      {Op::Rename, " ", "invalid local content: notebook ID cannot be empty"},
      {Op::Delete, "", "invalid local content: notebook ID cannot be empty"},
      {Op::MoveInto, "\t", "invalid local content: notebook ID cannot be empty"},
      {Op::CreateIn, "", "invalid local content: notebook ID cannot be empty"},
      {Op::Rename, "nope", "notebook nope was not found"},
      {Op::Delete, "nope", "notebook nope was not found"},
      {Op::MoveInto, "nope", "notebook nope was not found"},
      {Op::Rename, gone.id, "invalid local content: deleted notebook cannot be renamed"},
      {Op::Delete, gone.id, "invalid local content: notebook is already deleted"},
      {Op::MoveInto, gone.id, "invalid local content: notebook is deleted"},
      {Op::CreateIn, gone.id, "invalid local content: notebook is deleted"},
      {Op::Rename, "foreign", "invalid local content: notebook belongs to another workspace"},
      {Op::Delete, "foreign", "invalid local content: notebook belongs to another workspace"},
      {Op::MoveInto, "foreign", "invalid local content: notebook belongs to another workspace"},
      // A deleted notebook of another workspace: rename and delete test the
      // deletion first, the target check the workspace first.
      {Op::Rename, "foreign-deleted", "invalid local content: deleted notebook cannot be renamed"},
      {Op::Delete, "foreign-deleted", "invalid local content: notebook is already deleted"},
      {Op::MoveInto, "foreign-deleted", "invalid local content: notebook belongs to another workspace"},
      {Op::CreateIn, "foreign-deleted", "invalid local content: notebook belongs to another workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    SCOPED_TRACE(c.notebook_id);
    // The four operations return different result types, so each branch copies just its error here
    // and the checks after the switch can be shared. It stays empty if a call unexpectedly
    // succeeds, which the ASSERT below catches before the dereference.
    std::optional<StorageError> error;
    switch (c.op) {
      case Op::Rename:
        if (auto r = store().notebooks().rename_notebook(ws(), c.notebook_id, "Name"); !r) error = r.error();
        break;
      case Op::Delete:
        if (auto r = store().notebooks().delete_notebook(ws(), c.notebook_id); !r) error = r.error();
        break;
      case Op::MoveInto:
        if (auto r = store().notebooks().move_documents_to_notebook(ws(), {"d1"}, c.notebook_id); !r)
          error = r.error();
        break;
      case Op::CreateIn:
        if (auto r = store().notebooks().create_document_in_notebook(ws(), "T", c.notebook_id); !r)
          error = r.error();
        break;
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), c.error);
  }
  EXPECT_EQ(count("notebook_mutations"), mutations_before);
  // Document d1 started outside any notebook and was offered to each refused move, so a single
  // non-null notebook_id would mean that one of them had written.
  EXPECT_EQ(first_value(db(), "SELECT count(*) FROM documents WHERE notebook_id IS NOT NULL"), "0");
  EXPECT_EQ(VALUE_OR_FAIL(load_notebook(db(), live.id))->name, "Live");
}

// Deleting a notebook detaches its documents without counting as an edit to them: notebook_id is
// cleared, while revision, updated_at and sync_status keep their values.
TEST_F(NotebookOperationsTest, DeleteEmptiesTheNotebookWithoutTouchingItsDocuments) {
  const Notebook full = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Full"));
  const Notebook empty = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Empty"));
  add_documents(store(), {{.id = "d1", .title = "One", .paragraphs = {"a"}, .notebook_id = full.id},
                          {.id = "d2", .title = "Two", .paragraphs = {"b"}, .notebook_id = full.id},
                          {.id = "d3",
                           .title = "Three",
                           .paragraphs = {"c"},
                           .status = DocumentStatus::Archived,
                           .notebook_id = full.id},
                          {.id = "d4", .title = "Four", .paragraphs = {"d"}}});
  // Joins the columns that must survive the delete into one string for comparison. The notebook_id
  // column is left out because it is the one expected to change.
  const std::string before =
      first_value(db(), "SELECT group_concat(id || revision || updated_at || sync_status) FROM documents");

  const DeleteNotebookOutcome outcome = VALUE_OR_FAIL(store().notebooks().delete_notebook(ws(), full.id));
  // Counts d1, d2 and the archived d3, so status does not matter here. The fourth document, d4,
  // was never in the notebook.
  EXPECT_EQ(outcome.affected_document_count, 3u);
  // The deletion time doubles as the update time, so both fields must hold the same instant.
  EXPECT_EQ(outcome.notebook.deleted_at, outcome.notebook.updated_at);
  EXPECT_EQ(VALUE_OR_FAIL(load_notebook(db(), full.id)), outcome.notebook);
  EXPECT_EQ(first_value(db(), "SELECT count(*) FROM documents WHERE notebook_id IS NOT NULL"), "0");
  EXPECT_EQ(
      first_value(db(), "SELECT group_concat(id || revision || updated_at || sync_status) FROM documents"),
      before);
  EXPECT_EQ(VALUE_OR_FAIL(store().notebooks().delete_notebook(ws(), empty.id)).affected_document_count, 0u);

  // The record carries the deleted notebook and no count.
  EXPECT_EQ(
      first_value(db(),
                  "SELECT json_extract(payload_json, '$.operation.notebook.deletedAt') = "
                  "json_extract(payload_json, '$.createdAt') AND "
                  "json_extract(payload_json, '$.operation.notebook.updatedAt') = "
                  "json_extract(payload_json, '$.createdAt') AND "
                  "json_extract(payload_json, '$.operation.affectedDocumentCount') IS NULL "
                  "FROM notebook_mutations WHERE json_extract(payload_json, '$.operation.notebook.id') = '" +
                      full.id + "' AND json_extract(payload_json, '$.operation.kind') = 'delete'"),
      "1");
  // Tests the JSON writer alone. The value of empty predates its deletion, which does no harm
  // because the expected text is built from that same value.
  core::json::JsonWriter json;
  write_delete_notebook_outcome(json, DeleteNotebookOutcome{empty, 0});
  EXPECT_EQ(json.take(),
            "{\"notebook\":" + core::model::notebook_json(empty) + ",\"affectedDocumentCount\":0}");
}

// Follows one move from the returned summaries to the stored record, then moves one document back
// out to cover the null target.
TEST_F(NotebookOperationsTest, MoveSortsTheIdsAndRecordsThemInThatOrder) {
  const Notebook target = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Target"));
  // Insertion order and update time both give c, a, b, and the request below uses that order too.
  // A result of a, b, c can therefore come only from sorting by ID.
  add_documents(store(), {{.id = "c", .title = "C", .paragraphs = {"c"}, .updated_second = 5},
                          {.id = "a", .title = "A", .paragraphs = {"a"}, .updated_second = 6},
                          {.id = "b", .title = "B", .paragraphs = {"b"}, .updated_second = 7}});

  const MoveDocumentsOutcome moved =
      VALUE_OR_FAIL(store().notebooks().move_documents_to_notebook(ws(), {"c", "a", "b"}, target.id));
  std::vector<std::string> ids;
  for (const auto& summary : moved.documents) {
    ids.push_back(summary.id);
    EXPECT_EQ(summary.notebook_id, target.id);
    // Moving a document does not advance its revision.
    EXPECT_EQ(summary.revision, 0);
    // What the document read whole summarises to after the move.
    EXPECT_EQ(summary, VALUE_OR_FAIL(store().get_document(summary.id)).summary());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(first_value(db(), "SELECT count(*) FROM documents WHERE notebook_id = '" + target.id + "'"), "3");

  // The stored record reads back with the strict reader and through SQLite's JSON functions.
  const std::string payload = first_value(
      db(),
      "SELECT payload_json FROM notebook_mutations WHERE json_extract(payload_json, '$.operation.kind') = "
      "'moveDocuments'");
  const NotebookMutation record = VALUE_OR_FAIL(parse_notebook_mutation(payload));
  // std::get throws if the record holds another kind of operation, so this line also checks the
  // parsed type.
  const auto& operation = std::get<DocumentsMoved>(record.operation);
  EXPECT_EQ(operation.document_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(operation.notebook_id, target.id);
  // The move and its record share one timestamp, so the two must be equal, not just close.
  EXPECT_EQ(operation.moved_at, record.created_at);
  EXPECT_EQ(record.workspace_id, ws());
  EXPECT_EQ(record.device_id, store().bootstrap_state().device_id);
  EXPECT_EQ(
      first_value(db(),
                  "SELECT json_extract(payload_json, '$.operation.documentIds') FROM notebook_mutations "
                  "WHERE json_extract(payload_json, '$.operation.kind') = 'moveDocuments'"),
      "[\"a\",\"b\",\"c\"]");

  // Out of every notebook: null target, summaries without a notebook.
  const MoveDocumentsOutcome out =
      VALUE_OR_FAIL(store().notebooks().move_documents_to_notebook(ws(), {"b"}, std::nullopt));
  // Must be fatal, since the lines below index the first summary.
  ASSERT_EQ(out.documents.size(), 1u);
  EXPECT_FALSE(out.documents[0].notebook_id.has_value());
  // json_type returns the text "null" for a key that is present with a null value, but SQL NULL
  // for an absent key, so this proves the key is written. The first ID selects the right record:
  // the earlier move starts with "a", this one with "b".
  EXPECT_EQ(first_value(db(),
                        "SELECT json_type(payload_json, '$.operation.notebookId') FROM notebook_mutations "
                        "WHERE json_extract(payload_json, '$.operation.documentIds[0]') = 'b'"),
            "null");
  core::json::JsonWriter json;
  write_move_documents_outcome(json, out);
  EXPECT_EQ(json.take(), "{\"documents\":[" + core::model::document_summary_json(out.documents[0]) + "]}");
}

// Most lists mix movable documents with one bad entry. If documents were written as they were
// checked, the movable ones would be left in the target notebook, and the count at the end would
// show it.
TEST_F(NotebookOperationsTest, MoveChecksEveryDocumentBeforeWritingAny) {
  const Notebook target = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Target"));
  add_documents(store(), {{.id = "a", .title = "A", .paragraphs = {"a"}},
                          {.id = "b", .title = "B", .paragraphs = {"b"}, .status = DocumentStatus::Archived},
                          {.id = "c", .title = "C", .paragraphs = {"c"}},
                          {.id = "foreign", .title = "F", .paragraphs = {"f"}, .workspace_id = "other"},
                          {.id = "lirra", .title = "L", .paragraphs = {"l"}}});
  // This row ties the document to the 'lirra' provider, the link that the refusal of Lirra
  // documents needs. The 't' values are mere filler for the time columns.
  ASSERT_OK(
      db().execute("INSERT INTO document_sources (source_id, provider, external_subject_id, "
                   "external_task_id, document_id, "
                   "created_at, updated_at) VALUES ('s1', 'lirra', 'subject', 'task', 'lirra', 't', 't')"));
  const std::string mutations_before = count("notebook_mutations");

  struct Case {
    std::string workspace;
    std::vector<std::string> ids;
    std::optional<std::string> target;
    std::string error;
  };
  // An empty workspace field again means the default one. The Lirra document is refused with a
  // null target as well, so the rule covers moving out of notebooks too. In the last row, document
  // a does not belong to "missing", yet the unknown workspace is what gets reported, so that check
  // comes first.
  const Case cases[] = {
      {"", {"c", "b", "a"}, target.id, "invalid local content: only active documents can move to a notebook"},
      {"",
       {"a", "a"},
       target.id,
       "invalid local content: document IDs must be unique within a notebook move"},
      {"", {"a", " "}, target.id, "invalid local content: document ID cannot be empty"},
      {"", {}, target.id, "invalid local content: at least one document is required"},
      {"", {"a", "zz"}, target.id, "document zz was not found"},
      {"", {"a", "foreign"}, target.id, "invalid local content: documents cannot move across workspaces"},
      {"", {"lirra"}, target.id, "invalid local content: Lirra documents cannot move to a notebook"},
      {"", {"lirra"}, std::nullopt, "invalid local content: Lirra documents cannot move to a notebook"},
      {" ", {"a"}, target.id, "invalid local content: workspace ID cannot be empty"},
      {"missing", {"a"}, std::nullopt, "workspace missing was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto moved = store().notebooks().move_documents_to_notebook(c.workspace.empty() ? ws() : c.workspace,
                                                                c.ids, c.target);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().message(), c.error);
  }
  EXPECT_EQ(first_value(db(), "SELECT count(*) FROM documents WHERE notebook_id IS NOT NULL"), "0");
  EXPECT_EQ(count("notebook_mutations"), mutations_before);
}

// Tries both sides of the limit: 1001 IDs are refused and exactly 1000 are accepted.
TEST_F(NotebookOperationsTest, AMoveTakesAtMostOneThousandDocuments) {
  std::vector<DocumentSpec> specs;
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    ids.push_back(fmt_id(i));
    specs.push_back({.id = ids.back(), .title = "T", .paragraphs = {"p"}});
  }
  add_documents(store(), specs);
  const Notebook target = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Big"));

  std::vector<std::string> too_many = ids;
  // No document "extra" exists, yet the refusal speaks of the number of documents and not of a
  // missing one, so the size is checked before the lookup.
  too_many.push_back("extra");
  auto refused = store().notebooks().move_documents_to_notebook(ws(), too_many, target.id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid local content: too many documents in one notebook move");

  const MoveDocumentsOutcome moved =
      VALUE_OR_FAIL(store().notebooks().move_documents_to_notebook(ws(), ids, target.id));
  EXPECT_EQ(moved.documents.size(), 1000u);
  // The refused call must have left no record, since only the accepted move, with its 1000 IDs, is
  // expected here.
  EXPECT_EQ(first_value(db(),
                        "SELECT json_array_length(payload_json, '$.operation.documentIds') FROM "
                        "notebook_mutations WHERE json_extract(payload_json, '$.operation.kind') = "
                        "'moveDocuments'"),
            "1000");
}

// Covers creating an empty document and importing prepared blocks. The record count taken at the
// start is compared at the very end, so it spans the successes as well as the refusals.
TEST_F(NotebookOperationsTest, DocumentsAreCreatedInANotebookWithoutARecord) {
  const Notebook notebook = VALUE_OR_FAIL(store().notebooks().create_notebook(ws(), "Home"));
  const std::string mutations_before = count("notebook_mutations");

  const core::model::Document created =
      VALUE_OR_FAIL(store().notebooks().create_document_in_notebook(ws(), "  Notes  ", notebook.id));
  EXPECT_EQ(created.title, "Notes");
  EXPECT_EQ(created.revision, 0);
  EXPECT_EQ(created.notebook_id, notebook.id);
  // A new document is not without blocks: it starts with one empty paragraph. The check is fatal
  // because the next lines index that block.
  ASSERT_EQ(created.blocks.size(), 1u);
  EXPECT_EQ(created.blocks[0].kind, core::model::BlockKind::Paragraph);
  EXPECT_EQ(created.blocks[0].content, "");
  EXPECT_EQ(VALUE_OR_FAIL(store().get_document(created.id)), created);

  const core::model::Document loose =
      VALUE_OR_FAIL(store().notebooks().create_document_in_notebook(ws(), "Loose", std::nullopt));
  EXPECT_FALSE(loose.notebook_id.has_value());

  // Prepared blocks keep their order; bad input is refused before anything is written.
  const core::model::Document source =
      testing::make_document(store(), {.id = "unused", .title = "x", .paragraphs = {"first", "second"}});
  // Stores the blocks of a document that was only built in memory, and they keep their IDs. That
  // is why the last case below can report unused-b0 as already existing.
  const core::model::Document imported = VALUE_OR_FAIL(
      store().notebooks().import_blocks_in_notebook(ws(), "Imported", source.blocks, notebook.id));
  EXPECT_EQ(VALUE_OR_FAIL(store().get_document(imported.id)).blocks, source.blocks);

  // The new ID avoids a clash with the block just imported. The content is changed but the hash is
  // not, so the mismatch between them is the only fault left.
  core::model::Blocks tampered = {source.blocks[0]};
  tampered[0].id = "fresh";
  tampered[0].content = "changed";
  struct Case {
    std::string title;
    std::string workspace;
    core::model::Blocks blocks;
    std::string error;
  };
  // Rows with two faults fix the order of the checks: a blank title is reported before the lack of
  // blocks, and an unknown workspace before the bad hash.
  const Case cases[] = {
      {" ", ws(), {}, "invalid local content: document title cannot be empty"},
      {"T", "missing", tampered, "workspace missing was not found"},
      {"T", ws(), {}, "a document must contain at least one block"},
      {"T", ws(), tampered, "invalid local content: block fresh content hash does not match its content"},
      {"T", ws(), source.blocks, "block unused-b0 already exists"},
  };
  // Taken after the three successful documents, so it is a baseline for the refusals alone.
  const std::string documents_before = count("documents");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto refused =
        store().notebooks().import_blocks_in_notebook(c.workspace, c.title, c.blocks, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.error);
  }
  auto blank_title = store().notebooks().create_document_in_notebook(ws(), "\t", std::nullopt);
  ASSERT_FALSE(blank_title.has_value());
  EXPECT_EQ(blank_title.error().message(), "invalid local content: document title cannot be empty");
  EXPECT_EQ(count("documents"), documents_before);
  EXPECT_EQ(count("notebook_mutations"), mutations_before);
}

// A streamed import writes its rows in batches: a document longer than a
// batch, with a block large enough to close a batch early, is stored exactly
// as streamed, search rows included; a stream that fails anywhere, or a block
// the checks refuse, leaves nothing behind.
TEST_F(NotebookOperationsTest, AStreamedImportStoresEveryBlockOrNothing) {
  // Block::create supplies the ID and the content hash, so two calls with the same text still give
  // distinct blocks.
  const auto paragraph = [](std::string text) {
    core::model::BlockContent content;
    content.kind = core::model::BlockKind::Paragraph;
    content.content = std::move(text);
    auto block = core::model::Block::create(std::move(content));
    EXPECT_TRUE(block.has_value());
    return *std::move(block);
  };
  // Builds 700 blocks with new IDs on each call, so a list made later does not clash with one
  // already stored. The two blocks of a million bytes sit side by side in the middle, with small
  // ones before and after them.
  const auto fresh_blocks = [&paragraph] {
    core::model::Blocks made;
    for (int i = 0; i < 700; ++i) made.push_back(paragraph("paragraph " + std::to_string(i)));
    made[300] = paragraph(std::string(1000000, 'x'));
    made[301] = paragraph(std::string(1000000, 'y'));
    return made;
  };
  const core::model::Blocks blocks = fresh_blocks();
  // Wraps a list as the callback the import expects. The list is held by reference and must
  // outlive the import call. The default SIZE_MAX is an index the loop never reaches, so the
  // stream then runs to its end.
  const auto streaming = [](const core::model::Blocks& list, std::size_t fail_after = SIZE_MAX) {
    return [&list, fail_after](const core::model::Document& document,
                               const NotebookStore::AppendBlock& append) -> StorageResult<void> {
      EXPECT_TRUE(document.blocks.empty());
      for (std::size_t i = 0; i < list.size(); ++i) {
        // Tested before the append, so a fail_after of 650 passes on blocks 0 to 649 and then
        // stops, well after the two large blocks. The error is returned from the callback and must
        // become the result of the import.
        if (i == fail_after) return std::unexpected(StorageError::invalid_data("stream failed"));
        // Hands a refusal by append straight back to the import and stops the stream at that
        // block.
        TRY(append(list[i]));
      }
      return {};
    };
  };
  const core::model::Document imported = VALUE_OR_FAIL(
      store().notebooks().import_block_stream(ws(), " Streamed ", std::nullopt, streaming(blocks)));
  EXPECT_EQ(imported.title, "Streamed");
  // A streamed import returns the document without its blocks, so the stored copy is compared in
  // two steps: first its blocks, then, once they are cleared, everything else.
  EXPECT_TRUE(imported.blocks.empty());
  core::model::Document stored = VALUE_OR_FAIL(store().get_document(imported.id));
  EXPECT_EQ(stored.blocks, blocks);
  stored.blocks.clear();
  EXPECT_EQ(stored, imported);
  EXPECT_EQ(first_value(db(),
                        "SELECT count(*) FROM workspace_search WHERE result_kind = 'document_block' AND "
                        "container_id = '" +
                            imported.id + "'"),
            "700");

  add_documents(store(), {{.id = "other-doc", .title = "x", .paragraphs = {"first"}}});
  // Builds the same specification again to get hold of the block that the line above stored,
  // including its ID other-doc-b0.
  const core::model::Document other =
      testing::make_document(store(), {.id = "other-doc", .title = "x", .paragraphs = {"first"}});
  core::model::Blocks tampered = {paragraph("a")};
  tampered[0].content = "changed";
  // New blocks are needed because those of the first import are already stored and would be
  // refused as existing.
  const core::model::Blocks unstored = fresh_blocks();
  core::model::Blocks repeated = fresh_blocks();
  // The faults sit deep in the list, the repeated ID at index 600 and the stored one at index 500,
  // so hundreds of good blocks have been appended before the refusal.
  repeated[600] = repeated[599];
  core::model::Blocks taken = fresh_blocks();
  taken[500] = other.blocks[0];
  struct Case {
    std::string title;
    const core::model::Blocks* blocks;
    std::size_t fail_after;
    std::string error;
  };
  const core::model::Blocks none;
  // Each case keeps a pointer to its list, so the lists above must outlive the loop. Messages that
  // name a generated ID are put together at run time.
  const Case cases[] = {
      {" ", &unstored, SIZE_MAX, "invalid local content: document title cannot be empty"},
      {"T", &none, SIZE_MAX, "a document must contain at least one block"},
      {"T", &unstored, 650, "invalid local content: stream failed"},
      {"T", &tampered, SIZE_MAX,
       "invalid local content: block " + tampered[0].id + " content hash does not match its content"},
      {"T", &repeated, SIZE_MAX,
       "invalid local content: block ID " + repeated[599].id + " appears more than once"},
      {"T", &taken, SIZE_MAX, "block other-doc-b0 already exists"},
  };
  // The three tables are counted separately because an import writes to all of them, and a refusal
  // part way through must leave no document, block or search row.
  const std::string documents_before = count("documents");
  const std::string blocks_before = count("blocks");
  const std::string search_before = count("workspace_search");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto refused = store().notebooks().import_block_stream(ws(), c.title, std::nullopt,
                                                           streaming(*c.blocks, c.fail_after));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.error);
  }
  EXPECT_EQ(count("documents"), documents_before);
  EXPECT_EQ(count("blocks"), blocks_before);
  EXPECT_EQ(count("workspace_search"), search_before);
}

}  // namespace
}  // namespace orvo::storage
