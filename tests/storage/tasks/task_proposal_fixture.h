/*
 * Carries a test from stored documents to a proposal that is ready to be saved. A scope is frozen
 * from a document as it stands in the store, running_task stores a task over that scope, and
 * proposal_of previews operations against the task's scope and the current document. The helpers
 * share the inherited store, database and clock, so their results depend on when they are called:
 * an edit between two calls changes the revision and hashes that the later one picks up. The
 * read-back helpers query the tables directly, so a test can check rows and not just returned
 * values.
 */
#pragma once
// A task-store test for proposals: documents d2 (three paragraphs) and d3 in
// the store's workspace, running tasks over scopes frozen from the stored
// documents, proposals built from the real preview, and a whole-store dump
// to prove that a refused operation left nothing behind.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/patch/patch_preview.h"
#include "core/scope/task_scope.h"
#include "storage/change_log/change_log_store.h"
#include "storage/repository/document_rows.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_store.h"
#include "tests/storage/agent_run_repository/agent_run_journal_fixture.h"

namespace orvo::storage::testing {

class TaskProposalTest : public AgentRunJournalTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, since the documents are added to the store inherited from it.
    // The tests address the three paragraphs of d2 as d2-b0 to d2-b2.
    AgentRunJournalTest::SetUp();
    add_documents(*store, {{.id = "d2", .title = "Two", .paragraphs = {"p0", "p1", "p2"}},
                           {.id = "d3", .title = "Three", .paragraphs = {"q0"}}});
  }

  // Public: the case tables of the tests call them through the fixture.
 public:
  core::Timestamp now() const { return *clock.now; }

  // Reads the database on each call, so the revision and Block hashes are the current ones; a copy
  // taken earlier does not follow later edits.
  core::model::Document stored(std::string_view id) { return MUST(load_existing_document(db(), id)); }

  // Stores a queued task over `scope` (its id taken from the scope) and
  // begins its first attempt.
  core::task::AgentTask running_task(
      core::scope::TaskScope scope,
      core::task::TaskExecutionMode mode = core::task::TaskExecutionMode::FastEdit,
      std::optional<std::string> primary = std::string("d2"),
      core::task::TaskPurpose purpose = core::task::TaskPurpose::Edit) {
    auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        store->bootstrap_state().workspace_id, std::move(primary), std::move(scope), mode, purpose,
        clock.clock()));
    // The scope was moved into the task above, so the instruction has to be read from the task.
    const auto message = MUST(core::task::TaskMessage::create(task.id, 0, core::task::TaskMessageRole::User,
                                                              task.scope.instruction, clock.clock()));
    MUST(store->tasks().insert_new_task(task, message));
    // Beginning the attempt changes only the task in memory. Without the persist that follows, the
    // stored row would still be queued and would disagree with the returned task.
    MUST(task.begin_attempt(now()));
    MUST(persist_task(db(), task));
    return task;
  }

  core::scope::TaskScope blocks_scope(std::string task_id, std::vector<std::string> block_ids,
                                      std::string_view document_id = "d2") {
    // The scope is frozen from the document as stored at this moment, so later edits to the
    // document are not part of it.
    return MUST(core::scope::TaskScope::for_document_blocks(std::move(task_id), "Edit", stored(document_id),
                                                            std::move(block_ids), clock.clock()));
  }

  core::scope::TaskScope insert_scope(std::string task_id, std::string_view anchor,
                                      std::string_view document_id = "d2") {
    return MUST(core::scope::TaskScope::for_document_insert(std::move(task_id), "Add", stored(document_id),
                                                            anchor, clock.clock()));
  }

  // The proposal of `operations` on the task's primary document as stored
  // now, its diff the preview's (an empty diff when the preview refuses).
  core::patch::PatchProposal proposal_of(const core::task::AgentTask& task, std::string id,
                                         core::patch::PatchOperations operations) {
    const core::model::Document document = stored(*task.primary_document_id);
    // Runs before the operations are moved into the proposal below. The document is read once, so
    // that the id, the base revision and the diff all describe the same state.
    auto preview = core::patch::preview_patch(document, task.scope, operations, clock.clock());
    core::patch::PatchProposal p;
    p.id = std::move(id);
    p.document_id = document.id;
    p.task_scope = task.scope;
    p.base_revision = document.revision;
    p.operations = std::move(operations);
    // A refused preview does not fail the test here, which lets a test build a proposal that
    // saving must turn down, such as a replacement of the unknown Block zz.
    if (preview) p.diff = preview->diff;
    p.created_at = now();
    return p;
  }

  static core::model::Block proposal_block(std::string id, std::string text) {
    core::model::BlockContent content;
    content.content = std::move(text);
    return MUST(core::model::Block::with_id(std::move(id), std::move(content)));
  }

  core::patch::PatchOperation replace_op(std::string_view block_id, std::string text,
                                         std::string_view document_id = "d2") {
    const core::model::Document document = stored(document_id);
    auto it = std::ranges::find(document.blocks, block_id, &core::model::Block::id);
    core::patch::ReplaceBlock op;
    op.block_id = std::string(block_id);
    // A Block that is not in the document gets a filler of 64 characters, so the operation can
    // still be built and the refusal is left to the store.
    op.expected_hash = it == document.blocks.end() ? std::string(64, '0') : it->content_hash;
    op.replacement.content = std::move(text);
    return op;
  }

  // A person's edit of one Block of d2, committed through the change log.
  void edit_as_person(std::string change_id, std::string_view block_id, std::string text) {
    core::patch::ChangeSet human;
    human.id = std::move(change_id);
    human.workspace_id = store->bootstrap_state().workspace_id;
    human.document_id = "d2";
    human.device_id = store->bootstrap_state().device_id;
    // The base is whatever revision is stored now, so the edit applies on top of it and moves d2
    // one revision on. That step is what makes a proposal built earlier stale.
    human.base_revision = stored("d2").revision;
    human.operations = {replace_op(block_id, std::move(text))};
    human.created_at = now();
    MUST(store->change_log().apply_change(human));
  }

  // The one-Block draft a workspace task writes into.
  core::model::Document workspace_draft() const {
    core::model::Document draft = core::model::Document::create(
        store->bootstrap_state().workspace_id, "Draft", {proposal_block("draft-b0", "draft")});
    // Gives the draft a fixed id that a test can name. The draft is only returned, not written to
    // the store.
    draft.id = "draft";
    return draft;
  }

  // Inserts chained after `anchor`: ids n0, n1, ...
  core::patch::PatchOperations chained_inserts(std::string_view anchor, std::size_t count,
                                               std::string_view document_id = "d2") {
    const core::model::Document document = stored(document_id);
    auto it = std::ranges::find(document.blocks, anchor, &core::model::Block::id);
    std::string link = std::string(anchor);
    // The anchor must be a Block of the stored document, because its hash starts the chain. With
    // anchor d2-b2 and count 2, n0 follows d2-b2 with that Block's stored hash, and n1 follows n0
    // with the hash of the new n0.
    std::string hash = it->content_hash;
    core::patch::PatchOperations ops;
    for (std::size_t i = 0; i < count; ++i) {
      core::patch::InsertBlock insert;
      insert.after_block_id = link;
      insert.expected_after_hash = hash;
      insert.block = proposal_block(fmt::format("n{}", i), fmt::format("new {}", i));
      // The next link is read before the insert is moved into the list.
      link = insert.block.id;
      hash = insert.block.content_hash;
      ops.push_back(std::move(insert));
    }
    return ops;
  }

  // Every row of every table, as SQL literals, in a stable order.
  std::string store_dump() {
    std::vector<std::string> tables;
    {
      // Virtual tables are left out by the start of their CREATE statement; sorting by name keeps
      // two dumps comparable.
      Statement q = MUST(db().prepare(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY "
          "name"));
      while (MUST(q.step())) tables.push_back(MUST(q.column_text(0)));
    }
    std::string dump;
    for (const std::string& table : tables) {
      std::vector<std::string> columns;
      {
        // Each column is wrapped in quote(), so a NULL becomes the text NULL. Left bare, a single
        // NULL would turn the whole concatenated row into NULL.
        Statement q = MUST(db().prepare("SELECT name FROM pragma_table_info(?1)"));
        MUST(q.bind_all(table));
        while (MUST(q.step())) columns.push_back(fmt::format("quote(\"{}\")", MUST(q.column_text(0))));
      }
      // Sorts on the joined text of the row, so the result does not depend on the order in which
      // rows were written.
      Statement rows = MUST(db().prepare(
          fmt::format("SELECT {} FROM \"{}\" ORDER BY 1", fmt::join(columns, " || ',' || "), table)));
      // The name is written for an empty table too.
      dump += table + "\n";
      while (MUST(rows.step())) dump += MUST(rows.column_text(0)) + "\n";
    }
    return dump;
  }

  // Reduces a result to one string, so a single comparison checks both that a call was refused and
  // why.
  std::string outcome_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

  std::string task_status_of(std::string_view task_id) {
    Statement q = MUST(db().prepare("SELECT status FROM tasks WHERE task_id = ?1"));
    MUST(q.bind_all(task_id));
    MUST(q.step());
    return MUST(q.column_text(0));
  }

  std::string proposal_status_of(std::string_view proposal_id) {
    Statement q = MUST(db().prepare("SELECT status FROM task_proposals WHERE proposal_id = ?1"));
    MUST(q.bind_all(proposal_id));
    // A missing row is a valid answer here, which tells a proposal that was not stored from one in
    // some status.
    if (!MUST(q.step())) return "absent";
    return MUST(q.column_text(0));
  }
};

}  // namespace orvo::storage::testing
