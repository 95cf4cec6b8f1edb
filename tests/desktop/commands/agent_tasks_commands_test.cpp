/*
 * Calls the agent task commands the way a page would, with JSON arguments, and checks the JSON
 * answers against the stored rows, the progress events and the requests the model received. A run
 * usually seeds a document, scripts the model's replies, builds arguments from the seeded blocks,
 * calls a plan or start command and reads the result. Scripts go in before the start call, because
 * that call drives the model before it answers. Refusals come in two forms: a plain JSON string
 * when the arguments can't be decoded, and an object with a code and a message when the command
 * itself says no.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/block.h"
#include "core/model/document.h"
#include "desktop/byok/byok_runtime.h"
#include "desktop/byok/byok_secret_store.h"
#include "desktop/task_runtime/task_jobs.h"
#include "tests/desktop/commands/task_commands_fixture.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/storage/sources/source_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"
#include "tests/support/scripted_model_context.h"
#include "tests/support/waiting.h"

namespace orvo::desktop {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;
using nlohmann::json;
using orvo::testing::ScriptedModelContext;

// Builds command arguments from a seeded Document and reads back what a run left behind. Revisions
// and hashes are copied from the Document value held by the test, so after an edit that value
// yields outdated arguments.
class AgentTaskCommandsTest : public testing::TaskCommandsFixture {
 protected:
  // Gives each listed block the same start and end, and keeps the indexes in the order passed,
  // which lets a test ask for blocks out of order. Indexes aren't checked here, so they must lie
  // within the document.
  static json selection(const Document& document, std::vector<std::size_t> indexes, std::uint64_t start,
                        std::uint64_t end) {
    // Starting from an explicit array makes an empty index list serialise as [] instead of null,
    // so such a selection still decodes and reaches the check on the number of blocks.
    json blocks = json::array();
    for (std::size_t index : indexes) {
      blocks.push_back(json{{"blockId", document.blocks[index].id},
                            {"expectedHash", document.blocks[index].content_hash},
                            {"start", start},
                            {"end", end}});
    }
    return json{{"expectedRevision", document.revision}, {"blocks", blocks}};
  }
  // Inside this function the parameter hides the static helper of the same name, so callers build
  // the selection first and pass it in, altered if the test needs a bad one.
  static json block_task(const Document& document, json selection, std::string instruction = "Shorten",
                         json sources = json::array()) {
    return json{{"documentId", document.id},
                {"selection", std::move(selection)},
                {"instruction", std::move(instruction)},
                {"sourceFileIds", std::move(sources)},
                {"readMode", "relevant"}};
  }
  // The model's answer for a block task: the text that replaces the selected range, not the whole
  // block. With no cited chunks the list is sent as an empty array.
  static json selection_reply(const std::string& block_id, const std::string& text,
                              std::vector<std::string> cited = {}) {
    return json{{"replacements", json::array({json{{"blockId", block_id}, {"selectedMarkdown", text}}})},
                {"citedChunkIds", cited}};
  }
  // Reads the stages from the events sent to the main window. They aren't filtered by task, so the
  // list is meaningful for a test that starts a single one.
  std::vector<std::string> stages() {
    std::vector<std::string> names;
    for (const auto& event : command_shell().shell.events_of("main")) {
      if (event.name == "agent-task-progress") names.push_back(json::parse(event.payload_json)["stage"]);
    }
    return names;
  }
  // Parses twice, because the request is JSON text whose second message carries another JSON
  // document as a string. The at() call throws if the model was called fewer times than the index
  // needs.
  json payload(std::size_t call) {
    const json request = json::parse(model.calls().at(call).request);
    return json::parse(request["messages"][1]["content"].get<std::string>());
  }
};

// Follows one block task from the call to its stored proposal, with a source whose chunk the model
// cites.
TEST_F(AgentTaskCommandsTest, ABlockTaskAwaitsReviewWithOneCitedProposal) {
  const Document document = seed({"Alpha.", "Beta gamma."});
  const auto notes = ready_source("notes.md", "Beta is short.");
  model.add(ScriptedModelContext::content_step(
      selection_reply(document.blocks[1].id, "Beta", {chunk_of(notes)}).dump(), 3));
  // The range 0 to 10 covers "Beta gamma" and leaves out the final full stop of the 11-character
  // block. The answer comes back once the task awaits review, so events and rows can be read at
  // once without waiting.
  const auto answer = call("start_block_task", block_task(document, selection(document, {1}, 0, 10),
                                                          "Shorten", json::array({notes.id})));
  ASSERT_TRUE(answer.ok) << answer.json;
  const json task = json::parse(answer.json);
  EXPECT_EQ(task["task"]["status"], "awaitingReview");
  EXPECT_EQ(task["task"]["attempt"], 1);
  ASSERT_EQ(task["proposals"].size(), 1U);
  EXPECT_EQ(task["proposals"][0]["status"], "pending");
  const json operations = task["proposals"][0]["proposal"]["operations"];
  ASSERT_EQ(operations.size(), 1U);
  EXPECT_EQ(operations[0]["operation"].get<std::string>(), "replace_block");
  EXPECT_EQ(operations[0]["block_id"].get<std::string>(), document.blocks[1].id);
  // The operation carries the hash of the block as it was selected, which ties the proposal to
  // that exact text.
  EXPECT_EQ(operations[0]["expected_hash"].get<std::string>(), document.blocks[1].content_hash);
  // The reply "Beta" replaces characters 0 to 10 and the untouched "." is kept after it, so the
  // proposal holds the complete new block text.
  EXPECT_EQ(operations[0]["replacement"]["content"].get<std::string>(), "Beta.");
  ASSERT_EQ(task["citations"].size(), 1U);
  EXPECT_EQ(task["citations"][0]["sequence"], 0);
  EXPECT_EQ(task["messages"].back()["content"].get<std::string>(),
            "已生成局部变更，并附上 1 条本地资料引用，等待你的审阅。");
  // Comparing the complete list makes a missing, repeated or reordered stage fail the test.
  EXPECT_EQ(stages(), (std::vector<std::string>{"queued", "preparing", "generating", "streaming",
                                                "validating", "awaitingReview"}));
  ASSERT_EQ(model.calls().size(), 1U);
  EXPECT_EQ(payload(0)["operation"].get<std::string>(), "replaceSelection");
  EXPECT_EQ(json::parse(model.calls()[0].request)["maxOutputTokens"], 4096);

  const std::string id = task["task"]["id"].get<std::string>();
  // The database spells the status awaiting_review while the answer says awaitingReview. Expected
  // texts end in a line break because the query output includes one.
  EXPECT_EQ(cli("SELECT status FROM tasks WHERE task_id = '" + id + "'"), "awaiting_review\n");
  EXPECT_EQ(cli("SELECT status, json_valid(proposal_json) FROM task_proposals WHERE task_id = '" + id + "'"),
            "pending|1\n");
  // The request must already be compact JSON with sorted keys: jq -cS rewrites it in that form and
  // the result has to be identical. The printf adds no line break but jq does, hence the one
  // appended to the expected text.
  for (const auto& captured : model.calls()) {
    const auto normalised = orvo::testing::run_command(
        "printf '%s' " + orvo::testing::shell_quote(captured.request) + " | jq -cS .");
    ASSERT_EQ(normalised.exit_code, 0);
    EXPECT_EQ(normalised.out, captured.request + "\n");
  }
}

// Four starts compete for three places. Each scripted reply waits at its own gate, so the test
// decides when a model call may end.
TEST_F(AgentTaskCommandsTest, AtMostThreeStartsRunTheirModelCallAtOnce) {
  std::vector<Document> documents;
  std::vector<std::shared_ptr<ScriptedModelContext::Gate>> gates;
  for (int i = 0; i < 4; ++i) {
    documents.push_back(seed({"Beta gamma."}));
    gates.push_back(std::make_shared<ScriptedModelContext::Gate>());
    // The reply "{}" holds no replacements, yet the starts are still expected to answer ok; this
    // test is about how many calls are open, not about what they propose.
    auto step = ScriptedModelContext::content_step("{}");
    step.gate = gates.back();
    model.add(std::move(step));
  }
  std::vector<std::future<platform::shell::IpcAnswer>> answers;
  for (const Document& document : documents) {
    answers.push_back(call_async("start_block_task", block_task(document, selection(document, {0}, 0, 4))));
  }
  // Returns the count even when the 20 seconds run out, so a failed assertion shows how many calls
  // really arrived.
  const auto wait_for_calls = [&](std::size_t count) {
    ::orvo::testing::wait_until([&] { return model.calls().size() >= count; }, std::chrono::seconds(20));
    return model.calls().size();
  };
  // With the gates shut no call can finish, so three calls in the model mean that three places are
  // taken and the fourth start is held back.
  ASSERT_EQ(wait_for_calls(3), 3U);
  EXPECT_EQ(app->agent_task_run_limiter().active(), 3U);
  // Ending one call frees a place, and only then can the fourth call reach the model.
  gates[0]->open();
  ASSERT_EQ(wait_for_calls(4), 4U);
  // The gates must open before the futures are read, since get() blocks until its start has
  // answered and a start can't answer while its model call waits.
  for (auto& gate : gates) gate->open();
  for (auto& answer : answers) EXPECT_TRUE(answer.get().ok);
  // The highest number of calls open together catches a fourth call that slipped in at a moment
  // the counts above didn't sample.
  EXPECT_EQ(model.most_open_calls(), 3);
  EXPECT_EQ(app->agent_task_run_limiter().active(), 0U);
}

// Each row must be refused with its exact code and message. Some rows carry two faults at once,
// which pins down the order of the checks.
TEST_F(AgentTaskCommandsTest, StartInputsAreCheckedBeforeAnyTaskExists) {
  const Document document = seed({"Alpha.", "Beta gamma."});
  std::vector<std::string> many_blocks;
  for (int i = 0; i < 33; ++i) many_blocks.push_back("x" + std::to_string(i));
  const Document long_document = seed(many_blocks);
  std::vector<std::size_t> thirty_three;
  for (std::size_t i = 0; i < 33; ++i) thirty_three.push_back(i);
  json stale = selection(document, {1}, 0, 4);
  stale["expectedRevision"] = document.revision - 1;
  // No blocks and a wrong revision together: the expected error is the one about the number of
  // blocks, so that check has to come before the comparison of revisions.
  json none = selection(document, {}, 0, 4);
  none["expectedRevision"] = document.revision + 7;
  // Has 33 blocks, one over the limit of 32, and again a wrong revision, so the upper limit must
  // also be checked first.
  json too_many = selection(long_document, thirty_three, 0, 1);
  too_many["expectedRevision"] = long_document.revision + 7;
  // A negative revision must get through decoding and be reported as stale, not as an invalid
  // argument.
  json negative = selection(document, {1}, 0, 4);
  negative["expectedRevision"] = -1;
  const std::string instruction_error = "Agent 指令不能为空、不能包含空字符，且不能超过 4000 字符";
  struct Row {
    std::string name;
    json arguments;
    std::string code;
    std::string message;
  };
  // Each of these characters takes three bytes in UTF-8. The limit counts characters: 4,001 are
  // refused here, while 4,000, which is 12,000 bytes, are accepted in a later test.
  std::string cjk_4001;
  for (int i = 0; i < 4001; ++i) cjk_4001 += "字";
  // The NUL row passes the length 3 explicitly, since a string built from the bare literal would
  // stop at "a". The sources row repeats one id 17 times, so repeats count towards the limit of
  // 16.
  const std::vector<Row> rows = {
      {"4,001 characters", block_task(document, selection(document, {1}, 0, 4), cjk_4001), "INVALID_TASK",
       instruction_error},
      {"blanks", block_task(document, selection(document, {1}, 0, 4), " \n\t "), "INVALID_TASK",
       instruction_error},
      {"a NUL", block_task(document, selection(document, {1}, 0, 4), std::string("a\0b", 3)), "INVALID_TASK",
       instruction_error},
      {"no block", block_task(document, none), "INVALID_TASK_SELECTION",
       "所选内容必须包含 1 到 32 个连续段落。"},
      {"33 blocks", block_task(long_document, too_many), "INVALID_TASK_SELECTION",
       "所选内容必须包含 1 到 32 个连续段落。"},
      {"an old revision", block_task(document, stale), "STALE_TASK_SELECTION",
       "所选内容已发生变化，请重新选择后发起任务。"},
      {"a negative revision", block_task(document, negative), "STALE_TASK_SELECTION",
       "所选内容已发生变化，请重新选择后发起任务。"},
      {"out of order", block_task(document, selection(document, {1, 0}, 0, 1)), "INVALID_TASK_SELECTION",
       "所选内容不是有效的连续 Markdown 选区，请重新选择。"},
      {"17 sources",
       block_task(document, selection(document, {1}, 0, 4), "Shorten",
                  json(std::vector<std::string>(17, "s"))),
       "SOURCE_CONTEXT_TOO_LARGE", "单个任务最多可使用 16 份资料"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = call("start_block_task", row.arguments);
    ASSERT_FALSE(answer.ok);
    const json error = json::parse(answer.json);
    EXPECT_EQ(error["code"].get<std::string>(), row.code);
    EXPECT_EQ(error["message"].get<std::string>(), row.message);
  }
  // Checked after the last row, so a task left behind by any of the refusals would show up here.
  EXPECT_EQ(task_count(), 0);
  EXPECT_TRUE(model.calls().empty());
}

// Separates what the decoder refuses from what it tolerates. A refusal is a plain string naming
// the selection argument, not an object with a code.
TEST_F(AgentTaskCommandsTest, TheSelectionDecoderRefusesBeforeTheCommandRuns) {
  const Document document = seed({"Beta gamma."});
  json without_hash = selection(document, {0}, 0, 4);
  without_hash["blocks"][0].erase("expectedHash");
  // The value 1.0 is written as a floating-point number, so it is refused although it has no
  // fractional part.
  json fractional = selection(document, {0}, 0, 4);
  fractional["blocks"][0]["start"] = 1.0;
  // The same selection by position instead of by key: revision, then blocks, and within a block
  // its id, hash, start and end.
  json as_arrays = json{document.revision,
                        json::array({json{document.blocks[0].id, document.blocks[0].content_hash, 0, 4}})};
  // Unknown keys are added both to the selection and to a block inside it, and must be ignored at
  // both levels.
  json extra = selection(document, {0}, 0, 4);
  extra["meaning"] = "none";
  extra["blocks"][0]["note"] = true;
  struct Row {
    std::string name;
    json selection;
    bool decoded;
  };
  const std::vector<Row> rows = {
      {"no expectedHash", without_hash, false},
      {"a fractional start", fractional, false},
      {"arrays", as_arrays, true},
      {"extra keys", extra, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = call("start_block_task", block_task(document, row.selection));
    const json value = json::parse(answer.json);
    if (row.decoded) {
      // No model reply is scripted for these rows, so ok shows that the selection was decoded and
      // the start answered; it says nothing about a proposal.
      EXPECT_TRUE(answer.ok) << answer.json;
    } else {
      ASSERT_FALSE(answer.ok);
      ASSERT_TRUE(value.is_string()) << answer.json;
      EXPECT_TRUE(
          value.get<std::string>().starts_with("invalid args `selection` for command `start_block_task`"))
          << value.get<std::string>();
    }
  }
}

// The instruction is 4,000 characters plus a space at each end, 4,002 in total. It is accepted and
// stored without the spaces, so trimming has to happen before the length is counted.
TEST_F(AgentTaskCommandsTest, AnInstructionOfFourThousandCharactersIsAccepted) {
  const Document document = seed({"Beta gamma."});
  std::string cjk;
  for (int i = 0; i < 4000; ++i) cjk += "字";
  const auto answer =
      call("start_block_task", block_task(document, selection(document, {0}, 0, 4), " " + cjk + " "));
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json)["messages"][0]["content"].get<std::string>(), cjk);
}

// Covers planning first, then starts that use a plan's values. The second block is one character
// longer than the 180 an excerpt keeps, and the third is blank, to reach both special cases of the
// excerpt.
TEST_F(AgentTaskCommandsTest, DocumentPlansAndTheirStarts) {
  const Document document = seed({"Alpha.", std::string(181, 'x'), "  \n "});
  struct PlanRow {
    std::string instruction;
    std::string kind;
  };
  // The English word is matched in any letter case and also inside a longer word: "the expanded
  // view" is sent to block selection just like "EXPAND it".
  for (const PlanRow& row : std::vector<PlanRow>{{"请扩写这一段", "requiresBlockSelection"},
                                                 {"EXPAND it", "requiresBlockSelection"},
                                                 {"the expanded view", "requiresBlockSelection"},
                                                 {"润色", "ready"}}) {
    const auto answer =
        call("plan_document_task", json{{"documentId", document.id}, {"instruction", row.instruction}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json)["kind"].get<std::string>(), row.kind) << row.instruction;
  }
  const auto planned = json::parse(
      call("plan_document_task", json{{"documentId", document.id}, {"instruction", "Add a summary"}}).json);
  EXPECT_EQ(planned["anchors"][1]["excerpt"].get<std::string>(), std::string(180, 'x') + "…");
  EXPECT_EQ(planned["anchors"][2]["excerpt"].get<std::string>(), "（空段落）");
  // Without a preferred anchor the plan picks the last block, even though it is blank; the next
  // call shows that a preferred block takes its place.
  EXPECT_EQ(planned["anchor"]["blockId"].get<std::string>(), document.blocks[2].id);
  const auto preferred =
      json::parse(call("plan_document_task", json{{"documentId", document.id},
                                                  {"instruction", "Add"},
                                                  {"preferredAnchorBlockId", document.blocks[0].id}})
                      .json);
  EXPECT_EQ(preferred["anchor"]["blockId"].get<std::string>(), document.blocks[0].id);

  const std::string hash = planned["anchor"]["hash"];
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Sends the revision and anchor from the first plan each time, so the two starts differ in the
  // hash passed and in what happened to the document between them.
  const auto start = [&](const std::string& anchor_hash) {
    return call("start_document_task", json{{"documentId", document.id},
                                            {"instruction", "Add a summary"},
                                            {"expectedRevision", planned["expectedRevision"]},
                                            {"anchorBlockId", planned["anchor"]["blockId"]},
                                            {"expectedAnchorHash", anchor_hash},
                                            {"sourceFileIds", json::array()},
                                            {"readMode", "relevant"}});
  };
  // Runs before the edit, while the plan is still current, so the letter case of the hash is the
  // one thing wrong with this start.
  auto invalid = json::parse(start(upper).json);
  EXPECT_EQ(invalid["message"].get<std::string>(), "文档任务计划参数无效");
  // Edits block 0 while the plan is anchored at block 2. The anchor's text is unchanged, so the
  // start must notice that the document as a whole has moved on.
  edit(document, 0, "Alpha two.");
  auto stale = json::parse(start(hash).json);
  EXPECT_EQ(stale["code"].get<std::string>(), "DOCUMENT_TASK_STALE");
  EXPECT_EQ(task_count(), 0);
}

// Has 513 blocks of one byte each: one block over the limit, yet far below the byte limit, so the
// number of blocks alone causes the refusal.
TEST_F(AgentTaskCommandsTest, APlanOverTooManyBlocksIsRefused) {
  const Document document = seed(std::vector<std::string>(513, "x"));
  const auto answer = call("plan_document_task", json{{"documentId", document.id}, {"instruction", "Add"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(json::parse(answer.json)["code"].get<std::string>(), "DOCUMENT_CONTEXT_TOO_LARGE");
  EXPECT_EQ(json::parse(answer.json)["message"].get<std::string>(),
            "当前文档超过 Agent 上限（最多 512 段内容、1,024,000 UTF-8 字节）");
}

// With the placeholder title and a single empty block, the model's title becomes a rename and its
// two blocks become inserts, three operations in total.
TEST_F(AgentTaskCommandsTest, AnUntitledEmptyDocumentIsNamedAndFilled) {
  const Document document = seed({""}, "未命名文档");
  const auto planned = json::parse(
      call("plan_document_task", json{{"documentId", document.id}, {"instruction", "写一段介绍"}}).json);
  model.reply_json(json{{"title", "介绍"},
                        {"blocks", json::array({json{{"content", "第一段"}}, json{{"content", "第二段"}}})},
                        {"citedChunkIds", json::array()}});
  // Revision, anchor and hash are taken from the plan's answer, the way the two commands are meant
  // to be chained.
  const auto answer = call("start_document_task", json{{"documentId", document.id},
                                                       {"instruction", "写一段介绍"},
                                                       {"expectedRevision", planned["expectedRevision"]},
                                                       {"anchorBlockId", planned["anchor"]["blockId"]},
                                                       {"expectedAnchorHash", planned["anchor"]["hash"]},
                                                       {"sourceFileIds", json::array()},
                                                       {"readMode", "relevant"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const json task = json::parse(answer.json);
  EXPECT_EQ(task["task"]["status"], "awaitingReview") << answer.json;
  const json operations = task["proposals"][0]["proposal"]["operations"];
  ASSERT_EQ(operations.size(), 3U);
  EXPECT_EQ(operations[0]["operation"].get<std::string>(), "rename_document");
  EXPECT_EQ(operations[1]["operation"].get<std::string>(), "insert_block");
  EXPECT_EQ(operations[1]["after_block_id"].get<std::string>(), document.blocks[0].id);
  // The second insert names the first new block as its predecessor, which keeps the model's order.
  // Had both named the original block, the order would depend on how the inserts are applied.
  EXPECT_EQ(operations[2]["after_block_id"], operations[1]["block"]["id"]);
}

// Runs a block task over HTTP against the scripted server instead of the scripted model context.
TEST_F(AgentTaskCommandsTest, ABlockTaskRunsThroughTheModelRouterAgainstTheGatewayDouble) {
  // Clearing the factory takes the scripted model out of the path, so the replies scripted on the
  // server below are what the task receives.
  tasks->set_model_factory(nullptr);
  app->install_byok_runtime(
      std::make_shared<byok::ByokRuntime>(std::make_shared<byok::KeyringByokSecretStore>(keyring)));
  const Document document = seed({"Beta gamma."});
  double_.server.script(
      "/v1/agent/overview",
      orvo::testing::ScriptedReply::text(
          200, "application/json",
          R"({"mode":"personal","userId":"u1","personal":{"entitlements":{"planCode":"free","model":"m",)"
          R"("dailyRequestLimit":20,"requestsPerMinute":10,"maxOutputTokens":4096},"usage":{"usageDate":)"
          R"("2026-12-14","requestCount":3,"dailyRequestLimit":20,"resetAt":"2026-12-15T00:00:00+08:00"}},)"
          R"("organization":null})"));
  orvo::testing::ScriptedReply stream;
  stream.headers.emplace_back("Content-Type", "text/event-stream");
  stream.chunked = true;
  // The reply is JSON text placed as a string inside the JSON of a delta event. Serialising it
  // escapes quotes and line breaks, so it stays on the single data line.
  const std::string reply = selection_reply(document.blocks[0].id, "Beta").dump();
  // A blank line ends each server-sent event, hence the double line breaks. The delta carries the
  // entire reply and the done event closes the stream.
  stream.body = {{"event: delta\ndata: " + json{{"delta", {{"content", reply}}}}.dump() + "\n\n", {}},
                 {"event: done\ndata: {\"requestId\":\"req-9\"}\n\n", std::chrono::milliseconds(1)}};
  double_.server.script("/v1/ai/responses", stream);
  const auto answer = call("start_block_task", block_task(document, selection(document, {0}, 0, 10)));
  ASSERT_TRUE(answer.ok) << answer.json;
  const json task = json::parse(answer.json);
  EXPECT_EQ(task["task"]["status"], "awaitingReview") << answer.json;
  EXPECT_EQ(task["proposals"][0]["proposal"]["operations"][0]["replacement"]["content"].get<std::string>(),
            "Beta.");
  // Exactly one request also rules out a silent retry that would hide a failed first attempt.
  EXPECT_EQ(requests_to("/v1/ai/responses"), 1);
}

// The output document is created by the start itself, while the drafted text stays a proposal
// until it is reviewed.
TEST_F(AgentTaskCommandsTest, AWorkspaceTaskDraftsIntoANewDocument) {
  const Document source = seed({"zephyrine orchards bloom"}, "Orchards");
  model.reply_json(json{
      {"content", "Orchards bloom."}, {"citedChunkIds", json::array()}, {"citedDocumentIds", json::array()}});
  // Discovery is given by position with the query alone, so the remaining settings must be filled
  // in by default. The title is padded with spaces to show that it is trimmed.
  const auto answer = call("start_workspace_task", json{{"instruction", "Summarise"},
                                                        {"sourceDocumentIds", json::array({source.id})},
                                                        {"outputTitle", "  Orchard summary  "},
                                                        {"discovery", json::array({"zephyrine"})}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // Checks the raw text because parsing into nlohmann::json sorts the keys and would lose the
  // order in which they were sent.
  EXPECT_TRUE(answer.json.starts_with("{\"document\":")) << answer.json;
  const json result = json::parse(answer.json);
  EXPECT_EQ(result["document"]["title"].get<std::string>(), "Orchard summary");
  ASSERT_EQ(result["document"]["blocks"].size(), 1U);
  // The new document still holds one empty block; the model's text is found only in the
  // replace_block operation aimed at that block.
  EXPECT_EQ(result["document"]["blocks"][0]["content"].get<std::string>(), "");
  EXPECT_EQ(result["task"]["task"]["status"], "awaitingReview") << answer.json;
  const json operations = result["task"]["proposals"][0]["proposal"]["operations"];
  ASSERT_EQ(operations.size(), 1U);
  EXPECT_EQ(operations[0]["operation"].get<std::string>(), "replace_block");
  EXPECT_EQ(operations[0]["block_id"], result["document"]["blocks"][0]["id"]);
  const std::string id = result["task"]["task"]["id"].get<std::string>();
  const std::string workspace =
      cli("SELECT workspace_id FROM tasks WHERE task_id = '" + id + "'").substr(0, std::string::npos);
  // The request named no maximum, so 16 is the default that gets stored with the task.
  EXPECT_EQ(
      cli("SELECT json_extract(scope_json, '$.discoveryScope.maxResults') FROM tasks WHERE task_id = '" + id +
          "'"),
      "16\n");
  // The collections default to the task's own workspace. The query output ends in a line break, so
  // the last character of the id is cut off before it is put between quotes.
  EXPECT_EQ(
      cli("SELECT json_extract(scope_json, '$.discoveryScope.collectionIds') FROM tasks WHERE task_id = '" +
          id + "'"),
      "[\"" + workspace.substr(0, workspace.size() - 1) + "\"]\n");
}

// Refusals of a workspace start by number of documents, by total size and by title, with no task
// left behind.
TEST_F(AgentTaskCommandsTest, WorkspaceStartsRefusedBeforeAnythingIsStored) {
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("doc-" + std::to_string(i));
  std::vector<std::string> big;
  std::vector<std::string> forty(40, "zephyrine line");
  // Sixteen documents are just within the document limit, but at 40 blocks each they make 640,
  // over the 512 allowed. Their text is 640 times 14, or 8,960 characters, so the character limit
  // plays no part.
  for (int i = 0; i < 16; ++i) big.push_back(seed(forty, "Big " + std::to_string(i)).id);
  struct Row {
    std::string name;
    json arguments;
    std::string code;
    std::string message;
  };
  const auto start = [](json ids, json discovery) {
    return json{{"instruction", "Summarise"},
                {"sourceDocumentIds", std::move(ids)},
                {"outputTitle", "Summary"},
                {"discovery", std::move(discovery)}};
  };
  // The 17 ids belong to no seeded document and still give the error about their number, so they
  // are counted before being looked up. The blank title row uses a real document, leaving the
  // title as its one fault.
  const std::vector<Row> rows = {
      {"17 ids", start(seventeen, json{{"query", "zephyrine"}}), "WORKSPACE_CONTEXT_TOO_LARGE",
       "工作区任务最多读取 16 篇文档"},
      {"16 documents of 40 blocks", start(big, json{{"query", "zephyrine"}, {"pinnedDocumentIds", big}}),
       "WORKSPACE_CONTEXT_TOO_LARGE", "来源文档超过本地执行器上限（最多 512 段内容、256000 字符）"},
      {"a blank title",
       json{{"instruction", "Summarise"},
            {"sourceDocumentIds", json::array({big[0]})},
            {"outputTitle", " "},
            {"discovery", json{{"query", "zephyrine"}}}},
       "INVALID_WORKSPACE_TASK", "输出标题不能为空"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = call("start_workspace_task", row.arguments);
    ASSERT_FALSE(answer.ok);
    const json error = json::parse(answer.json);
    EXPECT_EQ(error["code"].get<std::string>(), row.code);
    EXPECT_EQ(error["message"].get<std::string>(), row.message);
  }
  EXPECT_EQ(task_count(), 0);
}

// Checks which forms of the discovery argument decode, then the search command that offers
// candidate documents.
TEST_F(AgentTaskCommandsTest, TheDiscoveryDecoder) {
  struct Row {
    std::string name;
    json discovery;
    bool decoded;
  };
  const std::vector<Row> rows = {
      {"five elements", json::array({"q", json::array(), json::array(), json::array(), json::array()}),
       false},
      {"a null list", json{{"query", "q"}, {"pinnedDocumentIds", nullptr}}, false},
      {"no query", json{{"additionalQueries", json::array()}}, false},
      {"another key", json{{"query", "nowhere-to-be-found"}, {"other", 1}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = call("start_workspace_task", json{{"instruction", "Summarise"},
                                                          {"sourceDocumentIds", json::array({"doc"})},
                                                          {"outputTitle", "Summary"},
                                                          {"discovery", row.discovery}});
    // Even the row that decodes fails, since its source id names no document seeded here. The form
    // of the error tells the cases apart: a string from the decoder, an object from the command.
    ASSERT_FALSE(answer.ok);
    const json value = json::parse(answer.json);
    EXPECT_EQ(value.is_string(), !row.decoded) << answer.json;
  }
  const Document orchard = seed({"zephyrine orchards"}, "Orchard");
  // The spaces around the query are trimmed before the search; the query of spaces alone further
  // down is therefore empty and refused.
  const auto hits = call("discover_workspace_task_candidates", json{{"query", "  zephyrine  "}});
  ASSERT_TRUE(hits.ok) << hits.json;
  const json listed = json::parse(hits.json);
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["documentId"].get<std::string>(), orchard.id);
  const auto found = call("discover_workspace_task_candidates", json{{"query", "   "}});
  ASSERT_FALSE(found.ok);
  EXPECT_EQ(json::parse(found.json)["message"].get<std::string>(),
            "本地搜索词不能为空，且不能超过 512 UTF-8 字节");
}

// The model factory throws inside the job, so the job ends with no result to hand back and the
// command must still answer with a fixed error.
TEST_F(AgentTaskCommandsTest, AJobThatEndsWithoutAResultAnswersTheRuntimeError) {
  tasks->set_model_factory(
      [](task_runtime::AttemptModelSetup) -> std::unique_ptr<agent_model::AgentModelContext> {
        throw std::runtime_error("no model access");
      });
  const Document document = seed({"Beta gamma."});
  const auto answer = call("start_block_task", block_task(document, selection(document, {0}, 0, 4)));
  ASSERT_FALSE(answer.ok);
  const json error = json::parse(answer.json);
  EXPECT_EQ(error["code"].get<std::string>(), "AGENT_RUNTIME_ERROR");
  EXPECT_EQ(error["message"].get<std::string>(), "Agent 执行线程暂时不可用，请重试。");
  // The answer carries neither a diagnostic id nor the text of the exception.
  EXPECT_FALSE(error.contains("diagnosticId"));
  // The place in the limiter must be given back on this path too, or repeated failures would use
  // up the three places and block later starts.
  EXPECT_EQ(app->agent_task_run_limiter().active(), 0U);
  // The task was stored before the model was set up and stays queued at attempt 0. The query needs
  // no filter because this test creates a single task.
  EXPECT_EQ(cli("SELECT status, attempt FROM tasks"), "queued|0\n");
}

}  // namespace
}  // namespace orvo::desktop
