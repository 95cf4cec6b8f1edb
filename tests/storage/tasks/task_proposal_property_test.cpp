// Seeded random proposals: whatever the preview refuses is refused on saving
// with nothing stored, and a saved proposal is either accepted as exactly the
// preview's document or refused with the store unchanged.

#include <gtest/gtest.h>

#include <random>

#include "storage/tasks/task_store.h"
#include "tests/storage/tasks/task_proposal_fixture.h"

namespace orvo::storage::testing {
namespace {

using core::patch::PatchOperations;

// Draws documents, scopes and operations from one shared generator. Since every choice advances
// it, adding, removing or reordering a draw changes the data of everything drawn afterwards.
class TaskProposalPropertyTest : public TaskProposalTest {
 protected:
  // The fixed seed makes runs repeatable with one standard library. The engine's sequence is set
  // by the standard, but uniform_int_distribution may map it differently elsewhere.
  std::mt19937 random{20261214};

  // Both bounds are inclusive, so below(5) gives 0 to 4. The argument must be at least 1, as 0 - 1
  // would wrap around.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }

  std::string random_text() {
    static const std::vector<std::string> words = {"alpha", "beta", "总结", "gamma", "δ", " ", "x"};
    std::string text = words[below(words.size())];
    // The bound is drawn once, so a text has one to three words, and it may consist of spaces
    // alone.
    for (std::size_t i = below(3); i > 0; --i) text += " " + words[below(words.size())];
    return text;
  }

  core::patch::PatchOperation random_operation(const core::model::Document& document,
                                               std::vector<std::string>& inserted) {
    // Picks from the document as stored, not from the result of earlier operations, so one
    // proposal may for example delete a Block and then replace it.
    const auto& block = document.blocks[below(document.blocks.size())];
    switch (below(5)) {
      case 0: {
        // About one replacement in eight carries a hash that is not the Block's own, to provoke a
        // refusal.
        core::patch::ReplaceBlock op{block.id, below(8) == 0 ? std::string(64, 'f') : block.content_hash, {}};
        op.replacement.content = random_text();
        return op;
      }
      case 1: return core::patch::DeleteBlock{block.id, block.content_hash};
      case 2: {
        core::patch::InsertBlock op;
        op.after_block_id = block.id;
        op.expected_after_hash = block.content_hash;
        // The count grows with each insert and the document id separates the rounds, so ids do not
        // repeat: r3-new0, then r3-new1.
        op.block = proposal_block(fmt::format("{}-new{}", document.id, inserted.size()), random_text());
        inserted.push_back(op.block.id);
        return op;
      }
      case 3: return core::patch::RenameDocument{document.title, random_text()};
      default: return core::patch::SetDocumentFavorite{false, true};
    }
  }
};

// Each round has its own document and task, so a refusal in one leaves the next unaffected. About
// half the rounds mix operations under a Blocks scope, the others chain inserts under an insert
// scope.
TEST_F(TaskProposalPropertyTest, SavedProposalsAcceptAsPreviewedOrChangeNothing) {
  int accepted_count = 0;
  int refused_on_save = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string doc_id = fmt::format("r{}", round);
    std::vector<std::string> paragraphs;
    for (std::size_t i = 1 + below(5); i > 0; --i) paragraphs.push_back(random_text());
    add_documents(*store, {{.id = doc_id, .title = fmt::format("Doc {}", round), .paragraphs = paragraphs}});
    const core::model::Document document = stored(doc_id);
    const std::string task_id = fmt::format("task{}", round);

    core::scope::TaskScope scope;
    PatchOperations operations;
    std::vector<std::string> inserted;
    if (below(2) == 0) {
      std::vector<std::string> ids;
      for (const auto& b : document.blocks) {
        // The second condition takes the first Block whatever was drawn, so the scope is not
        // empty.
        if (below(2) == 0 || ids.empty()) ids.push_back(b.id);
      }
      scope = blocks_scope(task_id, ids, doc_id);
      // One to three operations, which may hit Blocks outside the scope.
      for (std::size_t i = 1 + below(3); i > 0; --i)
        operations.push_back(random_operation(document, inserted));
    } else {
      const std::string anchor = document.blocks[below(document.blocks.size())].id;
      scope = insert_scope(task_id, anchor, doc_id);
      // Draws 1 to 18 inserts, so that some chains exceed the limit of 16 that saving enforces.
      operations = chained_inserts(anchor, 1 + below(18), doc_id);
      for (std::size_t i = 0; i < operations.size(); ++i) {
        // The helper numbers its Blocks from n0 on every call, so the document id is put in front
        // to keep rounds apart.
        std::get<core::patch::InsertBlock>(operations[i]).block.id = fmt::format("{}-n{}", doc_id, i);
      }
      // Re-chain after renaming the inserted ids, and sometimes break it.
      for (std::size_t i = 1; i < operations.size(); ++i) {
        auto& op = std::get<core::patch::InsertBlock>(operations[i]);
        op.after_block_id = std::get<core::patch::InsertBlock>(operations[i - 1]).block.id;
      }
      // Points the second insert back at the anchor, so that two inserts follow the same Block and
      // the chain forks.
      if (below(6) == 0 && operations.size() > 1) {
        std::get<core::patch::InsertBlock>(operations[1]).after_block_id = anchor;
      }
    }
    const core::task::AgentTask task = running_task(scope, core::task::TaskExecutionMode::FastEdit, doc_id);
    // Uses the same inputs as the preview inside proposal_of; kept here for the document that
    // acceptance should produce.
    const auto preview = core::patch::preview_patch(document, task.scope, operations, clock.clock());
    const core::patch::PatchProposal proposal = proposal_of(task, fmt::format("prop{}", round), operations);

    const std::string before_save = store_dump();
    const auto saved = store->tasks().save_task_proposal(proposal, "note");
    // Checked in one direction only: saving has rules of its own and may also refuse what the
    // preview allows.
    if (!preview) {
      EXPECT_FALSE(saved.has_value()) << round;
    }
    if (!saved) {
      ++refused_on_save;
      EXPECT_EQ(store_dump(), before_save) << round << ": " << saved.error().message();
      continue;
    }
    const std::string before_accept = store_dump();
    const auto accepted = store->tasks().accept_task_proposal(task_id, proposal.id);
    if (!accepted) {
      EXPECT_EQ(store_dump(), before_accept) << round << ": " << accepted.error().message();
      continue;
    }
    ++accepted_count;
    // Has to stop the test, because the next line dereferences the preview.
    ASSERT_TRUE(preview.has_value()) << round;
    const core::model::Document& expected = preview->applied.document;
    const core::model::Document after = stored(doc_id);
    EXPECT_EQ(after.blocks, expected.blocks) << round;
    EXPECT_EQ(after.title, expected.title) << round;
    EXPECT_EQ(after.status, expected.status) << round;
    EXPECT_EQ(after.is_favorite, expected.is_favorite) << round;
    EXPECT_EQ(after.parent_document_id, expected.parent_document_id) << round;
    // One step per proposal, however many operations it holds.
    EXPECT_EQ(after.revision, document.revision + 1) << round;
    // The aggregates return one row even for no match. With the count checked to be 1, each MAX is
    // simply that row's value.
    Statement log = MUST(db().prepare(
        "SELECT COUNT(*), MAX(actor), MAX(task_id), MAX(base_revision), MAX(change_id) FROM changesets WHERE "
        "document_id = ?1"));
    MUST(log.bind_all(doc_id));
    MUST(log.step());
    EXPECT_EQ(MUST(log.column_int64(0)), 1) << round;
    // The actor column holds the value with its double quotes.
    EXPECT_EQ(MUST(log.column_text(1)), "\"agent\"") << round;
    EXPECT_EQ(MUST(log.column_text(2)), task_id) << round;
    EXPECT_EQ(MUST(log.column_int64(3)), document.revision) << round;
    EXPECT_EQ(accepted->detail.proposals.front().applied_change_id, MUST(log.column_text(4))) << round;
    EXPECT_EQ(accepted->detail.task.status, core::task::TaskStatus::Completed) << round;
  }
  // Both sides of the property were exercised.
  EXPECT_GT(accepted_count, 0);
  EXPECT_GT(refused_on_save, 0);
}

}  // namespace
}  // namespace orvo::storage::testing
