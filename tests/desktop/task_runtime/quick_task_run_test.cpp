/*
 * Runs stored quick edit tasks through begin_and_run against a profile store and a scripted model,
 * then checks the task, its proposals, citations and messages, and the progress events sent on the
 * way. A test seeds a document, stores a task scoped to part of it, queues the model's reply and
 * only then calls run. That order matters: the scope is built from the document as seeded, so an
 * edit made afterwards leaves the task outdated. Model, event recorder and stop registry belong to
 * the fixture, so calls and events add up over several runs in one test. The output budget
 * arithmetic is tested apart, without a store.
 */
#include "desktop/task_runtime/quick_task_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/id/new_id.h"
#include "core/tasks/task_origin.h"
#include "desktop/task_runtime/task_start_inputs.h"
#include "storage/documents/document_store.h"
#include "storage/sources/source_store.h"
#include "storage/tasks/task_store.h"
#include "tests/desktop/support/recording_task_events.h"
#include "tests/desktop/task_runtime/task_runtime_fixture.h"
#include "tests/support/result_assertions.h"
#include "tests/support/scripted_model_context.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;
using core::task::AgentTaskDetail;
using nlohmann::json;
using orvo::testing::ScriptedModelContext;

// Satisfies the gateway parameter of begin_and_run. The client gets null pointers for two of its
// parts and a clock that reads 0, because the replies in these tests come from the scripted model
// that the fixture's factory hands out, not from a server.
account_runtime::GatewayContext unused_gateway() {
  auto config = account::AccountClientConfig::create("https://127.0.0.1:9", "https://127.0.0.1:9/").value();
  return account_runtime::GatewayContext{
      account::AccountClient::with_transport(
          config, nullptr, nullptr,
          account::AccountClock{[]() -> account::AccountResult<std::uint64_t> { return 0; }}),
      "u1", std::nullopt, "device"};
}

// The helpers fall into three groups: those that store documents and tasks, those that build model
// replies, and those that read back what a run did. Store access goes through with_store, and a
// test may edit the document again while a model call is in progress.
class QuickRunTest : public testing::TaskRuntimeFixture {
 public:
  // A document of paragraphs with these Markdown texts, stored.
  Document seed(const std::vector<std::string>& texts, const std::string& title = "Doc") {
    core::model::Blocks blocks;
    for (const std::string& text : texts) {
      BlockContent content = MUST(BlockContent::from_inline_markdown(BlockKind::Paragraph, text));
      blocks.push_back(MUST(Block::create(std::move(content))));
    }
    return with_store([&](storage::ProfileStore& store) {
      Document document = Document::create(store.bootstrap_state().workspace_id, title, std::move(blocks));
      MUST(store.documents().write_document(document));
      // Reads the document back instead of returning the local one, so that tests build their
      // selections and expected hashes from what the store holds.
      return MUST(store.get_document(document.id));
    });
  }

  // Stores a quick edit task over `scope` with `instruction` as its first message.
  std::string store_task(core::scope::TaskScope scope, const std::vector<core::source::SourceFile>& sources,
                         core::scope::ReadMode mode = core::scope::ReadMode::Relevant,
                         std::optional<core::task::TaskOrigin> origin = std::nullopt) {
    // Copied first because the scope is moved into the task below, while the first message still
    // needs the text.
    const std::string instruction = scope.instruction;
    scope = MUST(std::move(scope).with_source_files(sources));
    scope.read_scope.mode = mode;
    // Read in a statement of its own: function arguments have no fixed order of evaluation, so
    // reading it next to std::move(scope) could find the list already emptied. The scope must name
    // at least one note, since front() on an empty list is undefined.
    const std::string primary = scope.read_scope.note_ids.front();
    auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        workspace(), primary, std::move(scope), core::task::TaskExecutionMode::FastEdit,
        core::task::TaskPurpose::Edit, core::system_utc_clock()));
    if (origin) task = MUST(core::task::AgentTask::with_origin(std::move(task), *origin));
    const auto message = MUST(core::task::TaskMessage::create(task.id, 0, core::task::TaskMessageRole::User,
                                                              instruction, core::system_utc_clock()));
    with_store([&](storage::ProfileStore& store) {
      // A task with an origin enters the store through insert_new_task, any other through
      // create_task. Both calls take the first message along with the task.
      return origin ? MUST(store.tasks().insert_new_task(task, message))
                    : MUST(store.tasks().create_task(task, message));
    });
    return task.id;
  }

  // A selection task over bytes [start, end) of the document's block `index`.
  std::string selection_task(const Document& document, std::size_t index, std::uint64_t start,
                             std::uint64_t end, const std::vector<core::source::SourceFile>& sources = {},
                             std::optional<core::task::TaskOrigin> origin = std::nullopt) {
    const Block& block = document.blocks[index];
    // The selection records the document revision, the block's hash and the byte range together. A
    // document that was edited after the caller fetched it would therefore supply outdated values
    // here.
    BlockTaskSelectionInput selection{document.revision, {{block.id, block.content_hash, start, end}}};
    auto scope = MUST(build_selection_task_scope(core::new_id(), "Shorten", document, selection));
    return store_task(std::move(scope), sources, core::scope::ReadMode::Relevant, std::move(origin));
  }

  // Counterpart of selection_task for whole blocks: it takes block ids and no byte range, and the
  // task has no sources and no origin.
  std::string blocks_task(const Document& document, std::vector<std::string> block_ids) {
    auto scope = MUST(core::scope::TaskScope::for_document_blocks(core::new_id(), "Polish", document,
                                                                  std::move(block_ids)));
    return store_task(std::move(scope), {});
  }

  // Reads the task from the store rather than from the result of run. Tests of refused runs need
  // this, because a refusal returns an error and no task detail.
  AgentTaskDetail stored(const std::string& task_id) {
    return with_store([&](storage::ProfileStore& store) { return MUST(store.tasks().get_task(task_id)); });
  }

  // Builds a new environment for each run over the shared fixture members. A run refused before
  // its attempt begins returns an error. Most later failures in these tests come back as a
  // successful result whose task is Failed, so a test has to check the status as well as the
  // result.
  CommandResult<AgentTaskDetail> run(const std::string& task_id) {
    QuickRunEnvironment env{events, &stops, &factory};
    return begin_and_run(*state, gateway, env, task_id);
  }

  // Picks the stage out of the progress events, in the order they were sent, and skips events with
  // other names. The recorder is not cleared between runs, so a test with several runs looks at
  // back() and not at the whole list.
  std::vector<std::string> stages() {
    std::vector<std::string> names;
    for (const auto& event : events.events()) {
      if (event.name == "agent-task-progress") names.push_back(json::parse(event.payload_json)["stage"]);
    }
    return names;
  }

  // The JSON payload the model call carried (the user message).
  json payload(std::size_t call = 0) {
    // Two parses are needed because the content of the user message is itself JSON text inside the
    // JSON request. Message 0 holds the prompt. The index counts the calls since the start of the
    // test, and at() throws if that call was never made.
    const json request = json::parse(model.calls().at(call).request);
    return json::parse(request["messages"][1]["content"].get<std::string>());
  }

  std::string workspace() {
    return with_store([](storage::ProfileStore& store) { return store.bootstrap_state().workspace_id; });
  }

  // Gives scripted replies a chunk id that exists in the store, so they can cite it. The file must
  // have at least one chunk, since front() on an empty list is undefined.
  std::string chunk_of(const core::source::SourceFile& file) {
    return with_store([&](storage::ProfileStore& store) {
      return MUST(store.sources().list_source_chunks(file.id)).front().id;
    });
  }

  void edit_block(const std::string& document_id, std::size_t index, const std::string& text) {
    with_store([&](storage::ProfileStore& store) {
      // Fetched anew because the replacement has to name the hash the block has now. A document
      // the test fetched before an earlier edit would give the wrong one.
      Document document = MUST(store.get_document(document_id));
      BlockContent replacement = MUST(BlockContent::from_inline_markdown(BlockKind::Paragraph, text));
      const Block& block = document.blocks[index];
      MUST(store.documents().apply_human_change(
          document, {core::patch::ReplaceBlock{block.id, block.content_hash, replacement}}));
      // The callers have no use for a result, so the value means nothing.
      return 0;
    });
  }

  // The text stands for the selected bytes only, and what surrounds them in the block is kept.
  // With bytes 0 to 10 of "Beta gamma." selected, the reply "Beta" gives the block text "Beta.".
  static json selection_reply(const std::string& block_id, const std::string& text,
                              std::vector<std::string> cited = {}) {
    return json{{"replacements", json::array({json{{"blockId", block_id}, {"selectedMarkdown", text}}})},
                {"citedChunkIds", cited}};
  }

  // Reply for a task over a single whole block. The text replaces all of the block, so it has to
  // include the final full stop, and both citation lists stay empty.
  static json block_reply(const std::string& text) {
    return json{{"content", text}, {"citedChunkIds", json::array()}, {"citedDocumentIds", json::array()}};
  }

  // Owned by the fixture and only lent to an attempt, so its recorded calls can still be read
  // after run has returned.
  ScriptedModelContext model;
  testing::RecordingTaskEvents events;
  TaskStopRegistry stops;
  // Called by the run to get a model for its attempt. The route callback is handed to the shared
  // model first, because a scripted step with a route reports it through that callback. The
  // returned object only borrows the model, so destroying it leaves the script and the recorded
  // calls in place.
  AttemptModelFactory factory = [this](AttemptModelSetup setup) {
    model.set_route_callback(std::move(setup.on_route_change));
    return std::make_unique<orvo::testing::BorrowedModelContext>(model);
  };
  account_runtime::GatewayContext gateway = unused_gateway();
};

// The full successful path. The selection covers bytes 0 to 10 of an 11-byte block, so the reply
// must replace "Beta gamma" and leave the full stop alone.
TEST_F(QuickRunTest, ASelectionRunLeavesOnePendingProposalWithItsCitation) {
  const Document document = seed({"Alpha.", "Beta gamma."});
  const auto notes = add_source("notes.md", {"Beta is the second letter."});
  const std::string task_id = selection_task(document, 1, 0, 10, {notes});
  model.add([&] {
    auto step = ScriptedModelContext::content_step(
        selection_reply(document.blocks[1].id, "Beta", {chunk_of(notes)}).dump(), 3);
    return step;
  }());

  const AgentTaskDetail detail = MUST(run(task_id));
  EXPECT_EQ(detail.task.status, core::task::TaskStatus::AwaitingReview);
  EXPECT_EQ(detail.task.attempt, 1);
  ASSERT_EQ(detail.proposals.size(), 1U);
  EXPECT_EQ(detail.proposals[0].status, core::task::TaskProposalStatus::Pending);
  ASSERT_EQ(detail.proposals[0].proposal.operations.size(), 1U);
  // std::get throws if the operation is not a ReplaceBlock, which also fails the test. The
  // expected hash is that of the seeded block, which ties the proposal to the text it was made
  // from.
  const auto& replace = std::get<core::patch::ReplaceBlock>(detail.proposals[0].proposal.operations[0]);
  EXPECT_EQ(replace.block_id, document.blocks[1].id);
  EXPECT_EQ(replace.expected_hash, document.blocks[1].content_hash);
  EXPECT_EQ(replace.replacement.content, "Beta.");
  ASSERT_EQ(detail.citations.size(), 1U);
  EXPECT_EQ(detail.citations[0].sequence, 0);
  // The closing message states the number of citations, 1 in this case. A run without citations
  // uses a wording that leaves the count out.
  EXPECT_EQ(detail.messages.back().content, "已生成局部变更，并附上 1 条本地资料引用，等待你的审阅。");
  // Compares the whole list, so a missing, repeated or reordered stage fails as well.
  EXPECT_EQ(stages(), (std::vector<std::string>{"queued", "preparing", "generating", "streaming",
                                                "validating", "awaitingReview"}));
  ASSERT_EQ(model.calls().size(), 1U);
  EXPECT_EQ(payload()["operation"], "replaceSelection");
  EXPECT_EQ(json::parse(model.calls()[0].request)["maxOutputTokens"], 4096);
  EXPECT_EQ(json::parse(model.calls()[0].request)["messages"][0]["content"].get<std::string>(),
            std::string(texts::kReplaceSelectionPrompt));
  // The task is registered while its model call runs, as the stop test at the end relies on, and
  // the entry must be gone once run returns.
  EXPECT_FALSE(stops.is_registered(task_id));
  // Asks SQLite whether the stored text is valid JSON. The expected output is a single line, so it
  // also shows that the task has exactly one proposal row.
  const std::string stored =
      cli("SELECT json_valid(p.proposal_json) FROM task_proposals p WHERE p.task_id = '" + task_id + "'");
  EXPECT_EQ(stored, "1\n");
}

TEST_F(QuickRunTest, TheRouteAnAttemptSettlesOnIsStoredAndAnnounced) {
  const Document document = seed({"Beta gamma."});
  const std::string task_id = selection_task(document, 0, 0, 4);
  auto step = ScriptedModelContext::content_step(selection_reply(document.blocks[0].id, "Zeta").dump());
  // Only the attempt and the time are set. The kind keeps its default, which the check below
  // expects to be Platform. The attempt is 1 because this is the task's first run.
  core::task::AgentModelRoute route;
  route.attempt = 1;
  route.updated_at = core::Timestamp::now();
  step.route = route;
  model.add(std::move(step));
  const AgentTaskDetail detail = MUST(run(task_id));
  ASSERT_TRUE(detail.latest_model_route.has_value());
  EXPECT_EQ(detail.latest_model_route->attempt, 1);
  EXPECT_EQ(detail.latest_model_route->route, core::task::AgentModelRouteKind::Platform);
  bool announced = false;
  for (const auto& event : events.events())
    announced = announced || event.name == "agent-model-route-changed";
  EXPECT_TRUE(announced);
}

// Same path with an empty citation list: no citation is stored, and the closing message takes the
// form without a count.
TEST_F(QuickRunTest, ARunWithoutCitationsSaysSo) {
  const Document document = seed({"Beta gamma."});
  const std::string task_id = selection_task(document, 0, 0, 4);
  model.reply_json(selection_reply(document.blocks[0].id, "Zeta"));
  const AgentTaskDetail detail = MUST(run(task_id));
  EXPECT_EQ(detail.messages.back().content, "已生成局部变更，等待你的审阅。");
  EXPECT_TRUE(detail.citations.empty());
}

// Once an attempt has begun, these failures are not returned as errors. The run succeeds with a
// Failed task, its message in last_error, no proposal, and "failed" as the last stage.
TEST_F(QuickRunTest, FailuresAfterTheAttemptBeganAreWrittenOntoTheTask) {
  struct Row {
    std::string name;
    // Takes the fixture as a parameter, so the table can use lambdas without captures while each
    // row still scripts the shared model.
    std::function<void(QuickRunTest&, const Document&, const std::string& task_id)> arrange;
    // Only the beginning of the stored message is compared, so further text may follow it.
    std::string last_error;
    std::size_t model_calls;
  };
  const std::vector<Row> rows = {
      {"edited during the call",
       [](QuickRunTest& t, const Document& d, const std::string&) {
         auto step = ScriptedModelContext::content_step(selection_reply(d.blocks[1].id, "Beta").dump());
         // The hook runs during the model call, when the attempt has begun but the reply is not
         // yet checked. The reply itself fits the selection, so the changed block alone makes the
         // run fail.
         step.hook = [&t, id = d.id] { t.edit_block(id, 1, "Beta delta."); };
         t.model.add(std::move(step));
       },
       "所选内容已发生变化，请重新选择后发起任务。", 1},
      {"a fenced reply",
       [](QuickRunTest& t, const Document& d, const std::string&) {
         // The JSON inside the fence would be accepted on its own. The fence makes the reply
         // invalid, so a reply has to be bare JSON.
         t.model.reply_content("```json\n" + selection_reply(d.blocks[1].id, "Beta").dump() + "\n```");
       },
       "Agent 返回的内容无效，请重新生成", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own document and task, because the first row edits its document and leaves
    // its task Failed.
    const Document document = seed({"Alpha.", "Beta gamma."});
    const std::string task_id = selection_task(document, 1, 0, 10);
    // The model keeps the calls of earlier rows, so this row's calls are counted as a difference.
    const std::size_t before = model.calls().size();
    row.arrange(*this, document, task_id);
    const auto ran = run(task_id);
    ASSERT_TRUE(ran) << ran.error().code() << " " << ran.error().message();
    const AgentTaskDetail& detail = *ran;
    EXPECT_EQ(detail.task.status, core::task::TaskStatus::Failed);
    ASSERT_TRUE(detail.task.last_error.has_value());
    EXPECT_TRUE(detail.task.last_error->starts_with(row.last_error)) << *detail.task.last_error;
    EXPECT_TRUE(detail.proposals.empty());
    EXPECT_EQ(model.calls().size() - before, row.model_calls);
    EXPECT_EQ(stages().back(), "failed");
  }
}

// The same edit as in the table above, but made before the run. The caller now gets an error, the
// task stays Queued at attempt 0 and the model is not called. Listeners still see the stage
// "failed", although the stored status is not Failed.
TEST_F(QuickRunTest, ADocumentEditedBeforeTheRunIsRefusedBeforeTheAttemptBegins) {
  const Document document = seed({"Alpha.", "Beta gamma."});
  const std::string task_id = selection_task(document, 1, 0, 10);
  edit_block(document.id, 1, "Beta delta.");
  const auto refused = run(task_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(stored(task_id).task.status, core::task::TaskStatus::Queued);
  EXPECT_EQ(stored(task_id).task.attempt, 0);
  EXPECT_TRUE(model.calls().empty());
  EXPECT_EQ(stages(), (std::vector<std::string>{"queued", "failed"}));
}

// For whole blocks an edit during the call also fails the task, but the message speaks of the
// document having changed and not of the selection.
TEST_F(QuickRunTest, ABlocksTaskEditedDuringTheCallFailsStale) {
  const Document document = seed({"Alpha.", "Beta gamma."});
  const std::string task_id = blocks_task(document, {document.blocks[1].id});
  auto step = ScriptedModelContext::content_step(block_reply("Beta.").dump());
  step.hook = [&] { edit_block(document.id, 1, "Beta delta."); };
  model.add(std::move(step));
  const AgentTaskDetail detail = MUST(run(task_id));
  EXPECT_EQ(detail.task.status, core::task::TaskStatus::Failed);
  EXPECT_EQ(detail.task.last_error, "文档内容已在任务开始后变化，请重新创建任务");
  EXPECT_TRUE(detail.proposals.empty());
}

TEST_F(QuickRunTest, SourcesNoLongerReadableFailTheRunAndFailedOnesAreLeftOut) {
  const Document document = seed({"Beta gamma."});
  // A source bound to a task keeps its chunks; it can still turn stale.
  const auto stale = add_source("notes.md", {"x"});
  const std::string reading = selection_task(document, 0, 0, 4, {stale});
  // Changed only after the task is stored, so that the task was created over a usable source and
  // its snapshot no longer agrees with the row.
  cli("UPDATE source_files SET parse_status = 'stale' WHERE source_file_id = '" + stale.id + "'");
  // The store refuses to begin an attempt over a source that no longer
  // matches its snapshot: the error is returned and the task stays queued.
  const auto refused = run(reading);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "INVALID_CHANGE");
  EXPECT_EQ(stored(reading).task.status, core::task::TaskStatus::Queued);
  EXPECT_EQ(stored(reading).task.attempt, 0);
  EXPECT_TRUE(model.calls().empty());

  const auto broken = with_store([&](storage::ProfileStore& store) {
    const auto file =
        MUST(store.sources().create_source_file(storage::testing::pending_source(store, "bad.md")));
    // Returns the file as it is after being marked, so the task is created with the source already
    // failed. Snapshot and store then agree, the run is allowed to begin, and the source is merely
    // left out of the payload.
    return MUST(store.sources().mark_source_file_failed(file.id, "unreadable"));
  });
  const std::string left_out = selection_task(document, 0, 0, 4, {broken});
  model.reply_json(selection_reply(document.blocks[0].id, "Zeta"));
  const AgentTaskDetail detail = MUST(run(left_out));
  EXPECT_EQ(detail.task.status, core::task::TaskStatus::AwaitingReview);
  // The first recorded call belongs to this run, because the refused run above made none.
  EXPECT_TRUE(payload()["sources"].empty());
}

// The origin alone decides this refusal: document and selection are valid. As with an edit before
// the run, the attempt does not begin, and the stage "failed" is sent while the task stays Queued.
TEST_F(QuickRunTest, AnExternalAgentTaskIsRefusedAndLeftAsItWas) {
  const Document document = seed({"Beta gamma."});
  const std::string task_id =
      selection_task(document, 0, 0, 4, {}, MUST(core::task::TaskOrigin::external_agent("int-1", "Helper")));
  const auto refused = run(task_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "PERMISSION_DENIED");
  EXPECT_EQ(refused.error().message(), "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。");
  // The local variable hides the helper of the same name even in its own initializer, so the store
  // is read through with_store.
  const AgentTaskDetail stored =
      with_store([&](storage::ProfileStore& store) { return MUST(store.tasks().get_task(task_id)); });
  EXPECT_EQ(stored.task.status, core::task::TaskStatus::Queued);
  EXPECT_EQ(stored.task.attempt, 0);
  EXPECT_EQ(stages(), (std::vector<std::string>{"queued", "failed"}));
}

// Unlike the failures in the table above, this one reaches the caller as an error although the
// attempt had begun. The task is marked Failed too, and both places carry the same message.
TEST_F(QuickRunTest, AnOrganizationRequiredCallIsBothStoredAndReturned) {
  const Document document = seed({"Beta gamma."});
  const std::string task_id = selection_task(document, 0, 0, 4);
  model.fail(ScriptedModelContext::E::OrganizationRequired);
  const auto result = run(task_id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "AGENT_ORGANIZATION_REQUIRED");
  const AgentTaskDetail stored =
      with_store([&](storage::ProfileStore& store) { return MUST(store.tasks().get_task(task_id)); });
  EXPECT_EQ(stored.task.status, core::task::TaskStatus::Failed);
  EXPECT_EQ(stored.task.last_error, result.error().message());
  EXPECT_EQ(stages().back(), "failed");
}

TEST_F(QuickRunTest, ASecondAttemptStartsFromTheOpenProposal) {
  const Document document = seed({"Beta gamma."});
  const std::string task_id = blocks_task(document, {document.blocks[0].id});
  model.reply_json(block_reply("Beta one."));
  MUST(run(task_id));
  // A new turn supersedes the pending proposal, which stays open.
  with_store(
      [&](storage::ProfileStore& store) { return MUST(store.tasks().queue_task_attempt(task_id, "Again")); });
  model.reply_json(block_reply("Beta two."));
  const AgentTaskDetail second = MUST(run(task_id));
  EXPECT_EQ(second.task.attempt, 2);
  // The second call must offer the proposed text "Beta one." for rewriting, not the document's own
  // text.
  EXPECT_EQ(payload(1)["target"]["content"], "Beta one.");
  ASSERT_FALSE(second.proposals.empty());
  const auto& replace = std::get<core::patch::ReplaceBlock>(second.proposals.back().proposal.operations[0]);
  // The second proposal still names the hash of the stored block, because it will be applied to
  // the document and not to the first proposal.
  EXPECT_EQ(replace.expected_hash, document.blocks[0].content_hash);
}

TEST_F(QuickRunTest, AWholeBlockRewriteSizesItsOutputFromTheCapabilities) {
  const Document document = seed({std::string(1000, 'a'), std::string(1000, 'b'), std::string(1000, 'c')});
  struct Row {
    std::uint64_t limit;
    bool calls;
  };
  // Three blocks of 1000 bytes need 6100 output tokens, so a limit of 6100 is just enough and 6099
  // is one short. The refusal comes before the model call but after the attempt began, so it lands
  // on the task and run still returns a detail.
  for (const Row& row : {Row{6100, true}, Row{6099, false}}) {
    // Both rows can share the document, since a run leaves a proposal and does not change the
    // blocks.
    const std::string task_id =
        blocks_task(document, {document.blocks[0].id, document.blocks[1].id, document.blocks[2].id});
    core::gateway::GatewayOverview overview;
    overview.agent_capabilities.emplace().max_output_tokens = row.limit;
    model.set_overview(overview);
    const std::size_t before = model.calls().size();
    const AgentTaskDetail detail = MUST(run(task_id));
    EXPECT_EQ(model.calls().size() - before, row.calls ? 1U : 0U);
    if (row.calls) {
      EXPECT_EQ(json::parse(model.calls().back().request)["maxOutputTokens"], 6100);
      // The number of earlier calls is also the index of the call just made.
      EXPECT_EQ(payload(before)["operation"], "replaceDocumentBlocks");
    } else {
      EXPECT_EQ(detail.task.status, core::task::TaskStatus::Failed);
      EXPECT_TRUE(detail.task.last_error->starts_with(
          "当前整篇改写预计需要约 6100 个输出 Token，超过当前模型单次上限 6099；请缩短文档后重试"))
          << *detail.task.last_error;
    }
  }
}

TEST(QuickRunBudget, TheOutputBudgetOfAWholeBlockRewrite) {
  struct Row {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::uint64_t need;
  };
  // The first row is the size used in the test above. A short range of 100 bytes still gets 4096.
  // In the last row the end lies before the start: unsigned 2 - 5 would wrap to a huge number, so
  // the expected 4096 shows that such a range must not be counted by plain subtraction.
  const std::vector<Row> rows = {
      {{{0, 1000}, {0, 1000}, {0, 1000}}, 6100},
      {{{0, 100}}, 4096},
      {{{5, 2}}, 4096},
  };
  for (const Row& row : rows) {
    std::vector<core::quick_task::AgentSelectionTarget> targets;
    for (const auto& [start, end] : row.ranges) {
      // Only the range is filled in, so the budget has to follow from start and end and not from
      // the block's text.
      core::quick_task::AgentSelectionTarget target;
      target.start = start;
      target.end = end;
      targets.push_back(target);
    }
    EXPECT_EQ(whole_block_output_budget(targets), row.need);
  }
}

TEST_F(QuickRunTest, AStopRequestedDuringTheCallStoresNoProposal) {
  const Document document = seed({"Beta gamma."});
  const std::string task_id = selection_task(document, 0, 0, 4);
  auto step = ScriptedModelContext::content_step(selection_reply(document.blocks[0].id, "Zeta").dump());
  // A true result shows that the task is registered for stopping while its call is in progress.
  // The model still delivers a valid reply afterwards, which the run must not turn into a
  // proposal.
  step.hook = [&] { EXPECT_TRUE(stops.request_stop(task_id)); };
  model.add(std::move(step));
  const AgentTaskDetail detail = MUST(run(task_id));
  EXPECT_TRUE(detail.proposals.empty());
  // A stop is not recorded as a failure: when run returns, the task still reads Running.
  EXPECT_EQ(detail.task.status, core::task::TaskStatus::Running);
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
