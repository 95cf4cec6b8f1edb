/*
 * Checks the rules that tie a task's frozen Scope to the documents, Blocks and messages in
 * storage. The first two cases freeze a Scope through running_task, then alter the stored rows or
 * the seed and run validate_scope_against_storage on the result. The later cases call the shape
 * validators directly on documents and tasks edited in memory. The freeze has to come before the
 * damage, since the checks compare what was frozen with what is stored now.
 */
#include "storage/tasks/task_scope_checks.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/hash/sha256.h"
#include "tests/storage/tasks/task_proposal_fixture.h"

namespace orvo::storage::testing {
namespace {

using ::orvo::testing::outcome_text;

class TaskScopeCheckTest : public TaskProposalTest {
 protected:
  std::string scope_check(const core::task::AgentTask& task) {
    return outcome_text(validate_scope_against_storage(db(), task, clock.clock()));
  }
  void without_foreign_keys(std::string_view statement) {
    sql(fmt::format("PRAGMA foreign_keys = OFF; {}; PRAGMA foreign_keys = ON", statement));
  }
};

TEST_F(TaskScopeCheckTest, StoredDocumentsAgainstTheFrozenScope) {
  sql("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('elsewhere', 'O', 't', 't')");
  const std::string archived = core::model::document_status_json(core::model::DocumentStatus::Archived);
  struct Case {
    std::string name;
    std::string damage;
    std::string expected;
  };
  // Each row but the first damages d2 in one way, except the foreign and archived one, which
  // breaks two rules to show that the workspace is checked before the status. Deleting only the
  // read Block leaves the document's revision at 0, so the revision check passes and the Block
  // lookup has to find the loss.
  const std::vector<Case> cases = {
      {"as frozen", "", "ok"},
      {"vanished", "DELETE FROM blocks WHERE document_id = 'd2'; DELETE FROM documents WHERE id = 'd2'",
       "document d2 was not found"},
      {"archived", fmt::format("UPDATE documents SET status_json = '{}' WHERE id = 'd2'", archived),
       "invalid local content: Scope document d2 is not active"},
      {"foreign and archived",
       fmt::format("UPDATE documents SET status_json = '{}', workspace_id = 'elsewhere' WHERE id = 'd2'",
                   archived),
       "invalid local content: Scope document d2 does not belong to task workspace {ws}"},
      {"new revision", "UPDATE documents SET revision = revision + 1 WHERE id = 'd2'",
       "document d2 changed after the task scope froze: expected revision 0, found 1"},
      {"read block deleted", "DELETE FROM blocks WHERE id = 'd2-b1'", "block d2-b1 was not found"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = fmt::format("ts{}", ++n);
    // The Scope is frozen while d2 is still intact. Were the damage done first, the task would
    // freeze the altered state, and a raised revision, for one, would no longer differ.
    const core::task::AgentTask task = running_task(blocks_scope(id, {"d2-b1"}));
    if (!c.damage.empty()) without_foreign_keys(c.damage);
    const std::string outcome = scope_check(task);
    std::string expected = c.expected;
    // The table cannot know the workspace id in advance, so the four characters of the marker are
    // replaced once the task exists.
    if (auto at = expected.find("{ws}"); at != std::string::npos) expected.replace(at, 4, task.workspace_id);
    EXPECT_EQ(outcome, expected) << c.name;
    // Restore d2 for the next row.
    SetUp();
  }
}

TEST_F(TaskScopeCheckTest, ConversationSeedNamesTheExactStoredAnswer) {
  const std::string answer = "The stored answer.";
  // `sha256sum` of the answer's bytes.
  const std::string reference = "3193331465749630b7644da14d76f9d29fd4b27e78a0398f9c5e34628f8cd6c8";
  // Pins the hash function to a digest computed outside the program. If both sides came from
  // sha256_hex, a wrong hash would agree with itself and the cases below would still pass.
  ASSERT_EQ(core::hash::sha256_hex(answer), reference);

  const auto conversation = running_task(
      core::scope::TaskScope::for_document_read("tc", "Ask", stored("d2"), clock.clock()).value(),
      core::task::TaskExecutionMode::FastEdit, std::string("d2"), core::task::TaskPurpose::Conversation);
  const auto edit = running_task(blocks_scope("te", {"d2-b1"}));
  // Appends a message at the next free sequence of the task and returns its id, which the seeds
  // refer to. Reading the sequence from the database lets one task receive several messages in a
  // row.
  const auto stored_message = [&](const core::task::AgentTask& task, core::task::TaskMessageRole role,
                                  std::string content) {
    const std::int64_t sequence = MUST(next_message_sequence(db(), task.id));
    const auto message =
        MUST(core::task::TaskMessage::create(task.id, sequence, role, std::move(content), clock.clock()));
    MUST(insert_message(db(), message));
    return message.id;
  };
  // The three messages share the same text, so their hash matches each time and only the role or
  // the purpose of the task can make a seed fail.
  const std::string answer_id = stored_message(conversation, core::task::TaskMessageRole::Assistant, answer);
  const std::string user_id = stored_message(conversation, core::task::TaskMessageRole::User, answer);
  const std::string edit_answer_id = stored_message(edit, core::task::TaskMessageRole::Assistant, answer);
  const std::string mismatch =
      "invalid local content: conversation seed does not match the exact stored assistant answer";
  struct Case {
    std::string name;
    std::string message_id;
    std::string hash;
    std::string expected;
  };
  // A seed is accepted when its message is an assistant answer in a conversation task and the hash
  // equals that of the stored content. The comparison is exact, so the same digest in upper case
  // fails. An unknown message id gets its own text, while the other failures share one.
  const std::vector<Case> cases = {
      {"the answer", answer_id, reference, "ok"},
      {"a user message", user_id, reference, mismatch},
      {"a non-conversation task", edit_answer_id, reference, mismatch},
      {"an edited answer", answer_id, core::hash::sha256_hex("The edited answer."), mismatch},
      {"an upper-case hash", answer_id,
       [&] {
         std::string upper = reference;
         // toupper is undefined for negative values other than EOF, and plain char may be signed,
         // hence the cast to unsigned char.
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }(),
       mismatch},
      {"no such message", "m-none", reference,
       "invalid local content: conversation seed does not identify a stored answer"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto scope = blocks_scope(fmt::format("tseed{}", ++n), {"d2-b1"});
    scope.conversation_seed =
        core::scope::ConversationSeed{c.message_id == edit_answer_id ? "te" : "tc", c.message_id, c.hash};
    const auto task = running_task(scope);
    EXPECT_EQ(scope_check(task), c.expected) << c.name;
  }
  // An answer of a task of another workspace.
  auto scope = blocks_scope("tseed-foreign", {"d2-b1"});
  // This is the seed that passed in the first row. Only after the task is frozen does tc move to
  // the other workspace, so the mismatch comes from the workspace alone.
  scope.conversation_seed = core::scope::ConversationSeed{"tc", answer_id, reference};
  const auto task = running_task(scope);
  sql("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('elsewhere', 'O', 't', 't')");
  without_foreign_keys("UPDATE tasks SET workspace_id = 'elsewhere' WHERE task_id = 'tc'");
  EXPECT_EQ(scope_check(task), mismatch);
}

TEST_F(TaskScopeCheckTest, DocumentShapesAndTheBlankUntitledDocument) {
  // The edits below touch only this copy, not the stored d3. A document counts as blank with the
  // default untitled title and a Block holding just a space; changing either the title or the
  // content is enough to lose that status.
  auto blank = stored("d3");
  blank.title = "未命名文档";
  blank.blocks.front().content = " ";
  blank.blocks.front().markdown_source.reset();
  EXPECT_TRUE(is_blank_untitled_document(blank));
  auto titled = blank;
  titled.title = "Three";
  EXPECT_FALSE(is_blank_untitled_document(titled));
  auto written = blank;
  written.blocks.front().content = "text";
  EXPECT_FALSE(is_blank_untitled_document(written));

  auto task = running_task(insert_scope("tshape", "d2-b2"));
  const auto d2 = stored("d2");
  EXPECT_EQ(outcome_text(validate_document_insert_scope(task, d2)), "ok");
  task.scope.action_scope.allow_rename = true;
  EXPECT_EQ(
      outcome_text(validate_document_insert_scope(task, d2)),
      "invalid local content: document task Scope must read the full document and only insert after its "
      "frozen anchor");
  // allow_rename is still true from the step above, which made the Scope invalid for d2. For a
  // blank untitled document it is accepted, together with the right to write its single Block. The
  // id is set to d2 so that the document matches the task.
  blank.id = "d2";
  task.scope.read_scope.block_ids = {blank.blocks.front().id};
  task.scope.write_scope.insert_after_block_id = blank.blocks.front().id;
  task.scope.write_scope.block_ids = {blank.blocks.front().id};
  EXPECT_EQ(outcome_text(validate_document_insert_scope(task, blank)), "ok");
  task.scope.read_scope.block_ids.clear();
  EXPECT_EQ(
      outcome_text(validate_document_insert_scope(task, blank)),
      "invalid local content: document task Scope must read the full document and only insert after its "
      "frozen anchor");
  // The read Scope is still empty from the step before, yet the anchor is what gets reported, so a
  // missing or unknown anchor is checked ahead of the other shape rules.
  task.scope.write_scope.insert_after_block_id = "gone";
  EXPECT_EQ(outcome_text(validate_document_insert_scope(task, blank)),
            "invalid local content: document insert task anchor must be a current document Block");
  task.scope.write_scope.insert_after_block_id.reset();
  EXPECT_EQ(outcome_text(validate_document_insert_scope(task, blank)),
            "invalid local content: document insert task requires an explicit frozen insertion anchor");
  EXPECT_EQ(outcome_text(validate_document_conversation_scope(task, d2)),
            "invalid local content: document conversation Scope must freeze the complete current document");
}

}  // namespace
}  // namespace orvo::storage::testing

namespace orvo::storage::testing {
namespace {

TEST_F(TaskScopeCheckTest, WorkspaceDraftTaskRules) {
  core::model::Document draft = workspace_draft();
  const std::vector<core::model::Document> sources = {stored("d2")};
  core::task::AgentTask task;
  task.id = "tw";
  task.workspace_id = draft.workspace_id;
  task.primary_document_id = draft.id;
  task.scope =
      MUST(core::scope::TaskScope::for_workspace_draft("tw", "Write", sources, draft, clock.clock()));
  // The discovery that found the sources, as the workspace search records it.
  task.scope.discovery_scope =
      core::scope::DiscoveryScope::for_workspace(draft.workspace_id, "notes", {}, {"d2"}, {"d2"}, {}, {});
  const std::string output =
      "invalid local content: workspace task output must be a new active one-Block draft "
      "with a normalized title";
  struct Case {
    std::string name;
    // Takes the document and the task by reference, so that a row can alter either one and leave
    // the other as built.
    std::function<void(core::model::Document&, core::task::AgentTask&)> change;
    std::string expected;
  };
  // The title, favourite and Block count rows share one text, since they break the same rule about
  // a new draft. The Block's version is checked apart from it and has its own text, as has the
  // read mode of the Scope.
  const std::vector<Case> cases = {
      {"as built", [](auto&, auto&) {}, "ok"},
      {"trailing blank in the title", [](core::model::Document& d, auto&) { d.title += " "; }, output},
      {"a favourite", [](core::model::Document& d, auto&) { d.is_favorite = true; }, output},
      {"two Blocks", [](core::model::Document& d, auto&) { d.blocks.push_back(d.blocks.front()); }, output},
      {"Block at version 2", [](core::model::Document& d, auto&) { d.blocks.front().version = 2; },
       "invalid local content: workspace task output Block must have its initial version and canonical Hash"},
      {"relevant reads",
       [](auto&, core::task::AgentTask& t) { t.scope.read_scope.mode = core::scope::ReadMode::Relevant; },
       "invalid local content: workspace task must be full-coverage read-many/write-one with all actions "
       "disabled"},
  };
  for (const Case& c : cases) {
    // Each row works on fresh copies, so its change does not carry over to the next.
    core::model::Document d = draft;
    core::task::AgentTask t = task;
    c.change(d, t);
    EXPECT_EQ(outcome_text(validate_workspace_draft_task(d, t)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orvo::storage::testing
