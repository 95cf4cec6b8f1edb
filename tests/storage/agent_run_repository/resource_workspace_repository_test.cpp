/*
 * Checks how selections, manifests and coverage ledgers are written to SQLite, loaded back and
 * refused. Freezing the selection and adding a run row both come before a successful workspace
 * insert, because that insert is compared with the stored selection and its rows refer to the run.
 * Refusals are proved by the exact message and, where writes matter, by a dump of the store before
 * and after. Table cases that alter the database each open their own transaction and leave it
 * uncommitted, so the next case starts from the same rows.
 */
#include "storage/agent_run_repository/resource_workspace_repository.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/storage/agent_run_repository/resource_workspace_store_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {
namespace {

namespace repo = agent_run_repository;
namespace rws = core::resource_workspace;
namespace covs = core::coverage;

// Folds a result into one string, so a single EXPECT_EQ covers both success and the exact refusal
// text. For StorageResult<void> this plain overload wins over the template below, since overload
// resolution prefers a non-template function on an equal match.
std::string rw_outcome(const StorageResult<void>& r) { return r ? std::string("ok") : r.error().message(); }
template <class T>
std::string rw_outcome(const StorageResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}
std::string rw_invalid_text(std::string_view text) { return "invalid local content: " + std::string(text); }

TEST_F(ResourceWorkspaceStoreTest, SelectionIsFrozenOnceAndTheSameOneAgainWritesNothing) {
  ASSERT_OK(freeze(world.selection));
  // Reads the columns directly instead of through load_resource_selection, so an error shared by
  // the writing and loading code can't hide here.
  Statement q =
      MUST(db().prepare("SELECT selection_json, selection_hash, created_at FROM task_resource_selections "
                        "WHERE task_id = 'dt'"));
  ASSERT_TRUE(MUST(q.step()));
  EXPECT_EQ(MUST(q.column_text(0)), rws::resource_selection_json(world.selection));
  EXPECT_EQ(MUST(q.column_text(1)), world.selection.selection_hash);
  EXPECT_EQ(MUST(q.column_text(2)), "2027-01-01T00:00:00Z");

  // Identical again: nothing written, even once the task no longer is queued.
  sql("UPDATE tasks SET status = 'running', attempt = 1 WHERE task_id = 'dt'");
  // Taken after the UPDATE, so the changed status belongs to the baseline and only a write by
  // freeze can make the dumps differ.
  const std::string before = store_dump();
  EXPECT_EQ(rw_outcome(freeze(world.selection)), "ok");
  EXPECT_EQ(store_dump(), before);

  // Any other selection is refused.
  rws::ResourceSelection other = world.selection;
  other.retrieval_policy = rws::ResourceRetrievalPolicy::SearchFirst;
  other.coverage_schema.reset();
  // The hash is recomputed so the altered selection is consistent in itself and is refused for
  // differing from the stored one. The task row is already running here, yet the text is the
  // immutability one, so the stored selection is consulted before the queued state.
  other.selection_hash = MUST(other.compute_hash());
  EXPECT_EQ(rw_outcome(freeze(other)), rw_invalid_text("Resource Selection is immutable after Preflight"));
  EXPECT_EQ(store_dump(), before);

  const auto loaded = MUST(repo::load_resource_selection(db(), "dt"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, world.selection);
  EXPECT_FALSE(MUST(repo::load_resource_selection(db(), "nope")).has_value());
}

// Alters either the stored task row or the task object passed in, one property per case, and
// expects the insert to fail without writing.
TEST_F(ResourceWorkspaceStoreTest, SelectionRefusalsLeaveTheStoreUnchanged) {
  struct Case {
    std::string name;
    // Runs inside the case's transaction before the baseline dump; an empty string skips it.
    std::string setup_sql;
    // Changes only the copy handed to the insert, never the stored row. A null function leaves the
    // copy as it is.
    std::function<void(core::task::AgentTask&)> change_task;
    // The full message, except that "sqlite error" is a marker: that case is compared by error
    // code, not by text.
    std::string expected;
  };
  const std::string not_queued =
      rw_invalid_text("Resource Selection must be frozen with the queued Task before the first Run");
  // Status and attempt are altered in separate cases, so either one alone has to be enough for a
  // refusal.
  const std::vector<Case> cases = {
      {"running", "UPDATE tasks SET status = 'running' WHERE task_id = 'dt'", nullptr, not_queued},
      {"attempt one", "UPDATE tasks SET attempt = 1 WHERE task_id = 'dt'", nullptr, not_queued},
      {"other scope hash", "", [](core::task::AgentTask& t) { t.scope_hash = "other"; }, not_queued},
      {"fast edit task", "",
       [](core::task::AgentTask& t) { t.execution_mode = core::task::TaskExecutionMode::FastEdit; },
       rw_invalid_text("Resource Selection requires a Document Agent task")},
      {"no task row", "", [](core::task::AgentTask& t) { t.id = "missing"; }, "sqlite error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = MUST(db().begin_immediate());
    if (!c.setup_sql.empty()) sql(c.setup_sql);
    // The dump follows the setup SQL, otherwise the setup's own change would look like a write by
    // the refused insert.
    const std::string before = store_dump();
    core::task::AgentTask task = doc_task;
    if (c.change_task) c.change_task(task);
    const auto result = repo::insert_resource_selection(db(), task, world.selection, "x", rw_clock());
    ASSERT_FALSE(result.has_value());
    if (c.expected == "sqlite error") {
      EXPECT_EQ(result.error().code(), StorageErrc::Sqlite);
    } else {
      EXPECT_EQ(result.error().message(), c.expected);
    }
    EXPECT_EQ(store_dump(), before);
  }
}

TEST_F(ResourceWorkspaceStoreTest, WorkspaceWithLedgerWritesManifestLedgerAndRowsThatLoadBack) {
  ASSERT_OK(freeze(world.selection));
  add_run_row();
  const covs::CoverageLedger ledger = world.ledger();
  ASSERT_OK(begin_workspace(&ledger));

  // Fetches six values in one row. The last subquery counts ledger JSON entries for which neither
  // a unit row nor a fragment row has the same id and state.
  Statement q = MUST(db().prepare(
      "SELECT (SELECT selection_hash FROM task_resource_manifests WHERE run_id = 'dr'), "
      "(SELECT created_at FROM task_resource_manifests WHERE run_id = 'dr'), "
      "(SELECT updated_at FROM task_coverage_ledgers WHERE run_id = 'dr'), "
      "(SELECT COUNT(*) FROM task_coverage_units WHERE run_id = 'dr'), "
      "(SELECT COUNT(*) FROM task_coverage_fragments WHERE run_id = 'dr'), "
      // Rows equal the JSON entries, state for state.
      "(SELECT COUNT(*) FROM task_coverage_ledgers l, json_each(l.ledger_json, '$.entries') e "
      " WHERE l.run_id = 'dr' AND NOT EXISTS (SELECT 1 FROM task_coverage_units u WHERE u.run_id = 'dr' "
      "  AND json_extract(e.value, '$.kind') = 'unit' AND u.unit_id = json_extract(e.value, '$.unitId') "
      "  AND u.state = json_extract(e.value, '$.state')) AND NOT EXISTS (SELECT 1 FROM "
      "  task_coverage_fragments f WHERE f.run_id = 'dr' AND json_extract(e.value, '$.kind') = 'fragment' "
      "  AND f.fragment_id = json_extract(e.value, '$.fragmentId') AND f.state = json_extract(e.value, "
      "  '$.state')))"));
  ASSERT_TRUE(MUST(q.step()));
  EXPECT_EQ(MUST(q.column_text(0)), world.selection.selection_hash);
  // One insert stamps the manifest and the ledger with the same time argument.
  EXPECT_EQ(MUST(q.column_text(1)), MUST(q.column_text(2)));
  EXPECT_EQ(MUST(q.column_int64(3)), 2);
  EXPECT_EQ(MUST(q.column_int64(4)), 3);
  // Zero means no JSON entry lacks its row. That query can't see surplus rows, which is why the
  // counts of 2 units and 3 fragments are checked as well.
  EXPECT_EQ(MUST(q.column_int64(5)), 0);

  const auto manifest = MUST(repo::load_resource_manifest(db(), "dr"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(*manifest, world.workspace.manifest);
  const auto loaded = MUST(repo::load_coverage_ledger(db(), "dr", world.selection, world.workspace));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, ledger);

  // A second manifest for the run is a constraint failure.
  const auto again = begin_workspace(&ledger);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().failure_kind(), StorageFailureKind::Constraint);
}

// A null ledger is a valid input: the manifest is still written, no coverage rows appear, and
// loading the ledger gives an empty optional instead of an error.
TEST_F(ResourceWorkspaceStoreTest, RunWithoutLedgerGetsOnlyItsManifest) {
  ASSERT_OK(freeze(world.selection));
  add_run_row();
  ASSERT_OK(begin_workspace(nullptr));
  EXPECT_TRUE(MUST(repo::load_resource_manifest(db(), "dr")).has_value());
  EXPECT_FALSE(MUST(repo::load_coverage_ledger(db(), "dr", world.selection, world.workspace)).has_value());
  Statement q = MUST(db().prepare("SELECT COUNT(*) FROM task_coverage_units"));
  ASSERT_TRUE(MUST(q.step()));
  EXPECT_EQ(MUST(q.column_int64(0)), 0);
}

TEST_F(ResourceWorkspaceStoreTest, WorkspaceRefusalsLeaveTheStoreUnchanged) {
  // Added outside the per-case transactions, so the run row stays in place for every case.
  add_run_row();
  struct Case {
    std::string name;
    // Whether the selection is frozen first. The freeze happens inside the case's transaction and
    // so doesn't carry over to later cases.
    bool frozen;
    std::function<void(rws::ResourceSelection&, covs::CoverageLedger&)> change;
    std::string expected;
  };
  const std::string mismatch = rw_invalid_text("Resource Selection does not match the persisted Preflight");
  // Flipping the lowest bit of the last hash character keeps the length and changes one byte, for
  // example '0' into '1'. The two ledger cases fail in opposite directions: removing the last
  // entry leaves a workspace fragment without an entry, while the copied entry names unit
  // u:000:009, which has no counterpart in a workspace holding only u:000:000 and u:000:001.
  const std::vector<Case> cases = {
      {"no stored selection", false, nullptr, mismatch},
      {"selection one byte off", true,
       [](rws::ResourceSelection& s, covs::CoverageLedger&) { s.selection_hash.back() ^= 1; }, mismatch},
      {"fragment missing from ledger", true,
       [](rws::ResourceSelection&, covs::CoverageLedger& l) { l.payload.entries.pop_back(); },
       rw_invalid_text("Coverage Fragment is missing from its Ledger")},
      {"entry for a unit the workspace lacks", true,
       [](rws::ResourceSelection&, covs::CoverageLedger& l) {
         covs::CoverageLedgerEntry extra = l.payload.entries.front();
         extra.unit_id = "u:000:009";
         l.payload.entries.push_back(extra);
       },
       rw_invalid_text("normalized Coverage rows do not match the Ledger")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = MUST(db().begin_immediate());
    if (c.frozen) ASSERT_OK(freeze(world.selection));
    const std::string before = store_dump();
    rws::ResourceSelection selection = world.selection;
    covs::CoverageLedger ledger = world.ledger();
    if (c.change) c.change(selection, ledger);
    // The caller's savepoint stands for its transaction: it rolls back alone.
    sql("SAVEPOINT rw_case");
    const auto result = repo::insert_resource_workspace(db(), "dr", "dt", selection, world.workspace, &ledger,
                                                        "2027-01-01T00:00:01Z");
    // ROLLBACK TO undoes the work but keeps the savepoint open, so RELEASE is needed to remove it.
    // The dumps are compared only after this, so the test requires that a rollback restores the
    // store, not that the refused insert wrote nothing before it failed.
    sql("ROLLBACK TO rw_case");
    sql("RELEASE rw_case");
    EXPECT_EQ(rw_outcome(result), c.expected);
    EXPECT_EQ(store_dump(), before);
  }
}

TEST_F(ResourceWorkspaceStoreTest, JsonBoundsAcceptTheLimitAndRefuseOneByteMore) {
  struct Case {
    std::string name;
    std::string sql_text;
    std::int64_t limit;
    std::string_view context;
  };
  // The queries echo the bound text with its size, so no oversized row has to be stored. The cast
  // to BLOB makes length count bytes, where on text it would count characters.
  const std::vector<Case> cases = {
      {"selection", "SELECT ?1, length(CAST(?1 AS BLOB))", repo::kMaxSelectionJsonBytes,
       repo::kSelectionContext},
      {"manifest", "SELECT ?1, length(CAST(?1 AS BLOB))", repo::kMaxManifestJsonBytes,
       repo::kManifestContext},
      {"ledger", "SELECT ?1, length(CAST(?1 AS BLOB))", repo::kMaxLedgerJsonBytes, repo::kLedgerContext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at_limit(static_cast<std::size_t>(c.limit), 'x');
    const auto fits = MUST(repo::load_bounded_json(db(), c.sql_text, at_limit, c.limit, c.context));
    EXPECT_EQ(fits, at_limit);
    const auto over = repo::load_bounded_json(db(), c.sql_text, at_limit + "x", c.limit, c.context);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), StorageError::task_context_too_large(std::string(c.context)));
  }
  // The bound "z" never equals 'y', so the query yields no row, and that is an empty optional, not
  // an error.
  EXPECT_FALSE(MUST(repo::load_bounded_json(db(), "SELECT 'x', 1 WHERE ?1 = 'y'", "z", 1, "C")).has_value());
  // UINT64_MAX doesn't fit a signed 64-bit column and is refused instead of wrapping to -1;
  // INT64_MAX is the largest value that passes.
  EXPECT_EQ(rw_outcome(repo::usize_to_i64(UINT64_MAX)), rw_invalid_text("Resource ordinal overflow"));
  EXPECT_EQ(MUST(repo::usize_to_i64(INT64_MAX)), INT64_MAX);
}

// The update takes the hash of the ledger the caller loaded and goes ahead only while that hash is
// still the stored one.
TEST_F(ResourceWorkspaceStoreTest, LedgerUpdateIsACompareAndSwapThatMovesEveryRow) {
  ASSERT_OK(freeze(world.selection));
  add_run_row();
  const covs::CoverageLedger first = world.ledger();
  ASSERT_OK(begin_workspace(&first));
  covs::CoverageLedger next = first;
  ASSERT_OK(next.start_fragment("r:000", "u:000:000", "f:000:000:000"));
  ASSERT_OK(repo::update_coverage_ledger_in_transaction(db(), "dr", world.selection, world.workspace,
                                                        first.hash, next, "2027-01-01T00:00:02Z"));
  EXPECT_EQ(*MUST(repo::load_coverage_ledger(db(), "dr", world.selection, world.workspace)), next);

  // A writer that loaded the older ledger changes nothing.
  covs::CoverageLedger stale = first;
  ASSERT_OK(stale.start_fragment("r:000", "u:000:001", "f:000:001:000"));
  const std::string before = store_dump();
  // The store now holds next, so passing first.hash no longer matches, even though the stale
  // ledger is a legal step from first.
  EXPECT_EQ(rw_outcome(repo::update_coverage_ledger_in_transaction(db(), "dr", world.selection,
                                                                   world.workspace, first.hash, stale, "x")),
            rw_invalid_text("Coverage Ledger changed after the caller loaded it"));
  EXPECT_EQ(store_dump(), before);

  // An entry that lost its row is refused; the caller's rollback restores the ledger row.
  {
    Transaction tx = MUST(db().begin_immediate());
    // Removes the row of the very fragment that the later ledger starts. The call passes
    // next.hash, which is current, so the hash comparison succeeds and the missing row is what
    // gets refused.
    sql("DELETE FROM task_coverage_fragments WHERE fragment_id = 'f:000:001:000'");
    covs::CoverageLedger later = next;
    ASSERT_OK(later.start_fragment("r:000", "u:000:001", "f:000:001:000"));
    EXPECT_EQ(rw_outcome(repo::update_coverage_ledger_in_transaction(db(), "dr", world.selection,
                                                                     world.workspace, next.hash, later, "x")),
              rw_invalid_text("Coverage Ledger entry set changed unexpectedly"));
  }
  EXPECT_EQ(store_dump(), before);
}

TEST_F(ResourceWorkspaceStoreTest, RowCheckFindsEveryDisagreement) {
  ASSERT_OK(freeze(world.selection));
  add_run_row();
  // One fragment is taken through start, observe and cover, so its row carries a digest that a
  // case below can clear. The other unit stays untouched, so a digest on its row contradicts the
  // ledger.
  covs::CoverageLedger ledger = world.ledger();
  ASSERT_OK(ledger.start_fragment("r:000", "u:000:001", "f:000:001:000"));
  ASSERT_OK(ledger.observe_fragment("r:000", "u:000:001", "f:000:001:000"));
  ASSERT_OK(ledger.cover_fragment("r:000", "u:000:001", "f:000:001:000", covs::testing::fragment_digest('b'),
                                  covs::testing::digest_hash('b')));
  ASSERT_OK(begin_workspace(&ledger));

  struct Case {
    std::string name;
    std::string tamper;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unit digest set", "UPDATE task_coverage_units SET digest_id = 'ud_x' WHERE unit_id = 'u:000:000'",
       "normalized Coverage Unit row is invalid"},
      {"fragment digest cleared",
       "UPDATE task_coverage_fragments SET digest_id = NULL WHERE fragment_id = 'f:000:001:000'",
       "normalized Coverage Fragment row is invalid"},
      {"unit row deleted", "DELETE FROM task_coverage_units WHERE unit_id = 'u:000:001'",
       "normalized Coverage Unit rows are incomplete"},
      {"fragment row deleted", "DELETE FROM task_coverage_fragments WHERE fragment_id = 'f:000:000:001'",
       "normalized Coverage Fragment rows are incomplete"},
      {"unit hash changed",
       "UPDATE task_coverage_units SET unit_hash = 'sha256:' || printf('%064d', 0) WHERE unit_id = "
       "'u:000:000'",
       "normalized Coverage Unit row is invalid"},
      {"fragment offsets changed",
       "UPDATE task_coverage_fragments SET byte_end = byte_end + 1 WHERE "
       "fragment_id = 'f:000:000:001'",
       "normalized Coverage Fragment row is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = MUST(db().begin_immediate());
    sql(c.tamper);
    EXPECT_EQ(rw_outcome(repo::validate_normalized_coverage_rows(db(), "dr", world.workspace, ledger)),
              rw_invalid_text(c.expected));
  }
  // Passes only if the tampering of each case was rolled back, which also shows that the refusals
  // came from the tampering and not from the starting rows.
  ASSERT_OK(repo::validate_normalized_coverage_rows(db(), "dr", world.workspace, ledger));

  // A workspace rebuilt without one of the ledger's units finds it stale.
  rws::ResourceWorkspace shrunk = world.workspace;
  // Drops the last unit from the workspace copy while rows and ledger still agree with each other,
  // so the disagreement lies in the workspace alone and has its own message.
  shrunk.items.front().units.pop_back();
  EXPECT_EQ(rw_outcome(repo::validate_normalized_coverage_rows(db(), "dr", shrunk, ledger)),
            rw_invalid_text("Coverage Unit locator is stale"));
}

}  // namespace
}  // namespace orvo::storage::testing
