/*
 * Exercises the background conversation, intent and edit tasks of the desktop shell, from the
 * command a window sends to the stored task and the events it gets back. Most tests seed a
 * document, script the model's replies in call order, start a task through a command and wait for
 * its "agent-task-updated" event before reading the task again. Others call the task_runtime
 * functions directly, which lets them hold a task in the queued state or look at a typed error.
 * The model, the documents and the event log live in the fixture, so replies must be scripted
 * before the command that uses them, and event counts add up over a test. The last test swaps the
 * scripted model for the real router talking to a local gateway double.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/block.h"
#include "core/model/document.h"
#include "core/result.h"
#include "core/tasks/task_origin.h"
#include "desktop/byok/byok_runtime.h"
#include "desktop/byok/byok_secret_store.h"
#include "desktop/task_runtime/conversation_attempts.h"
#include "desktop/task_runtime/scheduled_attempts.h"
#include "desktop/task_runtime/scope_requests.h"
#include "desktop/task_runtime/task_jobs.h"
#include "desktop/task_runtime/task_lifecycle.h"
#include "storage/tasks/task_store.h"
#include "tests/desktop/commands/task_commands_fixture.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/desktop/support/recording_task_events.h"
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
using core::task::AgentTaskDetail;
using nlohmann::json;
using orvo::testing::ScriptedModelContext;
using task_runtime::ScheduledAgentTaskKind;

// Expected as the task's last error both when an attempt throws and when its job finds no active
// workspace, so the user sees one text for either case and not the inner cause.
constexpr std::string_view kRuntimeText = "Agent 执行线程暂时不可用，请重试。";
// Expected as the last error of a task whose document was edited while the model was still
// answering.
constexpr std::string_view kDocumentsChanged = "文档或资料已经变化，请基于最新文档新建讨论";

// Builds the gateway state that decides how an intent task runs: without agent capabilities there
// is nothing to route with, and plan_output is the ceiling that a repeated call may rise to after
// a truncated answer.
core::gateway::GatewayOverview conversation_overview(std::uint32_t plan_output, bool can_route,
                                                     bool streams_tool_calls = false) {
  core::gateway::GatewayOverview overview;
  overview.mode = "personal";
  overview.personal.emplace();
  overview.personal->entitlements.max_output_tokens = plan_output;
  if (can_route) {
    core::gateway::GatewayAgentCapabilities caps;
    caps.client_tool_loop_versions = {"document-intent-v1"};
    caps.max_tools = 4;
    caps.max_tool_calls_per_turn = 1;
    caps.max_request_bytes = 2'097'152;
    caps.max_messages = 16;
    caps.max_input_tokens = 32'768;
    caps.max_output_tokens = 4'096;
    caps.input_token_estimation = "utf8-bytes-upper-bound-v1";
    // With this set, an intent task skips the routing call and goes straight to a plain answer, so
    // tests that expect a routing request leave it false.
    caps.supports_tool_call_streaming = streams_tool_calls;
    overview.agent_capabilities = caps;
  }
  return overview;
}

// A routing reply calling `tool` with `arguments`.
std::string routing_reply(const std::string& tool, const json& arguments) {
  // The arguments are dumped to a string before they enter the call, because a function call
  // carries them as JSON text inside JSON. An empty object therefore travels as the two characters
  // {} in quotes.
  const json call = {{"id", "call-1"},
                     {"type", "function"},
                     {"function", {{"name", tool}, {"arguments", arguments.dump()}}}};
  // A tool call has a null content, and the finish reason names the tool call, so the reply can't
  // be taken for a spoken answer.
  return json{{"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({call})}}},
              {"finishReason", "tool_calls"}}
      .dump();
}

// The refs are the short position names that the model is shown, not stored block ids: "b2" stands
// for the second block, and the runtime has to turn it into blocks[1].id. The anchor stays null
// for the kinds that don't insert.
json scope_arguments(const std::string& kind, std::vector<std::string> refs, const json& anchor = nullptr) {
  return json{{"kind", kind}, {"blockIds", std::move(refs)}, {"anchorBlockId", anchor}, {"reason", "改短"}};
}

// The cited ids have to be among the chunks offered to the model. An unknown id makes the whole
// answer invalid, which one test below relies on.
json answer_record(const std::string& text, std::vector<std::string> cited = {}) {
  return json{{"answer", text}, {"citedChunkIds", std::move(cited)}};
}

// Adds to the command fixture the helpers for starting a task, waiting for its end and reading it
// back. Waiting goes by events and not by sleeping, since attempts run on other threads.
class ConversationCommandsTest : public testing::TaskCommandsFixture {
 protected:
  // A parsed temporary source file stored in the profile's source directory.
  json stored_source(std::string_view name, std::string_view text) {
    const std::string metadata = json{{"fileName", name}, {"mediaType", ""}}.dump();
    std::string body;
    const auto n = static_cast<std::uint32_t>(metadata.size());
    // The raw body starts with the metadata length as four bytes, highest first, then the
    // metadata, then the file's text. For "notes.md" the metadata is 38 bytes long, so the prefix
    // is 00 00 00 26 in hex.
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((n >> shift) & 0xFF);
    body += metadata + std::string(text);
    const auto created =
        command_shell().shell.invoke_raw("main", "create_source_file", std::move(body)).get();
    // EXPECT is used because ASSERT returns without a value and so can't stand in a function that
    // returns json.
    EXPECT_TRUE(created.ok) << created.json;
    const auto parsed = call("parse_source_file", json{{"sourceFileId", json::parse(created.json)["id"]}});
    EXPECT_TRUE(parsed.ok) << parsed.json;
    return json::parse(parsed.json);
  }
  std::filesystem::path sources() const { return dir.path() / "profile" / "sources"; }
  static json start_arguments(const Document& document, const std::string& instruction,
                              json sources = json::array(), json selection = nullptr) {
    json arguments{{"documentId", document.id},
                   {"instruction", instruction},
                   {"sourceFileIds", std::move(sources)},
                   {"readMode", "relevant"}};
    // The key is left out when there is no selection, so the command sees a missing field and not
    // an explicit null.
    if (!selection.is_null()) arguments["selection"] = std::move(selection);
    return arguments;
  }
  // Freezes a range together with the document's revision and the block's hash, so a selection
  // built from an outdated Document is recognisably stale. The end is exclusive: 0 to 5 in
  // "Gamma." selects "Gamma". The index must be within the document's blocks.
  static json selection_of(const Document& document, std::size_t index, std::uint64_t start,
                           std::uint64_t end) {
    return json{{"expectedRevision", document.revision},
                {"blocks", json::array({json{{"blockId", document.blocks[index].id},
                                             {"expectedHash", document.blocks[index].content_hash},
                                             {"start", start},
                                             {"end", end}}})}};
  }
  // Starts a new task through `command` and waits until its scheduled attempt ended.
  json start_and_settle(std::string_view command, const json& arguments) {
    const auto answer = call(command, arguments);
    EXPECT_TRUE(answer.ok) << answer.json;
    // A refused command has no task id to wait for, so the caller gets an empty object after the
    // failure has been recorded.
    if (!answer.ok) return json::object();
    const json task = json::parse(answer.json);
    const std::string id = task["task"]["id"].get<std::string>();
    // One update is enough because the task is new. For a task that runs again, the test must wait
    // for a higher count itself.
    wait_updated(id, 1);
    return stored(id);
  }
  // Counts over the whole life of the shell, not since the last call: after a first attempt and
  // one continuation the count to wait for is 2.
  int updated_count(const std::string& task_id) {
    int n = 0;
    for (const auto& event : command_shell().shell.events_of("main")) {
      if (event.name == "agent-task-updated" && json::parse(event.payload_json)["taskId"] == task_id) ++n;
    }
    return n;
  }
  // Waits (without asserting on time) until `count` updates of the task were sent.
  void wait_updated(const std::string& task_id, int count) {
    ::orvo::testing::wait_until([&] { return updated_count(task_id) >= count; }, std::chrono::minutes(2));
    // The wait's own result is dropped and the count is taken again, so a timeout is reported with
    // the task's id. The ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_GE(updated_count(task_id), count) << "no update of " << task_id;
  }
  // For conditions that no update event announces, such as the number of model calls being held
  // open. Here a timeout is itself the failure.
  template <class Condition>
  static void wait_until(Condition condition) {
    ASSERT_TRUE(::orvo::testing::wait_until(condition, std::chrono::minutes(2)));
  }
  // Reads through the get_task command, so the tests check the same JSON that a window would
  // receive, not the struct behind it.
  json stored(const std::string& task_id) {
    const auto answer = call("get_task", json{{"taskId", task_id}});
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? json::parse(answer.json) : json::object();
  }
  // The events of one task: progress stages by name, then "updated".
  std::vector<std::string> events_of(const std::string& task_id) {
    std::vector<std::string> names;
    for (const auto& event : command_shell().shell.events_of("main")) {
      const json payload = json::parse(event.payload_json);
      // The payload is const, so looking up taskId needs the key to be there. An event sent to
      // "main" without a task id would break this helper.
      if (payload["taskId"] != task_id) continue;
      // Other events keep their own name, so a route change shows up in the list at the place
      // where it happened.
      names.push_back(event.name == "agent-task-progress" ? payload["stage"].get<std::string>() : event.name);
    }
    return names;
  }
  // Parsed in call order. A call that was scripted to fail is listed too, so a repeated request
  // appears as two entries.
  std::vector<json> requests() {
    std::vector<json> all;
    for (const auto& captured : model.calls()) all.push_back(json::parse(captured.request));
    return all;
  }
  // A paused intent task with a pending write-scope request made by the model.
  AgentTaskDetail pending_request(const Document& document, const json& arguments,
                                  json sources = json::array()) {
    // Routing must be possible here, or the model would not be offered the tool that asks for
    // write access.
    model.set_overview(conversation_overview(4096, true));
    // A single reply is enough: the task pauses on the request and makes no second call until the
    // user decides.
    model.reply_body(routing_reply("request_write_scope", arguments));
    const json task =
        start_and_settle("start_intent_task", start_arguments(document, "把第二段改短", std::move(sources)));
    EXPECT_EQ(task["task"]["pauseReason"], "scope_change_requested") << task.dump();
    return MUST(task_runtime::get_task(*app, task["task"]["id"].get<std::string>()));
  }
  // Used to run an attempt by hand. The events go to the given recorder instead of the shell's
  // window, while the stop registry and the model factory are the ones the scheduled jobs use.
  task_runtime::QuickRunEnvironment environment(testing::RecordingTaskEvents& events) {
    return task_runtime::QuickRunEnvironment{events, &tasks->stops(), tasks->model_factory()};
  }

  auto main_events() { return command_shell().shell.events_of("main"); }
};

TEST_F(ConversationCommandsTest, AConversationIsAnsweredWithCitationsInTheBackground) {
  const Document document = seed({"Alpha.", "Beta gamma."});
  const auto notes = ready_source("notes.md", "Beta is short.");
  // The plan allows 16384 output tokens, well above the 4096 of the first call, which leaves room
  // for a larger second try.
  model.set_overview(conversation_overview(16'384, false));
  // Replies are consumed in the order they are added, so the first call fails as truncated and the
  // second one gets the answer.
  model.fail(ScriptedModelContext::E::OutputTruncated);
  model.reply_json(answer_record("Beta is short.", {chunk_of(notes)}));
  const auto answer =
      call("start_conversation_task", start_arguments(document, "What is beta?", json::array({notes.id})));
  ASSERT_TRUE(answer.ok) << answer.json;
  const json queued = json::parse(answer.json);
  // The command answers as soon as the task is stored. The model's work happens later, which is
  // why the status is still queued at this point.
  EXPECT_EQ(queued["task"]["status"], "queued");
  EXPECT_EQ(queued["task"]["taskPurpose"], "conversation");
  const std::string id = queued["task"]["id"].get<std::string>();
  wait_updated(id, 1);

  // An attempt announces "queued" twice. The repeated call after truncation adds no stage of its
  // own, so "generating" appears only once although two requests were sent.
  EXPECT_EQ(events_of(id),
            (std::vector<std::string>{"queued", "queued", "preparing", "generating", "streaming",
                                      "validating", "answerReady", "agent-task-updated"}));
  const json task = stored(id);
  EXPECT_EQ(task["task"]["status"], "paused");
  EXPECT_EQ(task["task"]["pauseReason"], "waiting_for_user");
  // Repeating the truncated call stays within the same attempt; the number goes up only when the
  // task is continued or retried.
  EXPECT_EQ(task["task"]["attempt"], 1);
  ASSERT_EQ(task["messages"].size(), 2U);
  EXPECT_EQ(task["messages"][1]["role"], "assistant");
  EXPECT_EQ(task["messages"][1]["content"], "Beta is short.");
  ASSERT_EQ(task["citations"].size(), 1U);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2U);
  // The first request asks for 4096 tokens and the second one for the plan's full 16384.
  EXPECT_EQ(sent[0]["maxOutputTokens"], 4096);
  EXPECT_EQ(sent[1]["maxOutputTokens"], 16384);
  // Looks at the row itself, past the command layer, to show that the paused state was really
  // saved.
  EXPECT_EQ(cli("SELECT status, pause_reason FROM tasks WHERE task_id = '" + id + "'"),
            "paused|waiting_for_user\n");
}

TEST_F(ConversationCommandsTest, AWholeRewriteWithoutSelectionAsksForTheDocumentWithoutAModelCall) {
  const Document document = seed({"Alpha.", "Beta gamma."});
  // Routing is available here, so the empty call list below shows that the request was recognised
  // locally and not that the model was out of reach.
  model.set_overview(conversation_overview(4096, true));
  const json task = start_and_settle("start_intent_task", start_arguments(document, "全文润色"));
  EXPECT_EQ(task["task"]["status"], "paused");
  EXPECT_EQ(task["task"]["pauseReason"], "scope_change_requested");
  EXPECT_EQ(task["scopeRequest"]["kind"], "editDocument");
  EXPECT_EQ(task["scopeRequest"]["status"], "pending");
  // No model spoke, so this sentence comes from the application itself.
  EXPECT_EQ(task["scopeRequest"]["reason"], "需要修改当前文档的全部段落");
  EXPECT_TRUE(model.calls().empty());
}

TEST_F(ConversationCommandsTest, TheRoutedRequestNamesRealBlocks) {
  const Document document = seed({"Alpha.", "Beta gamma.", "Delta."});
  const AgentTaskDetail paused = pending_request(document, scope_arguments("editBlocks", {"b2"}));
  ASSERT_TRUE(paused.scope_request.has_value());
  EXPECT_EQ(paused.scope_request->kind, core::task::AgentScopeRequestKind::EditBlocks);
  // The model said "b2"; the stored request holds the real id of the second block, so it doesn't
  // depend on positions any more.
  EXPECT_EQ(paused.scope_request->block_ids, std::vector<std::string>{document.blocks[1].id});
  const auto calls = model.calls();
  ASSERT_EQ(calls.size(), 1U);
  const auto& routing = calls[0];
  EXPECT_EQ(routing.operation, ScriptedModelContext::Operation::WithTimeout);
  EXPECT_EQ(ScriptedModelContext::operation_of(json::parse(routing.request)), "routeDocumentIntent");
  // jq prints the request in compact form with sorted keys, and the result must equal what was
  // sent, which proves the request is already in that canonical form. printf '%s' passes the text
  // on without reading escapes, and jq ends its output with the newline added in the comparison.
  const auto normalised = orvo::testing::run_command(
      "printf '%s' " + orvo::testing::shell_quote(routing.request) + " | jq -cS .");
  ASSERT_EQ(normalised.exit_code, 0);
  EXPECT_EQ(normalised.out, routing.request + "\n");
}

TEST_F(ConversationCommandsTest, AnEditSelectionRequestKeepsTheSnapshotBlocks) {
  const Document document = seed({"Alpha beta.", "Gamma."});
  model.set_overview(conversation_overview(4096, true));
  // The model names no blocks for this kind. The block id expected below can only come from the
  // selection that was sent with the task.
  model.reply_body(routing_reply("request_write_scope", scope_arguments("editSelection", {})));
  const json task = start_and_settle("start_intent_task", start_arguments(document, "改短这里", json::array(),
                                                                          selection_of(document, 0, 0, 5)));
  EXPECT_EQ(task["scopeRequest"]["kind"], "editSelection");
  EXPECT_EQ(task["scopeRequest"]["blockIds"], json::array({document.blocks[0].id}));
}

TEST_F(ConversationCommandsTest, TheRoutingIndexListsEveryBlockWhateverIsSelected) {
  const Document document = seed({"Alpha beta.", "Gamma.", "Delta.", "Epsilon."});
  // A named json value is needed because the braced list in the loop must hold a single type; a
  // bare nullptr next to a json would not compile.
  const json no_selection = nullptr;
  for (const json& selection : {no_selection, selection_of(document, 1, 0, 5)}) {
    SCOPED_TRACE(selection.dump());
    model.set_overview(conversation_overview(4096, true));
    // Each pass takes two replies: the routing call chooses to respond, and a second call then
    // writes the answer.
    model.reply_body(routing_reply("respond_to_user", json::object()));
    model.reply_json(answer_record("好的。"));
    // The call list grows across both passes, so the routing request of this pass is the first one
    // after those already recorded: index 0 in the first pass, a later one in the second.
    const std::size_t before = model.calls().size();
    (void)start_and_settle("start_intent_task",
                           start_arguments(document, "第三段讲什么？", json::array(), selection));
    const auto calls = model.calls();
    ASSERT_GT(calls.size(), before);
    const json routing = json::parse(calls[before].request);
    ASSERT_EQ(ScriptedModelContext::operation_of(routing), "routeDocumentIntent");
    // The second message carries its payload as JSON text, so it has to be parsed once more.
    const json payload = json::parse(routing["messages"][1]["content"].get<std::string>());
    // A row holds the position, the reference and the kind, divided by tabs. All four blocks are
    // listed in both passes, so the model can point to a paragraph outside the selection.
    EXPECT_EQ(payload["blockIndex"],
              "1\tb1\tparagraph\n2\tb2\tparagraph\n3\tb3\tparagraph\n4\tb4\tparagraph\n");
    if (!selection.is_null()) {
      // The excerpt shown is the selection's, under its own position's reference.
      ASSERT_EQ(payload["context"]["blocks"].size(), 1U);
      EXPECT_EQ(payload["context"]["blocks"][0]["blockId"], "b2");
      // The range 0 to 5 leaves out the full stop of "Gamma.".
      EXPECT_EQ(payload["context"]["blocks"][0]["content"], "Gamma");
    }
  }
}

TEST_F(ConversationCommandsTest, AGatewayThatStreamsToolCallsGetsAPlainAnswer) {
  const Document document = seed({"Alpha."});
  // The third argument turns on streamed tool calls; everything else matches the setup in which a
  // routing call would come first.
  model.set_overview(conversation_overview(4096, true, true));
  model.reply_json(answer_record("Alpha it is."));
  const json task = start_and_settle("start_intent_task", start_arguments(document, "What is it?"));
  EXPECT_EQ(task["task"]["pauseReason"], "waiting_for_user");
  // A single call, and it is the answer itself, so no routing request came before it.
  ASSERT_EQ(model.calls().size(), 1U);
  EXPECT_EQ(ScriptedModelContext::operation_of(json::parse(model.calls()[0].request)), "answerInContext");
}

TEST_F(ConversationCommandsTest, AnEditDuringTheCallDropsTheAnswer) {
  const Document document = seed({"Alpha.", "Beta."});
  auto step = ScriptedModelContext::content_step(answer_record("Late.").dump());
  // The edit happens inside the model call, after the task has read the document and before it can
  // save the answer. The reference capture is fine because the test waits for the attempt to end
  // before its locals go away.
  step.hook = [&] { edit(document, 0, "Changed."); };
  model.add(std::move(step));
  const json task = start_and_settle("start_conversation_task", start_arguments(document, "What is it?"));
  EXPECT_EQ(task["task"]["status"], "failed");
  EXPECT_EQ(task["task"]["lastError"], kDocumentsChanged);
  // Only the user's question is left; the late answer must not reach the history.
  EXPECT_EQ(task["messages"].size(), 1U);
}

TEST_F(ConversationCommandsTest, ARefusedCitationFailsTheTask) {
  const Document document = seed({"Alpha."});
  // The task has no sources, so no chunk was offered and this id can't match one.
  model.reply_json(answer_record("Alpha.", {"not-offered"}));
  const json task = start_and_settle("start_conversation_task", start_arguments(document, "What is it?"));
  EXPECT_EQ(task["task"]["status"], "failed");
  // Only the start of the message is checked, which leaves the detail after it free to change.
  EXPECT_TRUE(task["task"]["lastError"].get<std::string>().starts_with("Agent 返回的内容无效"))
      << task.dump();
}

TEST_F(ConversationCommandsTest, AThrowingAttemptLeavesTheTaskFailed) {
  // Created before the task starts, so that it is already recording when the background job fails.
  testing::RecordingDiagnostics diagnostics;
  const Document document = seed({"Alpha."});
  auto step = ScriptedModelContext::content_step(answer_record("Never.").dump());
  // The exception is thrown inside the job. It must end there and leave a failed task behind, not
  // one that stays running for ever.
  step.hook = [] { throw std::runtime_error("model access broke"); };
  model.add(std::move(step));
  const json task = start_and_settle("start_conversation_task", start_arguments(document, "What is it?"));
  EXPECT_EQ(task["task"]["status"], "failed");
  // The user gets the general text. The exception's own message doesn't appear in the task.
  EXPECT_EQ(task["task"]["lastError"], kRuntimeText);
  const auto records = diagnostics.records();
  // Searches for the record instead of counting, so further diagnostics from the same failure
  // don't break the test.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                          [](const auto& record) { return record.event_code == "blocking_job_failed"; }));
}

TEST_F(ConversationCommandsTest, ContinueAndRetryRequeueWithTheNextAttempt) {
  const Document document = seed({"Alpha."});
  model.reply_json(answer_record("First."));
  const json first = start_and_settle("start_conversation_task", start_arguments(document, "What is it?"));
  const std::string id = first["task"]["id"].get<std::string>();

  // An instruction of white space only counts as empty. It is refused before anything is changed,
  // so the task is still paused and its next attempt is still number 2.
  const auto blank = call("continue_task", json{{"taskId", id}, {"instruction", " \n "}});
  ASSERT_FALSE(blank.ok);
  EXPECT_EQ(json::parse(blank.json)["code"], "INVALID_TASK");
  EXPECT_EQ(stored(id)["task"]["status"], "paused");

  model.reply_json(answer_record("Second."));
  const auto continued = call("continue_task", json{{"taskId", id}, {"instruction", "And then?"}});
  ASSERT_TRUE(continued.ok) << continued.json;
  EXPECT_EQ(json::parse(continued.json)["task"]["status"], "queued");
  // The first attempt already sent one update, so the second attempt is over when the count
  // reaches 2.
  wait_updated(id, 2);
  EXPECT_EQ(stored(id)["task"]["attempt"], 2);
  // Two questions and two answers: the continuation adds to the history and replaces nothing.
  EXPECT_EQ(stored(id)["messages"].size(), 4U);

  model.reply_json(answer_record("Third."));
  const auto retried = call("retry_task", json{{"taskId", id}});
  ASSERT_TRUE(retried.ok) << retried.json;
  wait_updated(id, 3);
  // Collects the attempt number of each "queued" stage, to show that a number goes up by one per
  // run and is never skipped or used again.
  std::vector<std::int64_t> queued_attempts;
  for (const auto& event : main_events()) {
    const json payload = json::parse(event.payload_json);
    if (event.name == "agent-task-progress" && payload["taskId"] == id && payload["stage"] == "queued")
      queued_attempts.push_back(payload["attempt"].get<std::int64_t>());
  }
  // Two "queued" events per attempt, for the start, the continuation and the retry.
  EXPECT_EQ(queued_attempts, (std::vector<std::int64_t>{1, 1, 2, 2, 3, 3}));
  // The second question is answered with the first turn as its history.
  const json last = json::parse(requests().back()["messages"][1]["content"].get<std::string>());
  // Four messages were stored before the retry, but only two are sent as history. Otherwise the
  // model would see its earlier answer to the very question it is asked again.
  EXPECT_EQ(last["conversationHistory"].size(), 2U);
}

// Checks the choice on details built in memory, without a database or a model. An edit task is run
// again. A conversation goes through intent routing, unless its request was resolved as
// answer-only and neither the user nor the assistant has spoken since.
TEST_F(ConversationCommandsTest, RetryKindFollowsTheScopeRequestAndWhatWasSaidSince) {
  // The moment the rows are measured against: a message at second 999 comes before the decision,
  // while one at 1000 or 1001 counts as said since.
  const core::Timestamp resolved = core::Timestamp::from_unix(1'000);
  const auto message_at = [](core::task::TaskMessageRole role, std::int64_t seconds) {
    core::task::TaskMessage message;
    message.role = role;
    message.created_at = core::Timestamp::from_unix(seconds);
    return message;
  };
  const auto detail_of = [&](core::task::TaskPurpose purpose,
                             std::optional<core::task::AgentScopeRequestStatus> status,
                             std::vector<core::task::TaskMessage> messages) {
    AgentTaskDetail detail;
    detail.task.task_purpose = purpose;
    detail.messages = std::move(messages);
    if (status) {
      core::task::AgentScopeRequest request;
      request.status = *status;
      // A pending request has not been decided, so it has no resolution time.
      if (*status != core::task::AgentScopeRequestStatus::Pending) request.resolved_at = resolved;
      detail.scope_request = request;
    }
    return detail;
  };
  using Role = core::task::TaskMessageRole;
  using Status = core::task::AgentScopeRequestStatus;
  using Purpose = core::task::TaskPurpose;
  // The row's name is printed when it fails, since all the rows share one assertion.
  const struct {
    const char* name;
    AgentTaskDetail detail;
    ScheduledAgentTaskKind kind;
  } rows[] = {
      {"edit", detail_of(Purpose::Edit, Status::AnswerOnly, {}), ScheduledAgentTaskKind::Run},
      {"no request", detail_of(Purpose::Conversation, std::nullopt, {message_at(Role::User, 1)}),
       ScheduledAgentTaskKind::Intent},
      {"answer only, quiet since",
       detail_of(Purpose::Conversation, Status::AnswerOnly, {message_at(Role::User, 999)}),
       ScheduledAgentTaskKind::Answer},
      {"answer only, a system note since",
       detail_of(Purpose::Conversation, Status::AnswerOnly,
                 {message_at(Role::System, 1'000), message_at(Role::Tool, 2'000)}),
       ScheduledAgentTaskKind::Answer},
      {"answer only, the user at the same time",
       detail_of(Purpose::Conversation, Status::AnswerOnly, {message_at(Role::User, 1'000)}),
       ScheduledAgentTaskKind::Intent},
      {"answer only, an answer since",
       detail_of(Purpose::Conversation, Status::AnswerOnly, {message_at(Role::Assistant, 1'001)}),
       ScheduledAgentTaskKind::Intent},
      {"cancelled", detail_of(Purpose::Conversation, Status::Cancelled, {}), ScheduledAgentTaskKind::Intent},
  };
  // With the boundary at 1000, a user message at exactly that second already leads back to Intent,
  // while system and tool messages at 1000 and 2000 leave the choice at Answer.
  for (const auto& row : rows) EXPECT_EQ(task_runtime::retry_kind(row.detail), row.kind) << row.name;
}

TEST_F(ConversationCommandsTest, ContinuingAnEditTaskRunsIt) {
  const Document document = seed({"Alpha beta."});
  // One reply, for the first run only. The continuation below merely queues the task and never
  // reaches the model.
  model.reply_json(json{{"replacements", json::array({json{{"blockId", document.blocks[0].id},
                                                           {"selectedMarkdown", "Alpha"}}})},
                        {"citedChunkIds", json::array()}});
  // The range 0 to 11 covers all of "Alpha beta.".
  const auto started = call("start_block_task", json{{"documentId", document.id},
                                                     {"selection", selection_of(document, 0, 0, 11)},
                                                     {"instruction", "Shorten"},
                                                     {"sourceFileIds", json::array()},
                                                     {"readMode", "relevant"}});
  ASSERT_TRUE(started.ok) << started.json;
  const std::string id = json::parse(started.json)["task"]["id"].get<std::string>();
  // Called directly and not as a command, so no job is scheduled and the task can be seen while it
  // is still queued. The returned kind is what a caller needs to schedule the right job.
  const auto continued = MUST(task_runtime::continue_task(*app, id, "Shorter"));
  EXPECT_EQ(continued.kind, ScheduledAgentTaskKind::Run);
  EXPECT_EQ(continued.detail.task.status, core::task::TaskStatus::Queued);
}

TEST_F(ConversationCommandsTest, AcceptingChecksTheFrozenSelectionFirst) {
  const Document document = seed({"Alpha beta.", "Gamma."});
  const auto reply =
      json{{"replacements",
            json::array({json{{"blockId", document.blocks[0].id}, {"selectedMarkdown", "Alpha"}}})},
           {"citedChunkIds", json::array()}};
  // Reads the document again for each task, so the selection carries the current revision and
  // hash. Reusing the seeded Document would make the second task stale from the start.
  const auto start = [&] {
    model.reply_json(reply);
    const Document now = current(document.id);
    const auto started =
        call("start_block_task", json{{"documentId", document.id},
                                      {"selection", selection_of(now, 0, 0, now.blocks[0].content.size())},
                                      {"instruction", "Shorten"},
                                      {"sourceFileIds", json::array()},
                                      {"readMode", "relevant"}});
    EXPECT_TRUE(started.ok) << started.json;
    // The proposal is there as soon as the command has answered, so unlike a conversation this
    // start needs no waiting.
    return MUST(task_runtime::get_task(*app, json::parse(started.json)["task"]["id"].get<std::string>()));
  };
  const AgentTaskDetail stale = start();
  ASSERT_EQ(stale.proposals.size(), 1U);
  // Changes the selected block after the proposal was made, so the hash frozen with the task no
  // longer fits.
  edit(document, 0, "Alpha beta gamma.");
  const Document edited = current(document.id);
  const auto refused =
      task_runtime::accept_task_proposal(*app, stale.task.id, stale.proposals[0].proposal.id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "STALE_TASK_SELECTION");
  // Compares the whole document, so a refusal that touched the revision or another block would be
  // noticed as well.
  EXPECT_EQ(current(document.id), edited);

  // The same reply works again because the new selection covers the edited block, all 17
  // characters of "Alpha beta gamma.", and accepting it leaves just "Alpha".
  const AgentTaskDetail fresh = start();
  const auto accepted =
      MUST(task_runtime::accept_task_proposal(*app, fresh.task.id, fresh.proposals[0].proposal.id));
  EXPECT_EQ(accepted.document.blocks[0].content, "Alpha");
  EXPECT_EQ(accepted.task.task.status, core::task::TaskStatus::Completed);
  const json body = json::parse(MUST(task_mutation_result_json(accepted)));
  EXPECT_EQ(body["changeId"], accepted.change_id);
  EXPECT_EQ(body["task"]["task"]["status"], "completed");
  // Reads from the store again; the content checked above came from the returned result and would
  // not show a missing save.
  EXPECT_EQ(current(document.id).blocks[0].content, "Alpha");
}

TEST_F(ConversationCommandsTest, TasksOfExternalAgentsAreReadNotDriven) {
  const Document document = seed({"Alpha."});
  // The id given to the scope becomes the task's id, which is how the queries below find it as
  // 'ext-1'.
  auto scope = MUST(core::scope::TaskScope::for_document_read("ext-1", "Read", document));
  auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
      document.workspace_id, document.id, std::move(scope), core::task::TaskExecutionMode::FastEdit,
      core::task::TaskPurpose::Edit));
  auto origin = MUST(core::task::TaskOrigin::external_agent("int-1", "Helper"));
  task = MUST(core::task::AgentTask::with_origin(std::move(task), std::move(origin)));
  const auto message =
      MUST(core::task::TaskMessage::create(task.id, 0, core::task::TaskMessageRole::User, "Read"));
  {
    // The lock is held inside these braces only. The calls below work on the same repository and
    // must find it free.
    auto store = MUST(state::lock(app->repository(), state::kDocumentRepositoryLockName));
    MUST((*store)->tasks().insert_new_task(task, message));
  }
  // Taken before the refused calls, so that a status or attempt changed by one of them shows up in
  // the comparison at the end.
  const std::string before = cli("SELECT status, attempt FROM tasks WHERE task_id = 'ext-1'");
  // The calls return different value types. This reduces each one to its error, or to nothing on
  // success, so they fit in one array.
  const auto error_of = [](const auto& result) -> std::optional<CommandError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // The task has no proposal "p1" and no scope request. Getting PERMISSION_DENIED therefore also
  // shows that the origin is checked before those are looked up.
  const std::optional<CommandError> refusals[] = {
      error_of(task_runtime::cancel_task(*app, &tasks->stops(), "ext-1")),
      error_of(task_runtime::finish_conversation_task(*app, "ext-1")),
      error_of(task_runtime::accept_task_proposal(*app, "ext-1", "p1")),
      error_of(task_runtime::reject_task_proposal(*app, "ext-1", "p1")),
      error_of(task_runtime::delete_agent_session(*app, "ext-1")),
      error_of(task_runtime::cancel_agent_scope_request(*app, "ext-1")),
  };
  for (const auto& refusal : refusals) {
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->code(), "PERMISSION_DENIED");
    EXPECT_EQ(refusal->message(), "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。");
  }
  EXPECT_EQ(cli("SELECT status, attempt FROM tasks WHERE task_id = 'ext-1'"), before);
  // Reading is still allowed, and the answer tells a window that the task belongs to an external
  // agent.
  EXPECT_EQ(stored("ext-1")["task"]["origin"]["kind"], "externalAgent") << stored("ext-1").dump();
}

TEST_F(ConversationCommandsTest, ApprovingFreezesAChildThatReadsWhatTheConversationRead) {
  const Document document = seed({"Alpha.", "Beta gamma.", "Delta."});
  const auto notes = ready_source("notes.md", "Beta is short.");
  const AgentTaskDetail conversation =
      pending_request(document, scope_arguments("editBlocks", {"b2"}), json::array({notes.id}));
  // An anchor is passed although the request edits blocks. The write scope checked below still
  // holds the requested block alone, so the anchor gives no extra rights.
  const AgentTaskDetail child =
      MUST(task_runtime::approve_agent_scope_request(*app, conversation.task.id, document.blocks[0].id));
  EXPECT_EQ(child.task.status, core::task::TaskStatus::Queued);
  EXPECT_EQ(child.task.task_purpose, core::task::TaskPurpose::Edit);
  EXPECT_EQ(child.task.scope.write_scope.block_ids, std::vector<std::string>{document.blocks[1].id});
  // The child may write to one block, but it reads exactly what the conversation read, including
  // the attached source.
  EXPECT_EQ(child.task.scope.read_scope, conversation.task.scope.read_scope);
  EXPECT_EQ(child.task.scope.read_scope.source_file_ids, std::vector<std::string>{notes.id});
  ASSERT_EQ(child.messages.size(), 1U);
  // The child begins its own history with the user's instruction; the conversation's other
  // messages are not copied.
  EXPECT_EQ(child.messages[0].content, "把第二段改短");
  // The task has to be fetched again, since the detail from before the approval still shows the
  // request as pending.
  const auto parent = MUST(task_runtime::get_task(*app, conversation.task.id));
  EXPECT_EQ(parent.task.status, core::task::TaskStatus::Completed);
  EXPECT_EQ(parent.scope_request->child_task_id, child.task.id);

  // The first approval settled the request. Without this refusal, a double click could create a
  // second child with the same write access.
  const auto twice = task_runtime::approve_agent_scope_request(*app, conversation.task.id, std::nullopt);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().code(), "INVALID_SCOPE_REQUEST");
  EXPECT_EQ(twice.error().message(), "当前没有待确认的修改权限请求");
}

TEST_F(ConversationCommandsTest, TheGivenAnchorWinsForAnInsertion) {
  const Document document = seed({"Alpha.", "Beta gamma.", "Delta."});
  const AgentTaskDetail conversation =
      pending_request(document, scope_arguments("insertAfterAnchor", {}, "b1"));
  EXPECT_EQ(conversation.scope_request->anchor_block_id, document.blocks[0].id);
  // The model proposed the first block and the user picks the third. The user's choice must decide
  // where the text goes.
  const AgentTaskDetail child =
      MUST(task_runtime::approve_agent_scope_request(*app, conversation.task.id, document.blocks[2].id));
  EXPECT_EQ(child.task.scope.write_scope.insert_after_block_id, document.blocks[2].id);
}

TEST_F(ConversationCommandsTest, AnsweringOrCancellingARequest) {
  const Document document = seed({"Alpha.", "Beta gamma."});
  const AgentTaskDetail answered = pending_request(document, scope_arguments("editBlocks", {"b2"}));
  // Scripted only now, because the routing call inside pending_request would have taken it if it
  // had come first.
  model.reply_json(answer_record("Without changes: beta is short."));
  const auto requeued = call("answer_agent_scope_request", json{{"taskId", answered.task.id}});
  ASSERT_TRUE(requeued.ok) << requeued.json;
  // The decision is saved before the answer is written, so it is already visible in the command's
  // reply.
  EXPECT_EQ(json::parse(requeued.json)["scopeRequest"]["status"], "answerOnly");
  // The first update came when the task paused on its request, so the answer is in place at the
  // second one.
  wait_updated(answered.task.id, 2);
  const json after = stored(answered.task.id);
  EXPECT_EQ(after["task"]["pauseReason"], "waiting_for_user");
  EXPECT_EQ(after["messages"].back()["content"], "Without changes: beta is short.");
  // Nothing was said since the answer-only resolution but the answer itself.
  EXPECT_EQ(task_runtime::retry_kind(MUST(task_runtime::get_task(*app, answered.task.id))),
            ScheduledAgentTaskKind::Intent);

  // Starts a separate task on the same document, as the first request has already been settled.
  const AgentTaskDetail cancelled = pending_request(document, scope_arguments("editBlocks", {"b1"}));
  // Cancelling ends the task together with its request, unlike the answer-only decision, which
  // queues the task again.
  const auto ended = MUST(task_runtime::cancel_agent_scope_request(*app, cancelled.task.id));
  EXPECT_EQ(ended.task.status, core::task::TaskStatus::Cancelled);
  EXPECT_EQ(ended.scope_request->status, core::task::AgentScopeRequestStatus::Cancelled);
}

TEST_F(ConversationCommandsTest, AJobForACancelledTaskRunsNothing) {
  const Document document = seed({"Alpha."});
  task_runtime::ConversationTaskStart input{
      document.id, "What is it?", {}, std::nullopt, core::scope::ReadMode::Relevant};
  // The direct call stores the task without scheduling a job, so it can be cancelled before the
  // test runs the job itself.
  const AgentTaskDetail queued = MUST(task_runtime::start_conversation_task(*app, input));
  MUST(task_runtime::cancel_task(*app, &tasks->stops(), queued.task.id));
  testing::RecordingTaskEvents events;
  // Runs on the test's own thread, so the events and the model calls can be checked right after it
  // without waiting.
  task_runtime::run_scheduled_attempt(*app, environment(events), queued.task.id,
                                      ScheduledAgentTaskKind::Answer);
  // The one update still goes out, so that a window reads the task again; no progress stage comes
  // before it.
  ASSERT_EQ(events.events().size(), 1U);
  EXPECT_EQ(events.events()[0].name, "agent-task-updated");
  EXPECT_TRUE(model.calls().empty());
  EXPECT_EQ(MUST(task_runtime::get_task(*app, queued.task.id)).task.status,
            core::task::TaskStatus::Cancelled);
}

TEST_F(ConversationCommandsTest, AJobOfASignedOutAccountFailsTheQueuedTask) {
  const Document document = seed({"Alpha."});
  task_runtime::ConversationTaskStart input{
      document.id, "What is it?", {}, std::nullopt, core::scope::ReadMode::Relevant};
  const AgentTaskDetail queued = MUST(task_runtime::start_intent_task(*app, input));
  // The workspace is taken away after the task was queued, so it's the job and not the start that
  // meets the missing account. The session lock is a temporary and ends with this statement,
  // before the job needs the session.
  runtime->lock_session().value()->active_workspace.reset();
  testing::RecordingDiagnostics diagnostics;
  testing::RecordingTaskEvents events;
  task_runtime::run_scheduled_attempt(*app, environment(events), queued.task.id,
                                      ScheduledAgentTaskKind::Intent);
  // Even without an active workspace the job has to mark its task as failed, or the row would stay
  // queued with nothing left to run it.
  EXPECT_EQ(cli("SELECT status, last_error FROM tasks WHERE task_id = '" + queued.task.id + "'"),
            "failed|" + std::string(kRuntimeText) + "\n");
  const auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].category, "agent_task_scheduler");
  EXPECT_EQ(records[0].event_code, "background_task_failed");
  ASSERT_EQ(events.events().size(), 1U);
  EXPECT_EQ(events.events()[0].name, "agent-task-updated");
  EXPECT_TRUE(model.calls().empty());
}

TEST_F(ConversationCommandsTest, CancelStopsAHeldCallAndGivesThePermitBack) {
  const Document document = seed({"Alpha."});
  std::vector<std::shared_ptr<ScriptedModelContext::Gate>> gates;
  // Each answer waits behind its own gate, so the running calls stay open until the test lets them
  // go.
  for (int i = 0; i < 4; ++i) {
    gates.push_back(std::make_shared<ScriptedModelContext::Gate>());
    auto step = ScriptedModelContext::content_step(answer_record("Answer " + std::to_string(i)).dump());
    step.gate = gates.back();
    model.add(std::move(step));
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const auto answer =
        call("start_conversation_task", start_arguments(document, "Question " + std::to_string(i)));
    ASSERT_TRUE(answer.ok) << answer.json;
    ids.push_back(json::parse(answer.json)["task"]["id"].get<std::string>());
  }
  // Four tasks were started but only three calls open at once, so one task is waiting for a
  // permit.
  wait_until([&] { return model.open_calls() == 3; });
  // Which task is left waiting depends on the threads, so the test looks for one that is both
  // registered for stopping and stored as running.
  const auto running = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) {
    return tasks->stops().is_registered(id) &&
           MUST(task_runtime::get_task(*app, id)).task.status == core::task::TaskStatus::Running;
  });
  ASSERT_NE(running, ids.end());
  const std::string cancelled = *running;
  const auto stopped = MUST(task_runtime::cancel_task(*app, &tasks->stops(), cancelled));
  EXPECT_EQ(stopped.task.status, core::task::TaskStatus::Cancelled);
  // The update arrives while the gate is still closed, so it was the cancellation that ended the
  // call and not an answer.
  wait_updated(cancelled, 1);
  // The fourth call can only start once a permit is free. Reaching four calls with all gates
  // closed proves that the cancelled task gave its permit back.
  wait_until([&] { return model.calls().size() == 4U; });
  EXPECT_EQ(model.stopped_calls(), 1);
  const AgentTaskDetail after = MUST(task_runtime::get_task(*app, cancelled));
  EXPECT_EQ(after.task.status, core::task::TaskStatus::Cancelled);
  // Only the question is stored; the cancelled call leaves no partial answer.
  EXPECT_EQ(after.messages.size(), 1U);
  EXPECT_TRUE(after.proposals.empty());
  // The gates must open before the wait below, since the three other tasks can't finish while they
  // are closed.
  for (const auto& gate : gates) gate->open();
  for (const std::string& id : ids) wait_updated(id, 1);
  for (const std::string& id : ids) {
    if (id != cancelled) {
      EXPECT_EQ(stored(id)["task"]["pauseReason"], "waiting_for_user");
    }
  }
}

TEST_F(ConversationCommandsTest, DeletingASessionRemovesItsTasksAndTemporarySources) {
  const Document document = seed({"Alpha."});
  const json source = stored_source("notes.md", "# One\nAlpha is first.\n");
  ASSERT_EQ(source["parseStatus"], "ready") << source.dump();
  // The stored path is relative to the profile's source directory.
  const std::filesystem::path file = sources() / source["localPath"].get<std::string>();
  ASSERT_TRUE(std::filesystem::exists(file));
  model.reply_json(answer_record("First."));
  const json task = start_and_settle("start_conversation_task",
                                     start_arguments(document, "What is it?", json::array({source["id"]})));
  const std::string id = task["task"]["id"].get<std::string>();
  // Created after the attempt, so the empty list at the end speaks for the deletion alone.
  testing::RecordingDiagnostics diagnostics;
  const auto deleted = MUST(task_runtime::delete_agent_session(*app, id));
  EXPECT_EQ(deleted.task_ids, std::vector<std::string>{id});
  EXPECT_EQ(task_runtime::deleted_agent_session_json(deleted), "{\"taskIds\":[\"" + id + "\"]}");
  // SQLite prints a row for each broken reference, so empty output means that no row still points
  // to a deleted task.
  EXPECT_EQ(cli("PRAGMA foreign_key_check"), "");
  EXPECT_EQ(cli("SELECT count(*) FROM tasks"), "0\n");
  EXPECT_EQ(cli("SELECT count(*) FROM task_session_children"), "0\n");
  // The temporary file has to go along with the rows, or it would stay on disk with no task that
  // refers to it.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(diagnostics.records().empty());
}

TEST_F(ConversationCommandsTest, ASessionIsDeletedEvenWhenItsSourcesCannotBeCleanedUp) {
  const Document document = seed({"Alpha."});
  const json source = stored_source("notes.md", "# One\nAlpha is first.\n");
  model.reply_json(answer_record("First."));
  const json task = start_and_settle("start_conversation_task",
                                     start_arguments(document, "What is it?", json::array({source["id"]})));
  // A plain file takes the place of the source directory, so looking for sources below it fails on
  // any platform and whatever rights the test runs with.
  const std::filesystem::path not_a_directory = dir.path() / "not-a-directory";
  { std::ofstream(not_a_directory) << "x"; }
  {
    // The root is swapped only after the attempt has read its source, and the lock is released
    // before the deletion needs the root.
    auto root = MUST(state::lock(app->source_root(), state::kSourceRootLockName));
    *root = not_a_directory;
  }
  testing::RecordingDiagnostics diagnostics;
  const auto deleted = task_runtime::delete_agent_session(*app, task["task"]["id"].get<std::string>());
  // Cleaning up files comes second to removing the tasks: its failure is recorded as a diagnostic
  // and doesn't turn into an error for the user.
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(cli("SELECT count(*) FROM tasks"), "0\n");
  const auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].category, "agent_session_delete");
  EXPECT_EQ(records[0].event_code, "pending_source_cleanup_failed");
}

TEST_F(ConversationCommandsTest, AConversationStreamsThroughTheModelRouterAgainstTheGatewayDouble) {
  // Without the fixture's factory the task uses the real model router, so no scripted model reply
  // plays a part in this test.
  tasks->set_model_factory(nullptr);
  app->install_byok_runtime(
      std::make_shared<byok::ByokRuntime>(std::make_shared<byok::KeyringByokSecretStore>(keyring)));
  const Document document = seed({"Beta gamma."});
  // The router asks for this overview first. Its maxOutputTokens of 4096 is the value that the
  // request must carry below.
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
  const std::string reply = answer_record("Beta comes second.").dump();
  // A blank line ends each server-sent event. The delta holds the complete answer record as a JSON
  // string inside JSON, and the done event tells the client that the stream is finished.
  stream.body = {{"event: delta\ndata: " + json{{"delta", {{"content", reply}}}}.dump() + "\n\n", {}},
                 {"event: done\ndata: {\"requestId\":\"req-9\"}\n\n", std::chrono::milliseconds(1)}};
  double_.server.script("/v1/ai/responses", stream);
  const json task = start_and_settle("start_conversation_task", start_arguments(document, "What is beta?"));
  EXPECT_EQ(task["task"]["pauseReason"], "waiting_for_user") << task.dump();
  EXPECT_EQ(task["messages"].back()["content"], "Beta comes second.");
  const std::string id = task["task"]["id"].get<std::string>();
  // The router records the route it settled on at the first call.
  EXPECT_EQ(events_of(id), (std::vector<std::string>{"queued", "queued", "preparing", "generating",
                                                     "agent-model-route-changed", "streaming", "validating",
                                                     "answerReady", "agent-task-updated"}));
  int answers = 0;
  // The double's log also holds the overview request, so only the answer path is counted. A count
  // of 1 shows that the stream was accepted at the first try.
  for (const auto& request : double_.server.log()) {
    if (request.path != "/v1/ai/responses") continue;
    ++answers;
    const json sent = json::parse(request.body);
    EXPECT_EQ(sent["maxOutputTokens"], 4096);
    EXPECT_EQ(sent["stream"], true);
  }
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace orvo::desktop
