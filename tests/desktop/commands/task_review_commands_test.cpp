// The synchronous task commands through the in-process shell over a real
// store: answers inserted into documents, results saved as new documents,
// listing, settling and the account gate in front of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/id/new_id.h"
#include "core/model/block.h"
#include "core/model/document.h"
#include "core/patch/patch_preview.h"
#include "core/scope/task_scope.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "core/tasks/task_origin.h"
#include "desktop/task_runtime/conversation_attempts.h"
#include "desktop/task_runtime/task_jobs.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/tasks/task_store.h"
#include "tests/desktop/commands/task_commands_fixture.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;
using nlohmann::json;

constexpr std::string_view kExternalRefused = "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。";

// One conversation with its answer (an assistant message).
struct Answered {
  std::string task_id;
  std::string question_id;
  std::string answer_id;
};

class TaskReviewCommandsTest : public testing::TaskCommandsFixture {
 protected:
  template <class Work>
  auto with_store(Work&& work) {
    auto store = MUST(state::lock(app->repository(), state::kDocumentRepositoryLockName));
    return work(**store);
  }
  std::string workspace_id() {
    return with_store([](storage::ProfileStore& store) { return store.bootstrap_state().workspace_id; });
  }

  // A conversation over `document` that answered `answer`, paused for the person.
  Answered conversation(const Document& document, const std::string& answer) {
    task_runtime::ConversationTaskStart start;
    start.document_id = document.id;
    start.instruction = "What does it say?";
    const auto queued = MUST(task_runtime::start_conversation_task(*app, std::move(start)));
    const std::string id = queued.task.id;
    const auto detail = with_store([&](storage::ProfileStore& store) {
      MUST(store.tasks().begin_task_attempt(id));
      return MUST(store.tasks().save_conversation_answer(id, answer, {}));
    });
    return Answered{id, detail.messages.at(0).id, detail.messages.back().id};
  }

  // An edit task over the listed blocks of `document`, running, then awaiting
  // review of `operations` as its pending proposal.
  core::task::AgentTaskDetail edit_proposal(const Document& document, std::vector<std::string> block_ids,
                                            const core::patch::PatchOperations& operations) {
    const std::string id = core::new_id();
    auto scope =
        MUST(core::scope::TaskScope::for_document_blocks(id, "Rewrite", document, std::move(block_ids)));
    const auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        document.workspace_id, document.id, std::move(scope), core::task::TaskExecutionMode::FastEdit,
        core::task::TaskPurpose::Edit));
    const auto message =
        MUST(core::task::TaskMessage::create(id, 0, core::task::TaskMessageRole::User, "Rewrite"));
    return with_store([&](storage::ProfileStore& store) {
      MUST(store.tasks().create_task(task, message));
      MUST(store.tasks().begin_task_attempt(id));
      auto preview = MUST(core::patch::preview_patch(document, task.scope, operations));
      const core::patch::PatchProposal proposal{.id = core::new_id(),
                                                .document_id = document.id,
                                                .task_scope = task.scope,
                                                .base_revision = document.revision,
                                                .operations = operations,
                                                .diff = std::move(preview.diff),
                                                .cited_document_ids = {},
                                                .created_at = core::Timestamp::now()};
      return MUST(store.tasks().save_task_proposal(proposal, "Proposed"));
    });
  }
  static core::patch::PatchOperations rewrite(const Block& block, const std::string& text) {
    BlockContent replacement = MUST(BlockContent::from_inline_markdown(BlockKind::Paragraph, text));
    return {core::patch::ReplaceBlock{block.id, block.content_hash, std::move(replacement)}};
  }

  json ok(std::string_view command, const json& arguments) {
    const auto answer = call(command, arguments);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return json::parse(answer.json);
  }
  // The {"code","message"} of a refused call, "code|message".
  std::string refused(std::string_view command, const json& arguments) {
    const auto answer = call(command, arguments);
    EXPECT_FALSE(answer.ok) << command;
    const json error = json::parse(answer.json);
    if (!error.is_object()) return "shell: " + error.dump();
    return error["code"].get<std::string>() + "|" + error["message"].get<std::string>();
  }

  static json insert_arguments(const Answered& answered, const std::string& message_id,
                               const Document& document, std::size_t anchor) {
    return json{{"conversationTaskId", answered.task_id},
                {"messageId", message_id},
                {"documentId", document.id},
                {"expectedRevision", document.revision},
                {"anchorBlockId", document.blocks[anchor].id},
                {"expectedAnchorHash", document.blocks[anchor].content_hash}};
  }

  std::string dump() { return cli(".dump"); }
  int count(const std::string& table) { return std::stoi(cli("SELECT count(*) FROM " + table)); }
};

std::string paragraphs(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i)
    text += (i > 1 ? "\n\n" : "") + std::string("Point ") + std::to_string(i) + ".";
  return text;
}

TEST_F(TaskReviewCommandsTest, SixteenAnswerBlocksGoInAsOneRunAfterTheAnchor) {
  const Document document = seed({"Alpha.", "Omega."});
  const std::string text = paragraphs(16);
  const Answered answered = conversation(document, text);

  const json detail =
      ok("create_answer_insert_task", insert_arguments(answered, answered.answer_id, document, 0));
  EXPECT_EQ(detail["task"]["status"], "awaitingReview");
  EXPECT_EQ(detail["task"]["executionMode"], "fastEdit");
  EXPECT_EQ(detail["task"]["taskPurpose"], "edit");
  EXPECT_EQ(detail["task"]["attempt"], 1);
  ASSERT_EQ(detail["messages"].size(), 2U);
  EXPECT_EQ(detail["messages"][0]["content"], "插入讨论回答");
  EXPECT_EQ(detail["messages"][1]["content"], "已按原样生成插入预览，等待你的审阅。");
  ASSERT_EQ(detail["proposals"].size(), 1U);
  const json& proposal = detail["proposals"][0]["proposal"];
  EXPECT_EQ(detail["proposals"][0]["status"], "pending");
  const json& operations = proposal["operations"];
  ASSERT_EQ(operations.size(), 16U);
  std::string after = document.blocks[0].id;
  std::string after_hash = document.blocks[0].content_hash;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    EXPECT_EQ(operations[i]["operation"], "insert_block") << operations[i].dump();
    EXPECT_EQ(operations[i]["after_block_id"], after);
    EXPECT_EQ(operations[i]["expected_after_hash"], after_hash);
    EXPECT_EQ(operations[i]["block"]["content"], "Point " + std::to_string(i + 1) + ".");
    after = operations[i]["block"]["id"];
    after_hash = operations[i]["block"]["contentHash"];
  }

  // The seed ties the task to the exact answer text, hashed as sha256sum does.
  const std::string id = detail["task"]["id"];
  const json seed_value = proposal["taskScope"]["conversationSeed"];
  EXPECT_EQ(seed_value["taskId"], answered.task_id);
  EXPECT_EQ(seed_value["messageId"], answered.answer_id);
  const auto hashed =
      orvo::testing::run_command("printf '%s' " + orvo::testing::shell_quote(text) + " | sha256sum");
  EXPECT_EQ(seed_value["contentHash"].get<std::string>() + "  -\n", hashed.out);
  EXPECT_EQ(cli("SELECT json_extract(scope_json, '$.conversationSeed.contentHash') || '  -' FROM tasks "
                "WHERE task_id = '" +
                id + "'"),
            hashed.out);
  EXPECT_EQ(cli("SELECT parent_task_id, relationship FROM task_session_children WHERE child_task_id = '" +
                id + "'"),
            answered.task_id + "|answer_insert\n");
  EXPECT_EQ(cli("SELECT status FROM tasks WHERE task_id = '" + answered.task_id + "'"), "paused\n");

  // Accepted, the answer lands between the anchor and the block after it;
  // the reply's keys come in their order.
  const auto accepted = call("accept_task_proposal", json{{"taskId", id}, {"proposalId", proposal["id"]}});
  ASSERT_TRUE(accepted.ok) << accepted.json;
  const auto keys = orvo::testing::run_command(
      "printf '%s' " + orvo::testing::shell_quote(accepted.json) +
      " | python3 -c 'import json,sys; print(\",\".join(k for k, _ in json.loads(sys.stdin.read(), "
      "object_pairs_hook=list)))'");
  EXPECT_EQ(keys.out, "document,changeId,task\n");
  const Document after_accept = current(document.id);
  ASSERT_EQ(after_accept.blocks.size(), 18U);
  EXPECT_EQ(after_accept.blocks.front().content, "Alpha.");
  EXPECT_EQ(after_accept.blocks[16].content, "Point 16.");
  EXPECT_EQ(after_accept.blocks.back().content, "Omega.");
  EXPECT_EQ(cli("SELECT status FROM tasks WHERE task_id = '" + id + "'"), "completed\n");
}

TEST_F(TaskReviewCommandsTest, SeventeenAnswerBlocksAreRefusedBeforeAnyTaskExists) {
  const Document document = seed({"Alpha."});
  const Answered answered = conversation(document, paragraphs(17));
  const int before = count("tasks");
  EXPECT_EQ(refused("create_answer_insert_task", insert_arguments(answered, answered.answer_id, document, 0)),
            "ANSWER_INSERT_TOO_LARGE|一次最多插入 16 个段落");
  EXPECT_EQ(count("tasks"), before);
}

TEST_F(TaskReviewCommandsTest, InsertionRefusalsComeInTheirOrder) {
  const Document document = seed({"Alpha.", "Beta."});
  const Answered answered = conversation(document, "An answer.");
  const Document other = seed({"Elsewhere."});
  const auto edit_task = edit_proposal(other, {other.blocks[0].id}, rewrite(other.blocks[0], "Changed."));
  edit(document, 1, "Beta changed.");  // revision moves on, block 1's hash changes
  const Document now = current(document.id);

  struct Case {
    const char* name;
    json arguments;
    std::string expected;
  };
  json user_message = insert_arguments(answered, answered.question_id, now, 0);
  json not_conversation = insert_arguments(answered, answered.answer_id, now, 0);
  not_conversation["conversationTaskId"] = edit_task.task.id;
  json stale_and_missing = insert_arguments(answered, answered.answer_id, document, 0);
  stale_and_missing["anchorBlockId"] = "gone";
  json missing_and_changed = insert_arguments(answered, answered.answer_id, now, 0);
  missing_and_changed["anchorBlockId"] = "gone";
  missing_and_changed["expectedAnchorHash"] = "sha256:0";
  json changed = insert_arguments(answered, answered.answer_id, now, 1);
  changed["expectedAnchorHash"] = document.blocks[1].content_hash;
  const std::vector<Case> cases = {
      {"a user message", user_message, "INVALID_CONVERSATION_SEED|找不到要插入的回答"},
      {"an edit task", not_conversation, "INVALID_CONVERSATION_SEED|只能插入只读讨论中的回答"},
      {"stale revision before a missing anchor", stale_and_missing,
       "DOCUMENT_TASK_STALE|文档内容已经变化，请重新选择插入位置"},
      {"missing anchor before a changed hash", missing_and_changed, "DOCUMENT_TASK_STALE|插入位置已经不存在"},
      {"changed anchor", changed, "DOCUMENT_TASK_STALE|插入位置内容已经变化，请重新选择"},
  };
  const int before = count("tasks");
  for (const Case& row : cases)
    EXPECT_EQ(refused("create_answer_insert_task", row.arguments), row.expected) << row.name;
  EXPECT_EQ(count("tasks"), before);
}

// The pending proposal of a task's detail: the inserted blocks' texts, each
// after the one before it, the first after `anchor`.
std::vector<std::string> pending_insertion(const json& detail, const Block& anchor) {
  std::vector<std::string> texts;
  for (const json& entry : detail["proposals"]) {
    if (entry["status"] != "pending") continue;
    EXPECT_EQ(entry["taskAttempt"], detail["task"]["attempt"]);
    std::string after = anchor.id;
    for (const json& operation : entry["proposal"]["operations"]) {
      EXPECT_EQ(operation["operation"], "insert_block");
      EXPECT_EQ(operation["after_block_id"], after);
      after = operation["block"]["id"];
      texts.push_back(operation["block"]["content"]);
    }
  }
  return texts;
}

// "重试" of an answer insertion proposes the answer again as it stands, at
// once, with no model and nothing scheduled: after a rejection and after a
// failed save alike. It takes no new turn, and once the document moved on it
// is refused as the insertion itself would be, the task left as it was.
TEST_F(TaskReviewCommandsTest, ARetriedInsertionProposesTheAnswerAgainWithoutAModel) {
  const Document document = seed({"Alpha.", "Omega."});
  const Answered answered = conversation(document, "First point.\n\nSecond point.");
  const json created =
      ok("create_answer_insert_task", insert_arguments(answered, answered.answer_id, document, 0));
  const std::string id = created["task"]["id"];
  const std::vector<std::string> answer = {"First point.", "Second point."};
  ASSERT_EQ(pending_insertion(created, document.blocks[0]), answer);
  const auto reject = [&](const json& detail) {
    for (const json& entry : detail["proposals"]) {
      if (entry["status"] != "pending") continue;
      EXPECT_EQ(ok("reject_task_proposal",
                   json{{"taskId", id}, {"proposalId", entry["proposal"]["id"]}})["task"]["status"],
                "paused");
    }
  };

  reject(created);
  const json retried = ok("retry_task", json{{"taskId", id}});
  EXPECT_EQ(retried["task"]["status"], "awaitingReview");
  EXPECT_EQ(retried["task"]["attempt"], 2);
  EXPECT_EQ(pending_insertion(retried, document.blocks[0]), answer);
  EXPECT_EQ(retried["messages"].back()["content"], "已按原样生成插入预览，等待你的审阅。");
  EXPECT_EQ(retried["messages"].size(), 3U) << "no new turn";

  const std::string refused_state = "INVALID_TASK_STATE|当前任务状态不支持这项操作。";
  std::string before = dump();
  EXPECT_EQ(refused("continue_task", json{{"taskId", id}, {"instruction", "再写长一些"}}), refused_state);
  EXPECT_EQ(refused("retry_task", json{{"taskId", id}}), refused_state) << "awaiting review";
  EXPECT_EQ(dump(), before);

  // A failed save fails the attempt; once saves work again, "重试" proposes.
  reject(retried);
  cli("CREATE TRIGGER refuse_proposals BEFORE INSERT ON task_proposals BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  EXPECT_FALSE(call("retry_task", json{{"taskId", id}}).ok);
  EXPECT_EQ(cli("SELECT status, attempt FROM tasks WHERE task_id = '" + id + "'"), "failed|3\n");
  cli("DROP TRIGGER refuse_proposals;");
  const json after_failure = ok("retry_task", json{{"taskId", id}});
  EXPECT_EQ(after_failure["task"]["status"], "awaitingReview");
  EXPECT_EQ(after_failure["task"]["attempt"], 4);
  EXPECT_EQ(pending_insertion(after_failure, document.blocks[0]), answer);

  // The document changed since the task was made: refused, the task as it was.
  reject(after_failure);
  edit(document, 1, "Omega changed.");
  before = dump();
  EXPECT_EQ(refused("retry_task", json{{"taskId", id}}),
            "DOCUMENT_TASK_STALE|文档内容已经变化，请重新选择插入位置");
  EXPECT_EQ(dump(), before);

  EXPECT_TRUE(model.calls().empty());
  for (const auto& event : command_shell().shell.events_of("main"))
    EXPECT_EQ(event.payload_json.find(id), std::string::npos) << event.name << ": " << event.payload_json;
}

TEST_F(TaskReviewCommandsTest, AnswersOfFinishedAndCancelledConversationsInsert) {
  const Document document = seed({"Alpha."});
  const Answered finished = conversation(document, "Finished answer.");
  EXPECT_EQ(ok("finish_conversation_task", json{{"taskId", finished.task_id}})["task"]["status"],
            "completed");
  const Answered cancelled = conversation(document, "Cancelled answer.");
  EXPECT_EQ(ok("cancel_task", json{{"taskId", cancelled.task_id}})["task"]["status"], "cancelled");
  for (const Answered* answered : {&finished, &cancelled}) {
    const json detail = ok("create_answer_insert_task",
                           insert_arguments(*answered, answered->answer_id, current(document.id), 0));
    EXPECT_EQ(detail["task"]["status"], "awaitingReview");
  }
}

TEST_F(TaskReviewCommandsTest, AFailedSaveLeavesTheNewTaskFailedNotRunning) {
  const Document document = seed({"Alpha."});
  const Answered answered = conversation(document, "An answer.");
  cli("CREATE TRIGGER refuse_proposals BEFORE INSERT ON task_proposals BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  const auto answer =
      call("create_answer_insert_task", insert_arguments(answered, answered.answer_id, document, 0));
  ASSERT_FALSE(answer.ok);
  const json error = json::parse(answer.json);
  EXPECT_EQ(cli("SELECT status, last_error FROM tasks WHERE task_id <> '" + answered.task_id + "'"),
            "failed|" + error["message"].get<std::string>() + "\n");
  EXPECT_EQ(count("task_proposals"), 0);
}

TEST_F(TaskReviewCommandsTest, AnAnswerSavedTwiceGivesTwoDocuments) {
  const std::string notebook = with_store([&](storage::ProfileStore& store) {
    return MUST(store.notebooks().create_notebook(store.bootstrap_state().workspace_id, "Research")).id;
  });
  const Document document = seed({"Alpha."}, "Doc", notebook);
  const Answered answered = conversation(document, "Intro text.\n\n## The  finding\n\nMore.");
  const std::string revision = cli("SELECT revision FROM documents WHERE id = '" + document.id + "'");
  const json arguments{{"taskId", answered.task_id},
                       {"result", {{"kind", "answer"}, {"messageId", answered.answer_id}}}};
  const json first = ok("create_task_result_document", arguments);
  const json second = ok("create_task_result_document", arguments);
  EXPECT_NE(first["id"], second["id"]);
  for (const json* saved : {&first, &second}) {
    EXPECT_EQ((*saved)["title"], "The finding");
    EXPECT_EQ((*saved)["notebookId"], notebook);
    EXPECT_EQ((*saved)["status"], "active");
    EXPECT_EQ((*saved)["blocks"].size(), 3U);
  }
  EXPECT_EQ(cli("SELECT revision FROM documents WHERE id = '" + document.id + "'"), revision);

  EXPECT_EQ(refused("create_task_result_document",
                    json{{"taskId", answered.task_id},
                         {"result", {{"kind", "answer"}, {"messageId", answered.question_id}}}}),
            "INVALID_TASK_RESULT|找不到要保存的 Agent 回答");
}

TEST_F(TaskReviewCommandsTest, ARewriteSavesTheWholeDocumentAndLeavesTheProposalPending) {
  const Document document = seed({"First.", "Second.", "Third."}, "Report");
  const auto detail =
      edit_proposal(document, {document.blocks[1].id}, rewrite(document.blocks[1], "Second, rewritten."));
  const std::string proposal_id = detail.proposals.at(0).proposal.id;
  const std::string revision = cli("SELECT revision FROM documents WHERE id = '" + document.id + "'");

  const json saved =
      ok("create_task_result_document",
         json{{"taskId", detail.task.id}, {"result", {{"kind", "proposal"}, {"proposalId", proposal_id}}}});
  ASSERT_EQ(saved["blocks"].size(), 3U);
  const std::vector<std::string> texts = {"First.", "Second, rewritten.", "Third."};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(saved["blocks"][i]["content"], texts[i]);
    for (const Block& old : document.blocks) EXPECT_NE(saved["blocks"][i]["id"], old.id);
  }
  EXPECT_EQ(saved["title"], "First.");
  EXPECT_EQ(cli("SELECT revision FROM documents WHERE id = '" + document.id + "'"), revision);
  EXPECT_EQ(cli("SELECT status FROM task_proposals WHERE proposal_id = '" + proposal_id + "'"), "pending\n");

  // A source changed since: the rewrite no longer fits.
  edit(document, 0, "First, edited.");
  EXPECT_EQ(refused("create_task_result_document",
                    json{{"taskId", detail.task.id},
                         {"result", {{"kind", "proposal"}, {"proposalId", proposal_id}}}}),
            "STALE_TASK_RESULT|原文已经变化，无法保存这版改写，请重新生成");
}

TEST_F(TaskReviewCommandsTest, ARewriteWithoutTextIsNamedAfterTheSource) {
  const Document document = seed({"Only."}, "Plan");
  const auto detail = edit_proposal(document, {document.blocks[0].id}, rewrite(document.blocks[0], ""));
  const json saved =
      ok("create_task_result_document",
         json{{"taskId", detail.task.id},
              {"result", {{"kind", "proposal"}, {"proposalId", detail.proposals.at(0).proposal.id}}}});
  EXPECT_EQ(saved["title"], "Plan（改写版）");
}

TEST_F(TaskReviewCommandsTest, AnInsertionProposalIsNoRewriteAndStaleComesFirst) {
  const Document document = seed({"Alpha."});
  const Answered answered = conversation(document, "An answer.");
  const json inserted =
      ok("create_answer_insert_task", insert_arguments(answered, answered.answer_id, document, 0));
  const json arguments{
      {"taskId", inserted["task"]["id"]},
      {"result", {{"kind", "proposal"}, {"proposalId", inserted["proposals"][0]["proposal"]["id"]}}}};
  EXPECT_EQ(refused("create_task_result_document", arguments),
            "INVALID_TASK_RESULT|只有改写提案可以另存为完整文档");
  edit(document, 0, "Alpha changed.");
  EXPECT_EQ(refused("create_task_result_document", arguments),
            "STALE_TASK_RESULT|原文已经变化，无法保存这版改写，请重新生成");
  EXPECT_EQ(
      refused("create_task_result_document",
              json{{"taskId", inserted["task"]["id"]}, {"result", {{"kind", "answer"}, {"messageId", "m"}}}}),
      "INVALID_TASK_RESULT|只有讨论回答可以保存为回答文档");
}

TEST_F(TaskReviewCommandsTest, TheResultDecoderRefusesBeforeAnyWork) {
  const Document document = seed({"Alpha."});
  const Answered answered = conversation(document, "An answer.");
  const int documents = count("documents");
  const std::vector<json> results = {
      json{{"kind", "answer"}},
      json{{"kind", "answers"}, {"messageId", answered.answer_id}},
      json{{"kind", "answer"}, {"messageId", answered.answer_id}, {"proposalId", "p"}},
      json{{"kind", "proposal"}, {"messageId", answered.answer_id}},
      json{{"kind", "answer"}, {"messageId", 7}},
      json{{"messageId", answered.answer_id}},
      json::array({"answer", answered.answer_id}),
  };
  for (const json& result : results) {
    const std::string text =
        refused("create_task_result_document", json{{"taskId", answered.task_id}, {"result", result}});
    EXPECT_TRUE(text.starts_with("shell: \"invalid args `result` for command `create_task_result_document`"))
        << result.dump() << " -> " << text;
  }
  EXPECT_EQ(count("documents"), documents);
}

TEST_F(TaskReviewCommandsTest, ListingTheWorkspaceOrOneDocument) {
  const Document first = seed({"Alpha."});
  const Document second = seed({"Beta."});
  const Answered one = conversation(first, "One.");
  const Answered two = conversation(second, "Two.");
  const json absent = ok("list_tasks", json::object());
  EXPECT_EQ(ok("list_tasks", json{{"documentId", nullptr}}), absent);
  ASSERT_EQ(absent.size(), 2U);
  const json only = ok("list_tasks", json{{"documentId", second.id}});
  ASSERT_EQ(only.size(), 1U);
  EXPECT_EQ(only[0]["task"]["id"], two.task_id);
  (void)one;
}

TEST_F(TaskReviewCommandsTest, ExternalTasksAreNotSettledHere) {
  const Document document = seed({"Alpha."});
  auto scope = MUST(core::scope::TaskScope::for_document_read("ext-1", "Look", document));
  auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
      document.workspace_id, document.id, std::move(scope), core::task::TaskExecutionMode::FastEdit,
      core::task::TaskPurpose::Edit));
  core::task::TaskOrigin origin = MUST(core::task::TaskOrigin::external_agent("a1", "Coder"));
  task = MUST(core::task::AgentTask::with_origin(std::move(task), std::move(origin)));
  const auto message =
      MUST(core::task::TaskMessage::create(task.id, 0, core::task::TaskMessageRole::User, "Look"));
  with_store(
      [&](storage::ProfileStore& store) { return MUST(store.tasks().insert_new_task(task, message)); });
  const std::string before = dump();
  const std::string denied = "PERMISSION_DENIED|" + std::string(kExternalRefused);
  EXPECT_EQ(refused("cancel_task", json{{"taskId", task.id}}), denied);
  EXPECT_EQ(refused("finish_conversation_task", json{{"taskId", task.id}}), denied);
  EXPECT_EQ(refused("create_task_result_document",
                    json{{"taskId", task.id}, {"result", {{"kind", "answer"}, {"messageId", "m"}}}}),
            denied);
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(ok("list_tasks", json::object()).size(), 1U);
}

// Every wrapped command with its arguments (ids that need not exist: the
// gate refuses before the body looks).
std::vector<std::pair<std::string, json>> wrapped_calls(const std::string& task,
                                                        const std::string& document) {
  return {
      {"create_task_result_document",
       json{{"taskId", task}, {"result", {{"kind", "answer"}, {"messageId", "m"}}}}},
      {"create_answer_insert_task", json{{"conversationTaskId", task},
                                         {"messageId", "m"},
                                         {"documentId", document},
                                         {"expectedRevision", 1},
                                         {"anchorBlockId", "b"},
                                         {"expectedAnchorHash", "h"}}},
      {"plan_document_task", json{{"documentId", document}, {"instruction", "续写结尾"}}},
      {"delete_agent_session", json{{"taskId", task}}},
      {"list_tasks", json::object()},
      {"reject_task_proposal", json{{"taskId", task}, {"proposalId", "p"}}},
      {"accept_task_proposal", json{{"taskId", task}, {"proposalId", "p"}}},
      {"finish_conversation_task", json{{"taskId", task}}},
      {"cancel_agent_scope_request", json{{"taskId", task}}},
      {"cancel_task", json{{"taskId", task}}},
  };
}

TEST_F(TaskReviewCommandsTest, SignedOutEveryWrappedCommandIsRefusedAndDiscoveryStillAnswers) {
  const Document document = seed({"Alpha beta."}, "Findings");
  const Answered answered = conversation(document, "An answer.");
  {
    auto session = runtime->lock_session().value();
    session->active_workspace.reset();
  }
  const std::string before = dump();
  for (const auto& [command, arguments] : wrapped_calls(answered.task_id, document.id)) {
    const std::string text = refused(command, arguments);
    EXPECT_TRUE(text.starts_with("ACCOUNT_LOGIN_REQUIRED|")) << command << ": " << text;
  }
  EXPECT_EQ(dump(), before);

  const json hits = ok("discover_workspace_task_candidates", json{{"query", "Findings"}});
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0]["documentId"], document.id);
  EXPECT_EQ(ok("discover_workspace_task_candidates", json{{"query", " " + std::string(512, 'a') + " "}}),
            json::array());
  EXPECT_EQ(refused("discover_workspace_task_candidates", json{{"query", std::string(513, 'a')}}),
            "INVALID_WORKSPACE_DISCOVERY|本地搜索词不能为空，且不能超过 512 UTF-8 字节");
  EXPECT_EQ(refused("discover_workspace_task_candidates", json{{"query", "  "}}),
            "INVALID_WORKSPACE_DISCOVERY|本地搜索词不能为空，且不能超过 512 UTF-8 字节");
}

TEST_F(TaskReviewCommandsTest, ALockedProfileIsAnotherSessions) {
  const Document document = seed({"Alpha."});
  const Answered answered = conversation(document, "An answer.");
  with_store([](storage::ProfileStore& store) { MUST(store.guest_claims().set_profile_locked(true)); });
  const std::string before = dump();
  for (const auto& [command, arguments] : wrapped_calls(answered.task_id, document.id))
    EXPECT_EQ(refused(command, arguments), "ACCOUNT_SESSION_CHANGED|账号工作区已发生变化，请重试。")
        << command;
  EXPECT_EQ(dump(), before);
}

}  // namespace
}  // namespace orvo::desktop
