/*
 * Follows an external agent's patch proposal from propose_document_patch to its acceptance,
 * rejection or staleness. SetUp imports a document of three blocks and keeps the page as it was
 * read; the helpers build requests from that snapshot, so an edit made later through the shell
 * leaves them with an old revision and old hashes. The agent's side goes through dispatch and the
 * person's side through shell commands, while the SQL queries check what was stored. Tasks a
 * person started share the table with the agent's, and the tests check that neither tool nor
 * command takes one for the other.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/scope/task_scope.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "storage/tasks/task_store.h"
#include "tests/desktop/local_agent/local_agent_fixture.h"

namespace orvo::desktop::local_agent::testing {
namespace {

class LocalAgentProposalOpsTest : public LocalAgentBrokerFixture {
 protected:
  // The base fixture must be set up first, since importing and reading use it. The count is
  // asserted because block() indexes without a check, and a fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    LocalAgentBrokerFixture::SetUp();
    document_id = import_document("Plan", "first\n\nsecond\n\nthird");
    page = read_all(document_id);
    ASSERT_EQ(page["blocks"].size(), 3U);
  }

  // Reads the snapshot, not the store: after an update_block this still gives the old content
  // hash, which the tests on edited context depend on.
  const nlohmann::json& block(int index) const { return page["blocks"][index]; }

  nlohmann::json context_of(int index) const {
    return {{"documentId", document_id},
            {"blockId", block(index)["id"]},
            {"expectedHash", block(index)["contentHash"]}};
  }

  // A proposal replacing the first block after reading it.
  nlohmann::json proposal(std::string request_id, std::string markdown = "first, better",
                          std::string operation = "replaceBlock") const {
    // By default the context names blocks 0 and 1 and the single operation targets block 0, so the
    // target is covered by the context. Tests copy this valid request and spoil one part of it.
    return {{"requestId", std::move(request_id)},
            {"instruction", "Improve the plan"},
            {"documentId", document_id},
            {"expectedRevision", page["document"]["revision"]},
            {"contextBlocks", nlohmann::json::array({context_of(0), context_of(1)})},
            {"operations", nlohmann::json::array({{{"operation", std::move(operation)},
                                                   {"blockId", block(0)["id"]},
                                                   {"expectedHash", block(0)["contentHash"]},
                                                   {"markdown", std::move(markdown)}}})}};
  }

  // A task the person started on the document (the gateway's origin).
  std::string person_task() {
    // The guard lives until the function returns, so the store is used under the lock throughout.
    // A caller may pass person_task() inside the arguments of a dispatch, because the arguments
    // are evaluated, and the lock released, before the call begins.
    auto guard = state::lock(shell.state->repository(), state::kDocumentRepositoryLockName);
    // EXPECT is used throughout this helper because the ASSERT macros need a function that returns
    // void.
    EXPECT_TRUE(guard.has_value());
    storage::ProfileStore& store = ***guard;
    const core::model::Document document = store.get_document(document_id).value();
    auto scope = core::scope::TaskScope::for_document_blocks(
        "person-task", "Tidy up", document, {block(0)["id"].get<std::string>()}, store.clock());
    EXPECT_TRUE(scope.has_value());
    auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
        document.workspace_id, document.id, *scope, core::task::TaskExecutionMode::FastEdit,
        core::task::TaskPurpose::Edit, store.clock());
    EXPECT_TRUE(task.has_value());
    auto message = core::task::TaskMessage::create(task->id, 0, core::task::TaskMessageRole::User, "Tidy up",
                                                   store.clock());
    EXPECT_TRUE(message.has_value());
    auto stored = store.tasks().insert_new_task(*task, *message);
    EXPECT_TRUE(stored.has_value());
    return task->id;
  }

  std::string document_id;
  nlohmann::json page;
};

TEST_F(LocalAgentProposalOpsTest, ARepeatedRequestMakesOneTaskAndAnotherPayloadConflicts) {
  const nlohmann::json first = dispatch("propose_document_patch", proposal("r1"));
  ASSERT_EQ(first["status"].get<std::string>(), "pending") << first.dump();
  EXPECT_TRUE(first["changeId"].is_null());
  EXPECT_EQ(first["documentId"].get<std::string>(), document_id);
  EXPECT_TRUE(first["proposalId"].is_string());
  // The whole answer must match, so the replay names the same task and proposal and not merely the
  // same status.
  EXPECT_EQ(dispatch("propose_document_patch", proposal("r1")), first);
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "1");
  EXPECT_EQ(sql("SELECT json_extract(origin_json, '$.integrationId') FROM tasks"), "agent-writer");
  EXPECT_EQ(sql("SELECT content FROM task_messages WHERE sequence = 1"),
            "来自 Coder 的修改已准备好，等待审阅。");

  nlohmann::json changed = proposal("r1");
  changed["instruction"] = "Something else";
  EXPECT_EQ(agent_failure(dispatch("propose_document_patch", changed)),
            "IDEMPOTENCY_CONFLICT requestId 已被用于另一组参数。");
  // Request ids are shared between the tools: d1, once used by create_draft, can no longer name a
  // proposal.
  ASSERT_EQ(dispatch("create_draft", nlohmann::json{{"requestId", "d1"}, {"title", "T"}, {"markdown", "x"}})
                .value("replayed", true),
            false);
  EXPECT_EQ(agent_failure(dispatch("propose_document_patch", proposal("d1"))),
            "IDEMPOTENCY_CONFLICT requestId 已被用于另一组参数。");
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "1");
}

TEST_F(LocalAgentProposalOpsTest, GuardsRefuseInTheirOrder) {
  // Nothing has been read in this session, so an otherwise valid proposal sent with it fails only
  // on the reading rule.
  SessionLedger other_session("test-profile", "agent-writer");
  nlohmann::json other_hash = proposal("g1");
  // Block 1's hash is a real one but belongs to another block, so the context entry for block 0 no
  // longer matches what was read.
  other_hash["contextBlocks"][0]["expectedHash"] = block(1)["contentHash"];
  nlohmann::json only_other_context = proposal("g2");
  only_other_context["contextBlocks"] = nlohmann::json::array({context_of(1)});
  nlohmann::json two_blocks = proposal("g3", "one\n\ntwo");
  nlohmann::json stale_revision = proposal("g4");
  stale_revision["expectedRevision"] = page["document"]["revision"].get<std::int64_t>() + 1;
  nlohmann::json no_operations = proposal("g5");
  no_operations["operations"] = nlohmann::json::array();
  // The context lists only block 1 and the operation ends up on block 2. Block 2 was read in
  // SetUp, so the refusal shows that a target must also be listed in the proposal's own context.
  nlohmann::json unread_target = proposal("g6");
  unread_target["contextBlocks"] = nlohmann::json::array({context_of(1)});
  unread_target["operations"][0]["blockId"] = block(1)["id"];
  unread_target["operations"][0]["expectedHash"] = block(1)["contentHash"];
  unread_target["operations"][0]["blockId"] = block(2)["id"];
  nlohmann::json wrong_target_hash = proposal("g7");
  // Only the operation's hash is wrong; the context entry for block 0 keeps the right one, so the
  // request gets past the context checks to the target's.
  wrong_target_hash["operations"][0]["expectedHash"] = block(1)["contentHash"];
  nlohmann::json too_many = proposal("g8", std::string(""), "insertAfter");
  std::string paragraphs;
  // 33 paragraphs become 33 insertions, one over the limit of 32.
  for (int i = 0; i < 33; ++i) paragraphs += "line " + std::to_string(i) + "\n\n";
  too_many["operations"][0]["markdown"] = paragraphs;
  nlohmann::json blank_request = proposal("  ");

  // A null integration stands for the fixture's writer and a null session for its own ledger. The
  // first case has two faults, a read-only integration and unreadable arguments, and the
  // permission error must win.
  struct Case {
    std::string name;
    nlohmann::json arguments;
    const core::task::LocalAgentIntegration* integration;
    SessionLedger* session;
    std::string failure;
  };
  const Case cases[] = {
      {"read-only with unreadable arguments", nlohmann::json(nullptr), &reader, nullptr,
       "PERMISSION_DENIED 该 integration 只有读取权限。"},
      {"unreadable arguments", nlohmann::json::array({1, 2}), nullptr, nullptr,
       "INVALID_REQUEST 工具参数无效。"},
      {"blank request id", blank_request, nullptr, nullptr, "INVALID_REQUEST 请求标识无效。"},
      {"no operations", no_operations, nullptr, nullptr, "CONTENT_TOO_LARGE 提案操作或上下文数量无效。"},
      {"moved revision", stale_revision, nullptr, nullptr, "REVISION_CONFLICT 目标文档已发生变化。"},
      {"read in another session", proposal("g9"), nullptr, &other_session,
       "SCOPE_READ_REQUIRED 提案上下文必须先在同一 MCP 会话中读取。"},
      {"another hash", other_hash, nullptr, nullptr,
       "BLOCK_HASH_MISMATCH 提案上下文 Hash 与已读取版本不一致。"},
      {"target not in the context", unread_target, nullptr, nullptr,
       "SCOPE_READ_REQUIRED 修改目标或插入锚点必须先读取。"},
      {"target hash", wrong_target_hash, nullptr, nullptr, "BLOCK_HASH_MISMATCH 修改目标 Hash 已变化。"},
      {"two blocks replace one", two_blocks, nullptr, nullptr,
       "INVALID_MARKDOWN replaceBlock 必须恰好生成一个 Block。"},
      {"33 produced blocks", too_many, nullptr, nullptr, "CONTENT_TOO_LARGE 提案最多生成 32 个 Block 操作。"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_failure(dispatch("propose_document_patch", c.arguments, c.integration, c.session)),
              c.failure)
        << c.name;
  }
  // A refused request leaves nothing behind, neither a task nor a record of its request id.
  EXPECT_EQ(sql("SELECT count(*) FROM tasks"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM local_agent_invocations"), "0");
}

// The edited block is context only, not the target, and still blocks the proposal.
TEST_F(LocalAgentProposalOpsTest, ContextEditedAfterReadingIsRefused) {
  const nlohmann::json before = proposal("e1");
  shell.ok("update_block", {{"documentId", document_id},
                            {"blockId", block(1)["id"]},
                            {"content", "second, edited"},
                            {"expectedHash", block(1)["contentHash"]}});
  EXPECT_EQ(agent_failure(dispatch("propose_document_patch", before)),
            "REVISION_CONFLICT 目标文档已发生变化。");
  // One edit moved the revision by one, so with that number corrected the request passes the
  // revision check and the old hash of block 1 is what refuses it.
  nlohmann::json at_new_revision = before;
  at_new_revision["expectedRevision"] = page["document"]["revision"].get<std::int64_t>() + 1;
  EXPECT_EQ(agent_failure(dispatch("propose_document_patch", at_new_revision)),
            "BLOCK_HASH_MISMATCH 提案上下文已发生变化。");
}

// A single insertAfter with three paragraphs is stored as three insert_block operations, the first
// after block 0 and each later one after the block inserted before it. If all three named block 0,
// applying them in turn would reverse their order.
TEST_F(LocalAgentProposalOpsTest, InsertionsAreChainedAfterTheAnchor) {
  const nlohmann::json answer =
      dispatch("propose_document_patch", proposal("i1", "new one\n\nnew two\n\nnew three", "insertAfter"));
  ASSERT_EQ(answer["status"].get<std::string>(), "pending") << answer.dump();
  const std::string script =
      "import json,sys\n"
      "p=json.loads(sys.stdin.read())\n"
      "ops=p['operations']\n"
      "anchor=sys.argv[1]\n"
      "for op in ops:\n"
      "  assert op['operation']=='insert_block', op\n"
      "  assert op['after_block_id']==anchor, (op, anchor)\n"
      "  anchor=op['block']['id']\n"
      "print(len(ops))\n";
  // The block id arrives as sys.argv[1], the script's first anchor. Quoting keeps the script's own
  // quotes and line breaks intact in the shell, and the pipeline's exit code is that of python3,
  // so a failed assert shows up as a nonzero code.
  const std::string command = "sqlite3 " + orvo::testing::shell_quote(shell.database().string()) +
                              " \"SELECT proposal_json FROM task_proposals\" | python3 -c " +
                              orvo::testing::shell_quote(script) + " " +
                              orvo::testing::shell_quote(block(0)["id"].get<std::string>());
  const orvo::testing::CommandOutput checked = orvo::testing::run_command(command);
  EXPECT_EQ(checked.exit_code, 0) << checked.out;
  EXPECT_EQ(checked.out, "3\n");
}

TEST_F(LocalAgentProposalOpsTest, ChangeRequestFollowsTheTask) {
  const nlohmann::json first = dispatch("propose_document_patch", proposal("c1"));
  const std::string task_id = first["taskId"].get<std::string>();
  EXPECT_EQ(dispatch("get_change_request", nlohmann::json{{"taskId", task_id}}), first);
  EXPECT_EQ(agent_failure(dispatch("get_change_request", nlohmann::json{{"taskId", "no-such-task"}})),
            "DOCUMENT_NOT_FOUND 找不到目标文档或请求。");
  // The person's task exists, so the answer differs from the one for an unknown id; a task of
  // another integration gets this same refusal below, even when that integration has full
  // permission.
  EXPECT_EQ(agent_failure(dispatch("get_change_request", nlohmann::json{{"taskId", person_task()}})),
            "CHANGE_REQUEST_NOT_FOUND 找不到该 integration 的修改请求。");
  const core::task::LocalAgentIntegration stranger =
      fixture_integration("agent-stranger", core::task::LocalAgentPermission::ReadReviewWrite);
  EXPECT_EQ(agent_failure(dispatch("get_change_request", nlohmann::json{{"taskId", task_id}}, &stranger)),
            "CHANGE_REQUEST_NOT_FOUND 找不到该 integration 的修改请求。");

  const nlohmann::json accepted =
      shell.ok("accept_external_agent_proposal", {{"taskId", task_id}, {"proposalId", first["proposalId"]}});
  ASSERT_TRUE(accepted.contains("changeId")) << accepted.dump();
  // A replay after acceptance answers the task as it is now, from a new session too.
  SessionLedger later("test-profile", "agent-writer");
  // The new ledger has read nothing, which would refuse a new proposal with SCOPE_READ_REQUIRED.
  // The recorded request is therefore recognised before the reading rule applies.
  const nlohmann::json replay = dispatch("propose_document_patch", proposal("c1"), nullptr, &later);
  EXPECT_EQ(replay["status"].get<std::string>(), "accepted");
  EXPECT_EQ(replay["changeId"], accepted["changeId"]);
}

TEST_F(LocalAgentProposalOpsTest, AWaitingProposalTurnsStaleWhenItsTargetIsArchived) {
  const nlohmann::json first = dispatch("propose_document_patch", proposal("s1"));
  shell.ok("archive_document", {{"documentId", document_id}});
  // Nothing touches the task between the archiving and this query, so the change of its target
  // alone must turn the answer stale.
  EXPECT_EQ(dispatch("get_change_request", nlohmann::json{{"taskId", first["taskId"]}})["status"]
                .get<std::string>(),
            "stale");
}

TEST_F(LocalAgentProposalOpsTest, PersonsTasksAreNotSettledAsExternalProposals) {
  const std::string task_id = person_task();
  const std::string refused = "PERMISSION_DENIED 该任务不是本地外部 Agent 提案。";
  const auto refusal = [](const nlohmann::json& error) {
    return error["code"].get<std::string>() + " " + error["message"].get<std::string>();
  };
  // The proposal id "p" below does not exist, yet the refusal is about the task's origin, so the
  // origin is checked before the proposal is looked up.
  EXPECT_EQ(refusal(shell.error("get_external_agent_task", {{"taskId", task_id}})), refused);
  EXPECT_EQ(
      refusal(shell.error("accept_external_agent_proposal", {{"taskId", task_id}, {"proposalId", "p"}})),
      refused);
  EXPECT_EQ(
      refusal(shell.error("reject_external_agent_proposal", {{"taskId", task_id}, {"proposalId", "p"}})),
      refused);
  // The status is still the one the task was stored with, so the refused commands changed nothing.
  EXPECT_EQ(sql("SELECT status FROM tasks"), "queued");
}

TEST_F(LocalAgentProposalOpsTest, ExternalTasksAreListedReadAndRejected) {
  const nlohmann::json first = dispatch("propose_document_patch", proposal("l1"));
  (void)person_task();
  // Two tasks are stored by now, and the list holds only the agent's.
  const nlohmann::json all = shell.ok("list_external_agent_tasks", nlohmann::json::object());
  ASSERT_EQ(all.size(), 1U);
  // A null documentId means no filter, the same as leaving it out, while an unknown document is an
  // error and not an empty list.
  EXPECT_EQ(shell.ok("list_external_agent_tasks", {{"documentId", nullptr}}), all);
  EXPECT_EQ(shell.ok("list_external_agent_tasks", {{"documentId", document_id}}), all);
  EXPECT_EQ(shell.error("list_external_agent_tasks", {{"documentId", "no-such-document"}})["code"]
                .get<std::string>(),
            "NOT_FOUND");
  // This comparison has to come before the rejection, which changes the task's status and would
  // make the earlier list out of date.
  EXPECT_EQ(shell.ok("get_external_agent_task", {{"taskId", first["taskId"]}}), all[0]);
  const nlohmann::json rejected = shell.ok(
      "reject_external_agent_proposal", {{"taskId", first["taskId"]}, {"proposalId", first["proposalId"]}});
  // The two sides use different words for the same outcome: the person's task is paused and can be
  // told from a finished one, while the agent's change request reads rejected.
  EXPECT_EQ(rejected["task"]["status"].get<std::string>(), "paused") << rejected.dump();
  EXPECT_EQ(dispatch("get_change_request", nlohmann::json{{"taskId", first["taskId"]}})["status"]
                .get<std::string>(),
            "rejected");
}

}  // namespace
}  // namespace orvo::desktop::local_agent::testing
