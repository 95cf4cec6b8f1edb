// Assembling a task's detail, listing, start-up recovery, source snapshots
// and citations.

#include "tests/support/result_assertions.h"

#include <gtest/gtest.h>

#include "core/patch/patch_preview.h"
#include "core/scope/scope_hash.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sources/source_store.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_source_links.h"
#include "storage/tasks/task_store.h"
#include "tests/storage/tasks/task_store_fixture.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage::testing {
namespace {

using core::scope::ScopeLevel;
using core::task::TaskStatus;

using ::orvo::testing::outcome_text;

// Stores a proposal row of `task` for attempt `attempt`.
core::patch::PatchProposal add_proposal(Database& db, const core::task::AgentTask& task, std::string id,
                                        std::int64_t attempt, std::vector<std::string> cited,
                                        std::string status = "rejected",
                                        core::patch::PatchOperations operations = {}) {
  // The row is written with plain SQL instead of through the task store, so a test can choose
  // attempt and status without bringing the task into a matching state first. The document is
  // fixed as d1.
  core::patch::PatchProposal p;
  p.operations = std::move(operations);
  p.id = id;
  p.document_id = "d1";
  p.task_scope = task.scope;
  p.cited_document_ids = std::move(cited);
  p.created_at = kT1;
  auto insert = db.prepare(
      "INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, proposal_json, status, "
      "resolved_at, created_at) VALUES (?1, ?2, 'd1', ?3, ?4, ?5, ?6, ?7)");
  // Checked with EXPECT because the fatal ASSERT macros of GoogleTest work only in functions that
  // return void.
  EXPECT_TRUE(insert.has_value());
  // A pending proposal has no resolution time; one with another status is given kT1.
  const std::optional<std::string> resolved =
      status == "pending" ? std::nullopt : std::optional<std::string>(format_timestamp(kT1));
  const std::string json = MUST(core::patch::patch_proposal_json(p));
  EXPECT_TRUE(
      insert->bind_all(id, task.id, attempt, json, status, resolved, format_timestamp(kT1)).has_value());
  EXPECT_TRUE(insert->run().has_value());
  return p;
}

TEST_F(TaskStoreTest, ProposalsByAttemptThenId) {
  const auto task = add_task("t1");
  // Puts the task on attempt 2, the highest attempt used by the rows below.
  sql("UPDATE tasks SET attempt = 2");
  // The insertion order b, c, a matches neither sort key. Sorting by id alone would give p-a
  // first, but p-c leads because it belongs to attempt 1.
  add_proposal(db(), task, "p-b", 2, {});
  add_proposal(db(), task, "p-c", 1, {});
  add_proposal(db(), task, "p-a", 2, {});
  const auto detail = VALUE_OR_FAIL(store->tasks().get_task("t1"));
  std::vector<std::string> ids;
  for (const auto& p : detail.proposals) ids.push_back(p.proposal.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p-c", "p-a", "p-b"}));
}

TEST_F(TaskStoreTest, WorkspaceReceipt) {
  core::scope::TaskScope scope = core::task::testing::read_only_scope(ScopeLevel::Workspace);
  scope.read_scope.note_ids = {"A", "B", "C"};
  scope.read_scope.frozen_documents = {{"A", 1}, {"B", 1}, {"C", 1}};
  // Removes the blocks that the helper's scope may bring along, so the read scope names whole
  // documents only.
  scope.read_scope.block_ids.clear();
  scope.read_scope.frozen_blocks.clear();
  // B is both read and written. The receipt counts it as created and takes it out of the read
  // list, so A, B, C becomes A, C.
  scope.write_scope.note_ids = {"B"};
  scope.discovery_scope.collection_ids = {"c1"};
  scope.discovery_scope.query = "Q";
  scope.discovery_scope.additional_queries = {"R", "S"};
  // The last argument leaves the task without a document, as fits a workspace-level scope.
  const auto task = add_task("t1", scope, core::task::TaskPurpose::Edit, std::nullopt);
  // Both proposals are stored as rejected, yet their citations count. Y is cited twice and is
  // listed once, which gives X, Y, Z.
  add_proposal(db(), task, "p1", 1, {"X", "Y"});
  add_proposal(db(), task, "p2", 1, {"Y", "Z"});
  const auto detail = VALUE_OR_FAIL(store->tasks().get_task("t1"));
  ASSERT_TRUE(detail.receipt);
  EXPECT_EQ(detail.receipt->read_document_ids, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(detail.receipt->created_document_ids, (std::vector<std::string>{"B"}));
  EXPECT_EQ(detail.receipt->cited_document_ids, (std::vector<std::string>{"X", "Y", "Z"}));
  // The main query comes first and the additional ones follow in their own order.
  EXPECT_EQ(detail.receipt->searched_queries, (std::vector<std::string>{"Q", "R", "S"}));
  EXPECT_EQ(detail.receipt->searched_collection_ids, (std::vector<std::string>{"c1"}));
  // A document-level task has none.
  add_task("t2");
  EXPECT_FALSE(VALUE_OR_FAIL(store->tasks().get_task("t2")).receipt);
}

TEST_F(TaskStoreTest, LatestScopeRequestByRowid) {
  add_task("t1", core::task::testing::read_only_scope(), core::task::TaskPurpose::Conversation);
  // The first request is already resolved, so it does not stand in the way of the pending one
  // inserted next.
  core::task::AgentScopeRequest r{
      "r-b",        "t1",  core::task::AgentScopeRequestKind::EditDocument, "d1",         {},
      std::nullopt, "why", core::task::AgentScopeRequestStatus::Cancelled,  std::nullopt, kT1,
      kT1};
  ASSERT_OK(insert_scope_request(db(), r));
  r.id = "r-a";
  r.status = core::task::AgentScopeRequestStatus::Pending;
  r.resolved_at.reset();
  r.created_at = kT0;  // older by its time, newer by its row
  ASSERT_OK(insert_scope_request(db(), r));
  // A task can hold only one pending request. The new id rules out a clash of keys, so the
  // constraint failure comes from the status.
  r.id = "r-c";
  const auto second_pending = insert_scope_request(db(), r);
  ASSERT_FALSE(second_pending.has_value());
  EXPECT_EQ(second_pending.error().failure_kind(), StorageFailureKind::Constraint);
  const auto detail = VALUE_OR_FAIL(store->tasks().get_task("t1"));
  ASSERT_TRUE(detail.scope_request);
  // r-b has the later creation time and the greater id, so only the row order can select r-a.
  EXPECT_EQ(detail.scope_request->id, "r-a");
  // The flag limits the lookup to pending requests.
  EXPECT_EQ(VALUE_OR_FAIL(load_scope_request_with_filter(db(), "t1", true))->id, "r-a");
  // Once r-a is answered, the pending lookup succeeds with an empty result, while the unfiltered
  // one still finds a request. Its block list is empty because none were asked for.
  sql("UPDATE task_scope_requests SET status = 'answer_only', resolved_at = created_at WHERE request_id = "
      "'r-a'");
  EXPECT_FALSE(VALUE_OR_FAIL(load_scope_request_with_filter(db(), "t1", true)));
  EXPECT_EQ(VALUE_OR_FAIL(load_scope_request_with_filter(db(), "t1", false))->block_ids.size(), 0u);
}

TEST_F(TaskStoreTest, ListingOrder) {
  add_task("t2");
  add_task("t1");
  add_task("t3", core::task::testing::read_only_scope(), core::task::TaskPurpose::Edit, std::nullopt);
  // t1 and t2 share the newest time and t2 was inserted first, so t1 leading shows that the id
  // breaks ties. t3 keeps its older time and comes last.
  sql("UPDATE tasks SET updated_at = '2027-02-01T00:00:00.000000000Z' WHERE task_id IN ('t1', 't2')");
  auto tasks = store->tasks();
  const auto ids = [](const std::vector<core::task::AgentTaskDetail>& details) {
    std::vector<std::string> out;
    for (const auto& d : details) out.push_back(d.task.id);
    return out;
  };
  const std::string workspace = store->bootstrap_state().workspace_id;
  EXPECT_EQ(ids(VALUE_OR_FAIL(tasks.list_tasks(workspace))), (std::vector<std::string>{"t1", "t2", "t3"}));
  // t3 was created without a document, so the filter on d1 drops it.
  EXPECT_EQ(ids(VALUE_OR_FAIL(tasks.list_tasks(workspace, "d1"))), (std::vector<std::string>{"t1", "t2"}));
  // An unknown document is just a filter that matches nothing, but an unknown workspace is an
  // error.
  EXPECT_TRUE(VALUE_OR_FAIL(tasks.list_tasks(workspace, "no-document")).empty());
  EXPECT_EQ(outcome_text(tasks.list_tasks("no-workspace")), "workspace no-workspace was not found");
  EXPECT_EQ(VALUE_OR_FAIL(core::task::agent_task_details_body(std::vector<core::task::AgentTaskDetail>{})),
            "[]");
}

TEST_F(TaskStoreTest, RecoveryPausesWhatItCanLoad) {
  add_task("queued");
  add_task("running");
  add_task("review");
  add_task("corrupt");
  // Prepares one task per situation. The trigger has to go before the last update, since it guards
  // the scope columns. The CASE changes the first hash digit whatever it was and keeps the length:
  // a hash starting with 0 then starts with 1, one starting with 7 then starts with 0.
  sql("UPDATE tasks SET status = 'running', attempt = 1, current_proposal_id = 'p9' WHERE task_id = "
      "'running';"
      "UPDATE tasks SET status = 'awaiting_review', attempt = 1, current_proposal_id = 'p8' WHERE task_id = "
      "'review';"
      "DROP TRIGGER tasks_scope_is_immutable;"
      "UPDATE tasks SET scope_hash = (CASE substr(scope_hash, 1, 1) WHEN '0' THEN '1' ELSE '0' END) || "
      "substr(scope_hash, 2) WHERE task_id = 'corrupt'");
  // Status, time and proposal are captured in one string, so a later comparison shows whether
  // recovery touched the task under review.
  const std::string review_before = first_value(
      db(), "SELECT json_array(status, updated_at, current_proposal_id) FROM tasks WHERE task_id = 'review'");
  // The clock stepped back an hour: reading and recovering still work.
  *clock.now = core::Timestamp::from_unix(kT0.unix_seconds() - 3600);
  ASSERT_OK(store->tasks().get_task("queued"));
  const auto report = VALUE_OR_FAIL(store->tasks().recover_interrupted_tasks());
  // The queued and the running task are paused. The corrupt one is reported by id and does not
  // stop the others from being recovered.
  EXPECT_EQ(report.paused, 2);
  EXPECT_EQ(report.unloadable_task_ids, (std::vector<std::string>{"corrupt"}));
  // The filter also demands a cleared proposal id, so the running task is found only if its p9 was
  // removed.
  EXPECT_EQ(first_value(db(),
                        "SELECT group_concat(task_id) FROM tasks WHERE status = 'paused' AND pause_reason = "
                        "'client_restarted' AND current_proposal_id IS NULL ORDER BY task_id"),
            "queued,running");
  // One instant serves the whole recovery run, so the paused tasks share a single time.
  EXPECT_EQ(first_value(db(), "SELECT COUNT(DISTINCT updated_at) FROM tasks WHERE status = 'paused'"), "1");
  // A task that cannot be loaded is left as it was instead of being paused.
  EXPECT_EQ(first_value(db(), "SELECT status FROM tasks WHERE task_id = 'corrupt'"), "queued");
  EXPECT_EQ(
      first_value(
          db(),
          "SELECT json_array(status, updated_at, current_proposal_id) FROM tasks WHERE task_id = 'review'"),
      review_before);
  EXPECT_EQ(first_value(db(), "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
  const std::string workspace = store->bootstrap_state().workspace_id;
  // Recovery steps over the corrupt task, but a listing that includes it fails as a whole and says
  // why.
  EXPECT_EQ(outcome_text(store->tasks().list_tasks(workspace, "d1")).find("corrupt immutable Scope") !=
                std::string::npos,
            true);
}

TEST_F(TaskStoreTest, ClockSteppedBackStillReads) {
  add_task("t1");
  *clock.now = core::Timestamp::from_unix(kT0.unix_seconds() - 3600);
  ASSERT_OK(store->tasks().get_task("t1"));
  EXPECT_EQ(VALUE_OR_FAIL(store->tasks().list_tasks(store->bootstrap_state().workspace_id)).size(), 1u);
  EXPECT_EQ(VALUE_OR_FAIL(store->tasks().recover_interrupted_tasks()).paused, 1);
  // A task that goes on is still checked against the real time.
  const auto task = VALUE_OR_FAIL(store->tasks().get_task("t1")).task;
  // Measured against the clock that was set back, the scope was frozen in the future, so the
  // identity check refuses it. The first pair of parentheses fetches the time source and the
  // second reads it.
  EXPECT_EQ(task.validate_immutable_identity(clock.clock()()).error().code(),
            core::DomainErrc::ScopeNotFrozen);
}

TEST_F(TaskStoreTest, RecoveryStepRunsWhenTheStoreOpens) {
  orvo::testing::TempDirectory dir;
  const auto path = dir.path() / "profile.sqlite";
  {
    // Opened without recovery, so the task added below is still queued when the file is closed.
    ProfileStore first =
        MUST(ProfileStore::open_durable(path, RecoverInterruptedWork::No, {}, clock.clock()));
    // The fixture's helpers work on its store member, so the new store takes that place while the
    // data is written.
    store = std::make_unique<ProfileStore>(std::move(first));
    add_documents(*store, {{.id = "d1", .title = "One", .paragraphs = {"a"}}});
    add_task("q1");
    // Closes the database before the same file is opened again below.
    store.reset();
  }
  InterruptedWorkRecovery recovery;
  std::vector<std::string> reported;
  // The callback receives the ids of tasks that could not be loaded. It holds a reference to the
  // vector, which must live until the reopening is done.
  add_task_recovery_step(recovery, clock.clock(), [&](std::string_view id) { reported.emplace_back(id); });
  EXPECT_EQ(recovery.step_names(), (std::vector<std::string_view>{"tasks"}));
  ProfileStore reopened =
      MUST(ProfileStore::open_durable(path, RecoverInterruptedWork::Yes, recovery, clock.clock()));
  // No recovery call is made here: opening with the registered step already paused the task.
  EXPECT_EQ(first_value(store_database(reopened), "SELECT status FROM tasks"), "paused");
  EXPECT_TRUE(reported.empty());
}

// --- Source snapshots and citations ---

class TaskSourceTest : public TaskStoreTest {
 protected:
  // Walks a new file through the store to the requested state and returns it as last read, so that
  // a scope built from it freezes current values.
  core::source::SourceFile source(std::string name, core::source::SourceParseStatus status) {
    SourceStore sources = store->sources();
    core::source::SourceFile file = MUST(sources.create_source_file(
        pending_source(*store, std::move(name), core::source::SourceLifecycle::Temporary, kT0)));
    // Failure is marked before chunks exist, so a failed source has none.
    if (status == core::source::SourceParseStatus::Failed)
      return MUST(sources.mark_source_file_failed(file.id, "broken"));
    // Storing the chunks is what makes the file ready; both are needed before it can be cited.
    file = MUST(sources.replace_source_chunks(file.id, chunks_for(file.id, 2),
                                              core::source::SourceExtractionStrategy::ChunkedRetrieval));
    // The stale state is written directly into the table, and the file is then read again because
    // the object in hand still says ready.
    if (status == core::source::SourceParseStatus::Stale) {
      sql(fmt::format("UPDATE source_files SET parse_status = 'stale' WHERE source_file_id = '{}'", file.id));
      file = MUST(sources.get_source_file(file.id));
    }
    return file;
  }

  // Adds the id and the frozen snapshot of each file together, keeping both lists in the same
  // order. That order becomes the ordinal of the stored links.
  core::scope::TaskScope scope_with(const std::vector<core::source::SourceFile>& files) {
    core::scope::TaskScope scope = core::task::testing::read_only_scope();
    for (const auto& f : files) {
      scope.read_scope.source_file_ids.push_back(f.id);
      scope.read_scope.frozen_source_files.push_back(core::scope::FrozenSourceFile::from_source(f));
    }
    return scope;
  }
};

TEST_F(TaskSourceTest, FreezingAndRechecking) {
  const auto ready = source("ready.txt", core::source::SourceParseStatus::Ready);
  const auto failed = source("failed.txt", core::source::SourceParseStatus::Failed);
  const auto stale = source("stale.txt", core::source::SourceParseStatus::Stale);
  // Ready then stale: nothing written, the stale one named. (A stale
  // snapshot never passes a scope's validation, so the row function is
  // given it directly, inside a creation transaction that then rolls back.)
  const auto valid = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
      store->bootstrap_state().workspace_id, "d1",
      [&] {
        auto s = scope_with({ready});
        // The id has to be in the scope before the task is built from it.
        s.task_id = "t0";
        return s;
      }(),
      core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit, clock.clock()));
  core::task::AgentTask with_stale = valid;
  // Added to a copy after construction, so the validation in the constructor does not see the
  // stale file.
  with_stale.scope.read_scope.frozen_source_files.push_back(
      core::scope::FrozenSourceFile::from_source(stale));
  // The task row goes in first and the links fail after it. Returning the error rolls back the
  // transaction, so both tables must be empty afterwards.
  const auto created = store_write_transaction(*store, [&](Database& d) -> StorageResult<void> {
    TRY(insert_task(d, valid));
    return insert_task_source_files(d, with_stale);
  });
  EXPECT_EQ(outcome_text(created),
            fmt::format("invalid local content: source file {} is not in a terminal task state", stale.id));
  EXPECT_EQ(first_value(db(), "SELECT COUNT(*) FROM task_source_files"), "0");
  EXPECT_EQ(first_value(db(), "SELECT COUNT(*) FROM tasks"), "0");

  // A failed source may be bound to a task, as failure is a final state; it is recorded as failed
  // and not as available.
  const auto task = add_task("t1", scope_with({ready, failed}));
  EXPECT_EQ(first_value(db(), "SELECT group_concat(usage_status || ordinal, ',') FROM task_source_files"),
            "available0,failed1");
  const auto detail = VALUE_OR_FAIL(store->tasks().get_task("t1"));
  ASSERT_EQ(detail.source_files.size(), 2u);
  ASSERT_OK(validate_task_source_links(db(), task));
  // "Used" is not a stored usage text.
  EXPECT_EQ(outcome_text(decode_usage_status("Used")),
            "invalid local content: unknown persisted source usage status Used");
  // The frozen columns cannot change.
  EXPECT_FALSE(db().execute("UPDATE task_source_files SET frozen_chunk_count = 9").has_value());
  // Chunks of a source bound to a task cannot be deleted. Comparing the task's body before and
  // after shows that the refused delete left nothing behind.
  const std::string before = body("t1");
  const auto chunk_delete =
      db().execute(fmt::format("DELETE FROM source_chunks WHERE source_file_id = '{}'", ready.id));
  ASSERT_FALSE(chunk_delete.has_value());
  EXPECT_NE(chunk_delete.error().message().find("task-bound source chunks are immutable"), std::string::npos);
  EXPECT_EQ(body("t1"), before);
}

TEST_F(TaskSourceTest, RecheckRefusals) {
  const auto ready = source("ready.txt", core::source::SourceParseStatus::Ready);
  const auto task = add_task("t1", scope_with({ready}));
  // Find the immutability triggers of the snapshot and drop them for the fault.
  {
    auto names = MUST(db().prepare(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'task_source_files'"));
    // The names are collected before anything is dropped, so the schema does not change under the
    // query that is reading it.
    std::vector<std::string> found;
    while (MUST(names.step())) found.push_back(MUST(names.column_text(0)));
    for (const auto& name : found) sql("DROP TRIGGER " + name);
  }
  // The row still exists but lacks its hash, which is reported as a corrupt link. Deleting the row
  // afterwards gives the other answer, a mismatch with the files named in the scope.
  sql("UPDATE task_source_files SET frozen_chunk_set_hash = NULL");
  EXPECT_EQ(outcome_text(validate_task_source_links(db(), task)),
            "invalid local content: task t1 source snapshot link is corrupt");
  sql("DELETE FROM task_source_files");
  EXPECT_EQ(outcome_text(validate_task_source_links(db(), task)),
            "invalid local content: task t1 source links do not match its immutable Scope");
}

TEST_F(TaskSourceTest, Citations) {
  const auto ready = source("ready.txt", core::source::SourceParseStatus::Ready);
  const auto failed = source("failed.txt", core::source::SourceParseStatus::Failed);
  auto task = add_task("t1", scope_with({ready, failed}));
  // Attempt 2, with an assistant answer left from attempt 1.
  sql("UPDATE tasks SET attempt = 2, status = 'running'");
  // The insert function is handed this object, so it must carry the same attempt and status as the
  // updated row.
  task.attempt = 2;
  task.status = TaskStatus::Running;
  ASSERT_OK(insert_message(
      db(),
      core::task::TaskMessage{"m-old", "t1", 1, core::task::TaskMessageRole::Assistant, "answer", kT1}));
  const auto chunks = MUST(store->sources().list_source_chunks(ready.id));
  // Builds a valid citation of the first chunk, bound to neither message nor proposal. The id is
  // replaced so that tests can repeat or tell apart known ids.
  const auto cite = [&](std::string id, std::int64_t sequence, std::string excerpt) {
    auto c = MUST(core::source::SourceCitation::create("t1", std::nullopt, ready, chunks[0], std::nullopt,
                                                       sequence, std::move(excerpt), kT1));
    c.id = std::move(id);
    return c;
  };
  // Each batch runs in its own write transaction, so one bad citation undoes the whole batch. The
  // null argument means that no proposal is handed in.
  const auto insert = [&](std::vector<core::source::SourceCitation> batch) {
    return store_write_transaction(
        *store, [&](Database& d) { return insert_citations_for_task(d, task, batch, nullptr); });
  };
  const std::string mismatch =
      "invalid local content: citation source, locator, or excerpt does not match its frozen chunk";
  // The citation is built by a function, so each row can start from a valid one and spoil only
  // what it is about.
  struct Row {
    std::string name;
    std::function<core::source::SourceCitation()> make;
    std::string expected;
  };
  // The excerpt comparison respects case, so "CHUNK 0" does not match "chunk 0". The row with the
  // old message sets attempt 1 along with it, so message and attempt agree with each other but not
  // with the task, which is at attempt 2.
  const std::vector<Row> rows = {
      {"case-changed excerpt", [&] { return cite("c1", 0, "CHUNK 0"); }, mismatch},
      {"other task",
       [&] {
         auto c = cite("c1", 0, "chunk 0");
         c.task_id = "t9";
         return c;
       },
       "invalid local content: citation identity does not match the task or proposal"},
      {"previous attempt's message",
       [&] {
         auto c = cite("c1", 0, "chunk 0");
         c.message_id = "m-old";
         c.task_attempt = 1;
         return c;
       },
       "invalid local content: citation message or task attempt does not match the answer"},
      {"target outside write scope",
       [&] {
         auto c = cite("c1", 0, "chunk 0");
         c.target_block_id = "b1";
         return c;
       },
       "block b1 is outside the task write scope"},
      {"unknown proposal",
       [&] {
         auto c = cite("c1", 0, "chunk 0");
         c.proposal_id = "p9";
         return c;
       },
       "proposal p9 does not belong to task t1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(outcome_text(insert({row.make()})), row.expected) << row.name;
  }
  EXPECT_EQ(first_value(db(), "SELECT COUNT(*) FROM task_citations"), "0");
  // Repeated id in one batch: nothing stays.
  EXPECT_EQ(outcome_text(insert({cite("c1", 0, "chunk 0"), cite("c1", 1, "chunk")})),
            "invalid local content: citation identity does not match the task or proposal");
  // The first citation of the batch was valid on its own, so an empty table shows that it was
  // rolled back with the second.
  EXPECT_EQ(first_value(db(), "SELECT COUNT(*) FROM task_citations"), "0");
  // Two citations of one chunk: one used chunk.
  ASSERT_OK(insert({cite("c1", 0, "chunk 0"), cite("c2", 1, "chunk 0 text")}));
  // Used chunks are counted once however often they are cited: c1 and c2 both point to the first
  // chunk, so the count is 1.
  EXPECT_EQ(
      first_value(
          db(), "SELECT json_array(usage_status, used_chunk_count) FROM task_source_files WHERE ordinal = 0"),
      R"(["used",1])");
  // The uncited source keeps its own status.
  EXPECT_EQ(first_value(db(), "SELECT usage_status FROM task_source_files WHERE ordinal = 1"), "failed");
  EXPECT_EQ(VALUE_OR_FAIL(store->tasks().get_task("t1")).citations.size(), 2u);
  // A failed source cannot be cited.
  const auto failed_chunk_citation = [&] {
    // Only the source id and name are swapped, so the chunk still belongs to the ready file. The
    // answer names the failed state and not the mismatch, so the state is checked first.
    auto c = cite("c3", 2, "chunk 0");
    c.source_file_id = failed.id;
    c.file_name = failed.file_name;
    return c;
  }();
  EXPECT_EQ(
      outcome_text(insert({failed_chunk_citation})),
      fmt::format("invalid local content: source file {} cannot be cited while it is Failed", failed.id));
  // The new excerpt would be a valid one for this chunk, so the refusal comes from stored
  // citations being unchangeable.
  const auto citation_update = db().execute("UPDATE task_citations SET excerpt = 'chunk'");
  EXPECT_FALSE(citation_update.has_value());
}

TEST_F(TaskSourceTest, ProposalCitationTargetsTheInsertedBlock) {
  const auto ready = source("ready.txt", core::source::SourceParseStatus::Ready);
  auto scope = scope_with({ready});
  scope.level = ScopeLevel::Blocks;
  scope.write_scope.note_ids = {"d1"};
  // b1 lies inside the write scope, so the refusals further down cannot come from the scope alone.
  scope.write_scope.block_ids = {"b1"};
  auto task = add_task("t1", scope);
  sql("UPDATE tasks SET attempt = 1, status = 'running'");
  task.attempt = 1;
  task.status = TaskStatus::Running;
  const auto content =
      MUST(core::model::BlockContent::from_inline_markdown(core::model::BlockKind::Paragraph, "x"));
  const auto inserted = MUST(core::model::Block::with_id("new", content));
  // Stored as pending and also kept in memory, because the citations are tested both with the
  // proposal passed in and without it. It inserts the Block "new" at b1.
  const auto proposal = add_proposal(db(), task, "p1", 1, {}, "pending",
                                     {core::patch::InsertBlock{"b1", std::string(64, 'a'), inserted}});
  const auto chunks = MUST(store->sources().list_source_chunks(ready.id));
  const auto cite = [&](std::string target) {
    return MUST(core::source::SourceCitation::create("t1", "p1", ready, chunks[0], std::move(target), 0,
                                                     "chunk 0", kT1));
  };
  // Wraps the single citation in a span of length one, which only borrows it for the duration of
  // the call.
  const auto insert = [&](const core::source::SourceCitation& c, const core::patch::PatchProposal* passed) {
    return store_write_transaction(
        *store, [&](Database& d) { return insert_citations_for_task(d, task, std::span(&c, 1), passed); });
  };
  // The anchor of the insert is not a Block the proposal changes.
  EXPECT_EQ(outcome_text(insert(cite("b1"), &proposal)), "block b1 is outside the task write scope");
  // Without a proposal in hand, the stored one is looked up by the citation's proposal id p1, and
  // the answer is the same.
  EXPECT_EQ(outcome_text(insert(cite("b1"), nullptr)), "block b1 is outside the task write scope");
  // "new" is not in the task's write scope; it is accepted because the stored proposal inserts it.
  ASSERT_OK(insert(cite("new"), nullptr));
  EXPECT_EQ(first_value(db(), "SELECT target_block_id FROM task_citations"), "new");
}

}  // namespace
}  // namespace orvo::storage::testing
