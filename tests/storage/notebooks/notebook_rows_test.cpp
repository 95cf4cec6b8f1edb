/*
 * Checks the row-level functions beneath the notebook store: name and batch validation, upsert,
 * the active-notebook check, listings and counts. The two NotebookNames tests need no database and
 * walk tables of inputs. The NotebookRowsTest cases get a fresh in-memory store with a second
 * workspace, write rows through insert_notebook or raw SQL, then read them back through the
 * functions under test. Raw SQL serves for states those functions would not write themselves, such
 * as a malformed timestamp.
 */
#include "storage/notebooks/notebook_rows.h"
#include "storage/store_handle/store_handle_internal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/repository/row_readers.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using core::model::Notebook;

// The number is not padded, so text order differs from counting order: doc-10 sorts before doc-2.
// The batch test relies on this to tell sorted output from its input.
std::string row_doc_id(int i) { return "doc-" + std::to_string(i); }

// Offsets count from 2025-03-01T00:00:00Z, so at(3600) is 01:00 that day and at(-100) falls just
// before the base.
core::Timestamp at(std::int64_t seconds) { return core::Timestamp::from_unix(1740787200 + seconds); }

// Creation is fixed at at(0) while `updated` and `deleted` are second offsets. Passing `deleted`
// makes the notebook a tombstone; leaving it out makes it live.
Notebook notebook(std::string id, std::string workspace, std::string name, std::int64_t updated,
                  std::optional<std::int64_t> deleted = std::nullopt) {
  Notebook n{std::move(id), std::move(workspace), std::move(name), at(0), at(updated), std::nullopt};
  if (deleted) n.deleted_at = at(*deleted);
  return n;
}

class NotebookRowsTest : public ::testing::Test {
 protected:
  // The extra workspace gives tests a foreign owner for notebooks. Its timestamps are the
  // placeholder text 't', so a test that parses this row's times would need real values here.
  void SetUp() override {
    auto opened = ProfileStore::in_memory();
    ASSERT_OK(opened);
    m_store.emplace(*std::move(opened));
    ASSERT_OK(db().execute(
        "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('other', 'O', 't', 't')"));
  }
  Database& db() { return store_database(*m_store); }
  std::string ws() { return m_store->bootstrap_state().workspace_id; }
  // Optional because a store comes out of a factory that can fail; SetUp fills it, and db() and
  // ws() dereference it without a check.
  std::optional<ProfileStore> m_store;
};

TEST(NotebookNames, NormalisationTrimsAndBoundsTheName) {
  struct Case {
    std::string name;
    std::string result;  // empty: refused with `error`
    std::string error;
  };
  // Each of these characters takes three bytes in UTF-8, so this name is 600 bytes long yet
  // accepted, while 201 ASCII letters are refused. The limit of 200 therefore counts characters,
  // not bytes.
  std::string cjk_200;
  for (int i = 0; i < 200; ++i) cjk_200 += "笔";
  // Trimming touches just the ends: the double space inside the first name survives. The
  // ideographic space U+3000 counts as blank too. The name with an embedded NUL is only ten bytes
  // long but is refused with the same message as an overlong one; its explicit length keeps the
  // literal from ending at the NUL.
  const Case cases[] = {
      {"  Two  words \t", "Two  words", ""},
      {cjk_200, cjk_200, ""},
      {cjk_200 + "记", "", "notebook name exceeds the supported limit"},
      {std::string(201, 'a'), "", "notebook name exceeds the supported limit"},
      {" \u3000\t", "", "notebook name cannot be empty"},
      {"", "", "notebook name cannot be empty"},
      {std::string("nul\0inside", 10), "", "notebook name exceeds the supported limit"},
  };
  for (const Case& c : cases) {
    auto result = normalize_notebook_name(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(VALUE_OR_FAIL(std::move(result)), c.result);
    } else {
      EXPECT_EQ(result.error(), StorageError::invalid_data(c.error)) << c.name;
    }
  }
}

TEST(NotebookNames, DocumentBatchIsSortedUniqueAndBounded) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> result;
    std::string error;
  };
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back(row_doc_id(i));
  std::vector<std::string> too_many = thousand;
  too_many.push_back("");  // never examined: the count is checked first
  // Expected order is plain byte order of the strings, the order std::sort gives.
  std::vector<std::string> sorted_thousand = thousand;
  std::sort(sorted_thousand.begin(), sorted_thousand.end());
  // IDs are compared untrimmed: " a" and "a" are two documents, and the space sorts first. Exactly
  // 1000 IDs pass and 1001 do not. The last case holds both a blank and a duplicate, which pins
  // the blank check ahead of the uniqueness check.
  const Case cases[] = {
      {{"b", "a"}, {"a", "b"}, ""},
      {{"a", " a"}, {" a", "a"}, ""},
      {{}, {}, "at least one document is required"},
      {thousand, sorted_thousand, ""},
      {too_many, {}, "too many documents in one notebook move"},
      {{"a", "a"}, {}, "document IDs must be unique within a notebook move"},
      {{"a", " ", "a"}, {}, "document ID cannot be empty"},
  };
  for (const Case& c : cases) {
    auto result = validate_document_batch(c.ids);
    if (c.error.empty()) {
      EXPECT_EQ(VALUE_OR_FAIL(std::move(result)), c.result);
    } else {
      EXPECT_EQ(result.error(), StorageError::invalid_data(c.error));
    }
  }
}

TEST_F(NotebookRowsTest, UpsertNeverRevivesATombstone) {
  struct Case {
    std::string_view name;
    std::optional<Notebook> local;
    Notebook incoming;
    Notebook expected;
  };
  // Existing live rows take the incoming name, update time and deletion, even when the incoming
  // update is older (3 against 9), so the upsert does no newest-wins comparison. Once the local
  // row is a tombstone nothing changes, whether the incoming row is live or deleted.
  const Case cases[] = {
      {"absent, deleted incoming", std::nullopt, notebook("n", ws(), "In", 5, 5),
       notebook("n", ws(), "In", 5, 5)},
      {"live, live incoming older", notebook("n", ws(), "Local", 9), notebook("n", ws(), "In", 3),
       notebook("n", ws(), "In", 3)},
      {"live, deleted incoming", notebook("n", ws(), "Local", 9), notebook("n", ws(), "In", 12, 12),
       notebook("n", ws(), "In", 12, 12)},
      {"tombstone, live incoming", notebook("n", ws(), "Local", 9, 9), notebook("n", ws(), "In", 20),
       notebook("n", ws(), "Local", 9, 9)},
      {"tombstone, deleted incoming", notebook("n", ws(), "Local", 9, 9), notebook("n", ws(), "In", 20, 20),
       notebook("n", ws(), "Local", 9, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases reuse the ID "n", so the previous row has to go first.
    ASSERT_OK(db().execute("DELETE FROM notebooks"));
    if (c.local) ASSERT_OK(insert_notebook(db(), *c.local));
    Notebook incoming = c.incoming;
    incoming.workspace_id = "other";  // never moves a notebook that exists
    incoming.created_at = at(-100);   // nor changes its creation
    // With no local row the upsert inserts the incoming values as given, so the altered workspace
    // and creation time would end up in the row and miss the expectation.
    if (!c.local) incoming = c.incoming;
    ASSERT_OK(upsert_notebook(db(), incoming));
    EXPECT_EQ(VALUE_OR_FAIL(load_notebook(db(), "n")), c.expected);
  }
}

TEST_F(NotebookRowsTest, EnsureActiveNotebookChecksInOrder) {
  ASSERT_OK(insert_notebook(db(), notebook("live", ws(), "Live", 0)));
  ASSERT_OK(insert_notebook(db(), notebook("dead", ws(), "Dead", 0, 1)));
  // Both foreign and deleted, so the error it draws shows which of the two checks runs first.
  ASSERT_OK(insert_notebook(db(), notebook("foreign-dead", "other", "F", 0, 1)));
  ASSERT_OK(ensure_active_notebook(db(), ws(), "live"));
  // The order pinned here is blank ID, missing row, wrong workspace, then deletion. A blank ID is
  // reported as invalid data rather than as not found.
  EXPECT_EQ(ensure_active_notebook(db(), ws(), "   ").error(),
            StorageError::invalid_data("notebook ID cannot be empty"));
  EXPECT_EQ(ensure_active_notebook(db(), ws(), "nope").error(), StorageError::not_found("notebook", "nope"));
  EXPECT_EQ(ensure_active_notebook(db(), ws(), "foreign-dead").error(),
            StorageError::invalid_data("notebook belongs to another workspace"));
  EXPECT_EQ(ensure_active_notebook(db(), ws(), "dead").error(),
            StorageError::invalid_data("notebook is deleted"));
  // Loading by ID still returns a tombstone; filtering out deleted notebooks is left to callers
  // such as ensure_active_notebook.
  EXPECT_EQ(VALUE_OR_FAIL(load_notebook(db(), "dead"))->deleted_at, at(1));
}

TEST_F(NotebookRowsTest, ListingsOrderAndConvertTimestamps) {
  // Rows go in as n3, n1, n2, so neither listing can pass by returning insertion order.
  ASSERT_OK(insert_notebook(db(), notebook("n3", ws(), "beta", 0)));
  ASSERT_OK(insert_notebook(db(), notebook("n1", ws(), "Alpha", 0)));
  ASSERT_OK(insert_notebook(db(), notebook("n2", ws(), "alpha", 0)));
  ASSERT_OK(insert_notebook(db(), notebook("n0", ws(), "Gone", 0, 2)));
  // 09:00 at +08:00 is 01:00 UTC, which the load below must turn into at(3600).
  ASSERT_OK(db().execute("UPDATE notebooks SET created_at = '2025-03-01T09:00:00+08:00' WHERE id = 'n3'"));
  std::vector<std::string> live;
  for (const Notebook& n : VALUE_OR_FAIL(m_store->notebooks().list_notebooks(ws()))) live.push_back(n.id);
  EXPECT_EQ(live, (std::vector<std::string>{"n1", "n2", "n3"}));
  std::vector<std::string> all;
  for (const Notebook& n : VALUE_OR_FAIL(list_all_notebooks(db(), ws()))) all.push_back(n.id);
  // The full listing includes the tombstone and follows the ID: n0 is named "Gone" and would not
  // come first by name.
  EXPECT_EQ(all, (std::vector<std::string>{"n0", "n1", "n2", "n3"}));
  EXPECT_EQ(VALUE_OR_FAIL(load_notebook(db(), "n3"))->created_at, at(3600));
  // Inserted times are stored as UTC text with nine fractional digits.
  EXPECT_EQ(VALUE_OR_FAIL(query_optional_string(db(), "SELECT created_at FROM notebooks WHERE id = 'n1'")),
            "2025-03-01T00:00:00.000000000Z");

  // Text that is not a timestamp fails the single load, and one such row fails the whole listing
  // instead of being skipped.
  ASSERT_OK(db().execute("UPDATE notebooks SET updated_at = 'later' WHERE id = 'n2'"));
  auto loaded = load_notebook(db(), "n2");
  ASSERT_ERROR(loaded);
  EXPECT_EQ(loaded.error().code(), StorageErrc::InvalidData);
  auto listed = m_store->notebooks().list_notebooks(ws());
  ASSERT_ERROR(listed);
  EXPECT_EQ(listed.error().code(), StorageErrc::InvalidData);
}

TEST_F(NotebookRowsTest, WorkspaceLirraAndCountChecks) {
  ASSERT_OK(ensure_workspace(db(), ws()));
  EXPECT_EQ(ensure_workspace(db(), "nope").error(), StorageError::not_found("workspace", "nope"));
  EXPECT_FALSE(VALUE_OR_FAIL(is_lirra_document(db(), m_store->bootstrap_state().inbox_document_id)));
  ASSERT_OK(insert_notebook(db(), notebook("nb", ws(), "NB", 0)));
  // No WHERE clause is needed: the count of 1 below relies on the inbox being the sole document in
  // a fresh store.
  ASSERT_OK(db().execute("UPDATE documents SET notebook_id = 'nb'"));
  EXPECT_EQ(VALUE_OR_FAIL(count_notebook_documents(db(), ws(), "nb")), 1);
  // The count is filtered by workspace as well as notebook, so the same notebook ID yields 0 under
  // another workspace.
  EXPECT_EQ(VALUE_OR_FAIL(count_notebook_documents(db(), "other", "nb")), 0);
}

}  // namespace
}  // namespace orvo::storage
