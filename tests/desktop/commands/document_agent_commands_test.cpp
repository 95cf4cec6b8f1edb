// The document-agent task commands through their handlers, signed in, with
// the gateway double on the account double's origin: the preflight's report,
// the start's stale checks and stored task (checked with sqlite3 and
// sha256sum), the steps' permits, progress and the resume of stopped runs.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/document.h"
#include "desktop/byok/byok_runtime.h"
#include "desktop/byok/byok_secret_store.h"
#include "desktop/document_agent_runtime/resource_provider.h"
#include "desktop/task_runtime/task_jobs.h"
#include "storage/runs/agent_run_store.h"
#include "storage/sources/source_store.h"
#include "tests/desktop/commands/task_commands_fixture.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/command_output.h"
#include "tests/support/coverage_oracle.h"
#include "tests/support/gateway_double.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop {
namespace {

using core::model::Document;
using nlohmann::json;
using orvo::testing::GatewayResponsesDouble;
using orvo::testing::GatewayResponseStep;
using orvo::testing::ScriptedReply;
using orvo::testing::ScriptedToolCall;

// Only newlines and spaces at the end go, so "1\n" becomes "1" while a leading blank stays and
// shows up in a comparison. The emptiness test comes before back(), which is undefined on an empty
// string; a text made of nothing but blanks therefore ends as "".
std::string trimmed_answer(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The top-level keys of an answer as Python's json reads them: every pair in
// the order written, a repeated key twice (our own reader would keep one).
std::vector<std::string> python_key_order(const std::string& answer) {
  // The answer is shell-quoted and passed to printf as an argument to '%s', not as the format, so
  // percent signs and backslashes in it reach Python unchanged. object_pairs_hook=list turns each
  // object into its list of pairs, and the loop prints the keys of the outermost one only. An
  // answer that does not parse prints no key on standard output, so the list comes back empty and
  // a comparison with the expected keys fails.
  const auto listed = orvo::testing::run_command("printf '%s' " + orvo::testing::shell_quote(answer) +
                                                 " | python3 -c 'import json, sys\nfor key, _ in "
                                                 "json.load(sys.stdin, object_pairs_hook=list): print(key)'");
  std::vector<std::string> keys;
  std::size_t start = 0;
  // The condition assigns end before anything reads it, which is why it can be declared without a
  // value. Output "a\nb\n" gives a and b; text after the last newline is dropped, so empty output
  // gives no keys rather than one empty key.
  for (std::size_t end; (end = listed.out.find('\n', start)) != std::string::npos; start = end + 1)
    keys.push_back(listed.out.substr(start, end - start));
  return keys;
}

// The shortest script for a run that succeeds: one model reply with this single call, after which
// the tests expect the outcome completedNoChanges. The same call id serves several runs, as each
// of them receives it once.
const ScriptedToolCall kNoChanges{
    "f1", "finish_without_changes", {{"status", "no_changes_needed"}, {"reason", "fine"}}};

// Each test scripts the two sides a command talks to, the account overview through set_overview
// and the model's replies through gateway, then runs the command handlers and checks their JSON
// answers and the rows in the database. Model replies are queued before the command that will use
// them, because a start or resume runs its model calls before it answers.
class DocumentAgentCommandsTest : public testing::TaskCommandsFixture {
 protected:
  // The base set-up has to come first, since the lines after it use the inherited tasks, app and
  // keyring. The overview is scripted last, so that a test finds a signed-in account with the
  // default grants unless it scripts another one.
  void SetUp() override {
    TaskCommandsFixture::SetUp();
    // The attempts' model access is the model router over the gateway double.
    tasks->set_model_factory(nullptr);
    app->install_byok_runtime(
        std::make_shared<byok::ByokRuntime>(std::make_shared<byok::KeyringByokSecretStore>(keyring)));
    set_overview(json::object());
  }

  // Options are not added up: each call builds the whole answer again from the options given, so
  // set_overview(json::object()) undoes an earlier change. Tests call it between two commands to
  // change what the account may do while a task already exists.
  void set_overview(const json& options) {
    double_.server.script("/v1/agent/overview",
                          ScriptedReply::text(200, "application/json",
                                              orvo::testing::gateway_overview_variant("u1", options).dump()));
  }
  // This is a running total for the whole test. To show that a command asked for no overview, take
  // the number just before it and compare afterwards, rather than expecting zero, since an earlier
  // preflight may have asked for one.
  int overview_requests() { return requests_to("/v1/agent/overview"); }

  // The defaults describe a plain question: no sources, no chosen anchor, search-first retrieval
  // and no delivery mode. Unset values are sent as null and the keys stay present, because a
  // left-out key is a different case: the test of ill-formed arguments erases sourceFileIds and
  // gets an argument error.
  static json preflight_of(const Document& document, json sources = json::array(),
                           const json& delivery = nullptr, std::string policy = "searchFirst",
                           const json& schema = nullptr) {
    return json{{"documentId", document.id},
                {"instruction", "Add a closing line"},
                {"preferredAnchorBlockId", nullptr},
                {"sourceFileIds", std::move(sources)},
                {"retrievalPolicy", std::move(policy)},
                {"coverageSchema", schema},
                {"deliveryMode", delivery}};
  }
  // The start of a confirmed preflight made from `request`.
  static json start_of(const json& request, const json& report) {
    // The start repeats the request and adds what the preflight reported. The preferred anchor is
    // a wish that only the preflight takes; the start names the block the preflight settled on,
    // together with that block's hash.
    json start = request;
    start.erase("preferredAnchorBlockId");
    // The task is stored under the id the preflight proposed, so one report can create one task at
    // most. Sending the same start twice makes the store refuse the second.
    start["proposedTaskId"] = report["proposedTaskId"];
    start["frozenAt"] = report["frozenAt"];
    start["expectedRevision"] = report["expectedRevision"];
    start["anchorBlockId"] = report["anchor"]["blockId"];
    start["expectedAnchorHash"] = report["anchor"]["hash"];
    // The hashes go back exactly as reported, prefix or no prefix. The start compares them as they
    // are written, so reformatting one here would make every start in these tests answer
    // DOCUMENT_AGENT_PREFLIGHT_STALE.
    start["expectedScopeHash"] = report["scopeHash"];
    start["expectedSelectionHash"] = report["selectionHash"];
    start["expectedManifestHash"] = report["manifestHash"];
    return start;
  }
  // EXPECT is used because GoogleTest's ASSERT macros return without a value and so cannot stand
  // in a function that returns one. After a refusal the test therefore goes on with the error
  // object in place of a report, and the first failure printed is the one to read.
  json preflight_ok(const json& request) {
    const auto answer = call("preflight_document_agent_task", request);
    EXPECT_TRUE(answer.ok) << answer.json;
    return json::parse(answer.json);
  }
  // Two kinds of failure are told apart by their JSON type. A handler's refusal is an object with
  // a code, while arguments that could not be read answer a bare string, shown here as "(argument
  // error)". An object without a code gives "", so a successful answer passed in by mistake
  // matches none of the expected codes.
  static std::string error_code(const platform::shell::IpcAnswer& answer) {
    const json error = json::parse(answer.json);
    return error.is_object() ? error.value("code", "") : "(argument error)";
  }
  // A proposal task started from a fresh preflight of `document`; its first step's answer.
  platform::shell::IpcAnswer start_proposal(const Document& document) {
    const json request = preflight_of(document, json::array(), "proposal");
    return call("start_document_agent_resource_task", start_of(request, preflight_ok(request)));
  }
  // The preflight still runs to its end on the calling thread; only the start is handed to
  // call_async. The document is thus frozen by the time this returns, and an edit made afterwards
  // counts as a change since the preflight.
  std::future<platform::shell::IpcAnswer> start_proposal_async(const Document& document) {
    const json request = preflight_of(document, json::array(), "proposal");
    return call_async("start_document_agent_resource_task", start_of(request, preflight_ok(request)));
  }
  // Valid only while the database holds a single task. With two rows sqlite3 prints two lines, and
  // the result would be both ids joined by a newline, so tests with a second task select by id
  // instead.
  std::string only_task_id() { return trimmed_answer(cli("SELECT task_id FROM tasks")); }

  // It scripts the model endpoint on the same server that answers the account requests. The server
  // belongs to the base class, which is constructed before this member and destroyed after it, so
  // the reference holds for the member's whole life.
  GatewayResponsesDouble gateway{double_.server};
};

TEST_F(DocumentAgentCommandsTest, IllFormedArgumentsRunNoJob) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  json no_sources = preflight_of(document);
  no_sources.erase("sourceFileIds");
  json string_revision = start_of(preflight_of(document), preflight_ok(preflight_of(document)));
  // Everything else in this start comes from a real preflight, so the type of the revision is the
  // one thing wrong with it. The string "1" must not be converted to a number on the way in.
  string_revision["expectedRevision"] = "1";
  // Taken after the preflight above, whose own requests must not be counted against the ill-formed
  // calls.
  const int overviews = overview_requests();
  // The last two rows concern the nested action: the first names an action that does not exist,
  // the second a known one without the run id it needs. Both have to fail while the arguments are
  // read, before a job is made.
  const std::vector<std::pair<std::string, json>> calls = {
      {"preflight_document_agent_task", no_sources},
      {"start_document_agent_resource_task", string_revision},
      {"drive_document_agent_loop_v1", {{"action", {{"action", "restart"}, {"runId", "r"}}}}},
      {"drive_document_agent_loop_v1", {{"action", {{"action", "resume"}}}}},
  };
  for (const auto& [command, arguments] : calls) {
    const auto answer = call(command, arguments);
    ASSERT_FALSE(answer.ok) << command;
    EXPECT_TRUE(json::parse(answer.json).is_string()) << answer.json;
  }
  // Three traces would show that a job had run after all: a request for the overview, a permit
  // still held and a task row. None may be there.
  EXPECT_EQ(overview_requests(), overviews);
  EXPECT_EQ(app->agent_task_run_limiter().active(), 0U);
  EXPECT_EQ(task_count(), 0);
}

TEST_F(DocumentAgentCommandsTest, APreflightReportsItsStrategyAndStoresNothing) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  const auto notes = ready_source("notes.md", "Beta is short.");

  // Exactly the 27 keys, in order; an answer without sources is direct, also without capabilities.
  set_overview({{"agentCapabilities", false}});
  const auto direct = call("preflight_document_agent_task", preflight_of(document));
  ASSERT_TRUE(direct.ok) << direct.json;
  EXPECT_EQ(python_key_order(direct.json), (std::vector<std::string>{"proposedTaskId",
                                                                     "frozenAt",
                                                                     "scopeHash",
                                                                     "selectionHash",
                                                                     "manifestHash",
                                                                     "expectedRevision",
                                                                     "readBlockCount",
                                                                     "anchor",
                                                                     "anchors",
                                                                     "operation",
                                                                     "strategy",
                                                                     "deliveryMode",
                                                                     "requiresConfirmation",
                                                                     "retrievalPolicy",
                                                                     "coverageSchema",
                                                                     "resources",
                                                                     "totalUnitCount",
                                                                     "totalFragmentCount",
                                                                     "totalTextUtf8Bytes",
                                                                     "plannedModelCalls",
                                                                     "worstCaseModelCalls",
                                                                     "estimatedDurationSeconds",
                                                                     "worstCaseDurationSeconds",
                                                                     "quotaSufficient",
                                                                     "maxModelCalls",
                                                                     "maxToolCalls",
                                                                     "runtimeEnabled"}));
  const json report = json::parse(direct.json);
  EXPECT_EQ(report["strategy"], "direct");
  // No anchor was preferred, so the preflight falls back to the last block, index 2 of three. The
  // list of anchors still offers all three blocks, so that another one can be chosen.
  EXPECT_EQ(report["anchor"]["blockId"], document.blocks[2].id);
  EXPECT_EQ(report["anchors"].size(), 3U);
  EXPECT_TRUE(report["coverageSchema"].is_null());
  EXPECT_EQ(report["quotaSufficient"], true);
  // The order is planned calls, worst-case calls, estimated seconds, worst-case seconds, tool
  // calls. Comparing them as one vector prints the whole row when a single number changes.
  const std::vector<int> direct_counts = {report["plannedModelCalls"], report["worstCaseModelCalls"],
                                          report["estimatedDurationSeconds"],
                                          report["worstCaseDurationSeconds"], report["maxToolCalls"]};
  EXPECT_EQ(direct_counts, (std::vector<int>{1, 1, 5, 10, 4}));

  // One ready source makes it search first.
  set_overview(json::object());
  const json search = preflight_ok(preflight_of(document, {notes.id}));
  EXPECT_EQ(search["strategy"], "search_first");
  // The document counts as a resource beside the attached file, hence two for one source.
  EXPECT_EQ(search["resources"].size(), 2U);
  const std::vector<int> search_counts = {search["plannedModelCalls"], search["worstCaseModelCalls"],
                                          search["estimatedDurationSeconds"],
                                          search["worstCaseDurationSeconds"], search["maxToolCalls"]};
  // Both strategies keep the same ratios: 5 seconds a call as the estimate, 10 in the worst case
  // and 4 tool calls for each model call. One direct call gives 5, 10 and 4; eight search calls
  // give 40, 80 and 32. A change to one ratio therefore has to be made in both rows.
  EXPECT_EQ(search_counts, (std::vector<int>{8, 8, 40, 80, 32}));
  EXPECT_EQ(task_count(), 0);
  EXPECT_EQ(trimmed_answer(cli("SELECT count(*) FROM task_runs")), "0");
}

TEST_F(DocumentAgentCommandsTest, APreflightRefusesInTheOrderOfItsChecks) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  const auto notes = ready_source("notes.md", "Beta is short.");
  // The same existing id seventeen times breaks two rules at once, the number of sources and the
  // ban on repeats. The expected SOURCE_CONTEXT_TOO_LARGE shows that the number is checked first.
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(notes.id);
  json missing = preflight_of(document);
  missing["documentId"] = "no-such-document";
  std::string pending_source;
  {
    // The inner block gives the lock back before any command is called. The handlers work on this
    // same store, and a lock kept by the test would stand in their way.
    auto store = MUST(state::lock(app->repository(), state::kDocumentRepositoryLockName));
    pending_source =
        MUST((*store)->sources().create_source_file(storage::testing::pending_source(**store, "p.md"))).id;
  }
  // Several requests are wrong in more than one way, and the expected code tells which check comes
  // first. The ids "a" and "a" belong to no source, yet the answer is about the repeat and not
  // NOT_FOUND, so repeats are looked for before sources. With " a" and "a" the strings differ, the
  // repeat check lets them through and the lookup refuses.
  const std::vector<std::pair<std::string, std::pair<json, std::string>>> rows = {
      {"17 ids", {preflight_of(document, seventeen), "SOURCE_CONTEXT_TOO_LARGE"}},
      {"a repeated id", {preflight_of(document, {"a", "a"}), "INVALID_DOCUMENT_TASK"}},
      {"ids compared untrimmed, then looked up", {preflight_of(document, {" a", "a"}), "NOT_FOUND"}},
      {"coverage with a proposal, before the document is read",
       {[&] {
          // The request pairs full coverage with a proposal and also names a document that does
          // not exist. If the document were read first the answer would be NOT_FOUND, so the
          // expected code pins the order of the two checks.
          json r = preflight_of(document, json::array(), "proposal", "coverageFirst",
                                {{"id", "document-qa-v1"}, {"version", 1}});
          r["documentId"] = "no-such-document";
          return r;
        }(),
        "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE"}},
      {"a pending source", {preflight_of(document, {pending_source}), "DOCUMENT_AGENT_PARSE_FAILED"}},
  };
  for (const auto& [name, row] : rows) {
    const auto answer = call("preflight_document_agent_task", row.first);
    ASSERT_FALSE(answer.ok) << name;
    EXPECT_EQ(error_code(answer), row.second) << name << " " << answer.json;
  }
  // The quota must cover the worst case of a search-first task.
  set_overview({{"dailyRequestLimit", 10}, {"requestCount", 10}});
  // All 10 of the day's 10 requests are used, so nothing is left for the calls a search-first task
  // may need. The refusal comes at the preflight, before a task exists that could not be finished.
  EXPECT_EQ(error_code(call("preflight_document_agent_task", preflight_of(document, {notes.id}))),
            "DOCUMENT_AGENT_QUOTA_INSUFFICIENT");
  EXPECT_EQ(task_count(), 0);
}

TEST_F(DocumentAgentCommandsTest, ACoveragePreflightIsHeldToTheCoverageLimits) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  const json request = preflight_of(document, json::array(), nullptr, "coverageFirst",
                                    {{"id", "document-qa-v1"}, {"version", 1}});
  const json report = preflight_ok(request);
  EXPECT_EQ(report["strategy"], "coverage_first");
  EXPECT_EQ(report["requiresConfirmation"], true);
  // The worst case is read from the report and not written down as a number, so the limits below
  // stay right when the planning changes. The check that it exceeds 1 keeps worst - 1 a positive
  // limit.
  const int worst = report["worstCaseModelCalls"];
  ASSERT_GT(worst, 1);
  set_overview({{"coverageLimits", false}});
  EXPECT_EQ(error_code(call("preflight_document_agent_task", request)),
            "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE");
  // These two limits stand on either side of the boundary: one call fewer than the worst case is
  // refused, exactly the worst case is accepted. The coverage limit is therefore inclusive.
  set_overview({{"maxModelCalls", worst - 1}});
  EXPECT_EQ(error_code(call("preflight_document_agent_task", request)), "DOCUMENT_AGENT_PREFLIGHT_TOO_LARGE");
  set_overview({{"maxModelCalls", worst}});
  EXPECT_TRUE(call("preflight_document_agent_task", request).ok);
  EXPECT_EQ(task_count(), 0);
}

TEST_F(DocumentAgentCommandsTest, AStartStoresTheConfirmedTaskAndRunsItsFirstStep) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  json request = preflight_of(document, json::array(), "proposal");
  // The middle block is chosen because the default is the last one; a start that ignored the
  // preference would otherwise pass unnoticed.
  request["preferredAnchorBlockId"] = document.blocks[1].id;
  const json report = preflight_ok(request);
  const auto& anchor = document.blocks[1];
  // The operation names the block it follows and also that block's hash, so the insertion is tied
  // to the text the model has read as well as to the place.
  const json insert = {{"operation", "insert_block"},
                       {"afterBlockId", anchor.id},
                       {"expectedAfterHash", anchor.content_hash},
                       {"kind", "paragraph"},
                       {"markdown", "Closing line."}};
  const json patch = {{"draftRevision", 0}, {"operations", json::array({insert})}};
  const json submit = {{"summary", "One line added."}, {"citationIds", json::array()}};
  // Three replies of one tool call each are used in the order they are queued: read, patch,
  // submit. One start command runs through all of them, which is why modelCalls is 3 below, and
  // only the last call ends the run with a proposal.
  gateway.add_reply({ScriptedToolCall{"c1", "read_draft", json{{"blockIds", json::array({anchor.id})}}}});
  gateway.add_reply({ScriptedToolCall{"c2", "apply_draft_patch", patch}});
  gateway.add_reply({ScriptedToolCall{"c3", "submit_proposal", submit}});

  const auto started = call("start_document_agent_resource_task", start_of(request, report));
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(python_key_order(started.json),
            (std::vector<std::string>{"task", "runId", "runState", "modelCalls", "toolCalls", "outcome"}));
  const json result = json::parse(started.json);
  EXPECT_EQ(result["outcome"], "proposalReady");
  EXPECT_EQ(result["runState"], "awaitingReview");
  EXPECT_EQ(result["modelCalls"], 3);
  EXPECT_EQ(result["task"]["task"]["id"], report["proposedTaskId"]);
  const std::string task_id = report["proposedTaskId"];
  EXPECT_EQ(only_task_id(), task_id);
  EXPECT_EQ(trimmed_answer(cli("SELECT run_id FROM task_runs WHERE task_id = '" + task_id + "'")),
            result["runId"].get<std::string>());
  // The stored scope is the one the person confirmed, byte for byte.
  const auto hashed =
      orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(database().string()) +
                                 " \"SELECT scope_json FROM tasks\" | tr -d '\\n' | sha256sum");
  // sqlite3 ends its output with a newline, which would change the digest, so tr removes it before
  // hashing. sha256sum prints 64 hex digits followed by a file name, and the first 64 characters
  // are compared with the scope hash, which carries no "sha256:" prefix.
  EXPECT_EQ(hashed.out.substr(0, 64), report["scopeHash"].get<std::string>());
  // SQLite nests the extracted operations as JSON and not as quoted text, so the outer array has
  // one entry for each pending proposal and each entry is that proposal's own list of operations.
  // The two size checks below are ASSERTs because the lines after them index into these arrays.
  const json proposals =
      json::parse(trimmed_answer(cli("SELECT json_group_array(json_extract(proposal_json, '$.operations')) "
                                     "FROM task_proposals WHERE status = "
                                     "'pending'")));
  ASSERT_EQ(proposals.size(), 1U) << proposals;
  const json& operations = proposals[0];
  ASSERT_EQ(operations.size(), 1U) << operations;
  EXPECT_EQ(operations[0]["operation"], "insert_block");

  // The same preflight again: the store refuses the taken id, one task stays.
  const auto again = call("start_document_agent_resource_task", start_of(request, report));
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(error_code(again), "LOCAL_STORAGE_ERROR") << again.json;
  EXPECT_EQ(task_count(), 1);
}

TEST_F(DocumentAgentCommandsTest, AStartRefusesAStalePreflightBeforeStoringAnything) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  const json request = preflight_of(document, json::array(), "proposal");
  const json start = start_of(request, preflight_ok(request));
  const int overviews = overview_requests();
  // Each edit spoils one field of an otherwise good start. The two hashes have opposite forms: the
  // scope hash is bare hex, so adding "sha256:" makes it wrong, while the selection hash carries
  // that prefix, and substr(7) cuts off exactly its seven characters.
  const std::vector<std::pair<std::string, std::function<void(json&)>>> malformed = {
      {"upper-case id",
       [](json& s) {
         std::string id = s["proposedTaskId"];
         // The cast to unsigned char is needed because toupper is undefined for a negative char
         // value. Digits and hyphens pass through unchanged.
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s["proposedTaskId"] = id;
       }},
      {"version 4 id", [](json& s) { s["proposedTaskId"] = "01890a5d-ac96-474b-bcce-b302099a8057"; }},
      {"scope hash with its prefix",
       [](json& s) { s["expectedScopeHash"] = "sha256:" + s["expectedScopeHash"].get<std::string>(); }},
      {"selection hash without it",
       [](json& s) { s["expectedSelectionHash"] = s["expectedSelectionHash"].get<std::string>().substr(7); }},
  };
  for (const auto& [name, edit] : malformed) {
    // A fresh copy for every row keeps one row's damage out of the next, and leaves start intact
    // for the check after the edit.
    json changed = start;
    edit(changed);
    EXPECT_EQ(error_code(call("start_document_agent_resource_task", changed)),
              "DOCUMENT_AGENT_PREFLIGHT_STALE")
        << name;
  }
  EXPECT_EQ(overview_requests(), overviews);  // refused before the gateway and the store
  // Outside the loop this name is the fixture's own helper again, not the row's function. The
  // start sent next is well formed, so only the changed document can make it stale, and the empty
  // gateway log shows that no model request was made for it.
  edit(document, 0, "Alpha, edited.");
  EXPECT_EQ(error_code(call("start_document_agent_resource_task", start)), "DOCUMENT_AGENT_PREFLIGHT_STALE");
  EXPECT_EQ(task_count(), 0);
  EXPECT_TRUE(gateway.log().empty());
}

TEST_F(DocumentAgentCommandsTest, StoppedRunsResumeWhereTheyStopped) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  // A quota refusal interrupts the run; the resume continues it after the pause.
  gateway.add(*orvo::testing::gateway_step_from_json({{"quota", true}}));
  const auto quota = start_proposal(document);
  EXPECT_EQ(error_code(quota), "DOCUMENT_AGENT_QUOTA_INSUFFICIENT") << quota.json;
  const std::string task_id = only_task_id();
  gateway.add_reply({kNoChanges});
  // The blanks around the id are deliberate: the command has to trim them before it looks for the
  // task.
  const auto resumed = call("resume_document_agent_task", {{"taskId", "  " + task_id + " "}});
  ASSERT_TRUE(resumed.ok) << resumed.json;
  EXPECT_EQ(json::parse(resumed.json)["outcome"], "completedNoChanges");

  // A closed connection leaves the call uncertain; the resume sends it again under its key.
  const Document other = seed({"One.", "Two."});
  gateway.add(*orvo::testing::gateway_step_from_json({{"close", true}}));
  EXPECT_EQ(error_code(start_proposal(other)), "DOCUMENT_AGENT_NETWORK_UNCERTAIN");
  // Two tasks exist from here on, so the second is found by excluding the first.
  const std::string other_task =
      trimmed_answer(cli("SELECT task_id FROM tasks WHERE task_id <> '" + task_id + "'"));
  gateway.add_reply({kNoChanges});
  const auto retried = call("resume_document_agent_task", {{"taskId", other_task}});
  ASSERT_TRUE(retried.ok) << retried.json;
  const auto log = gateway.log();
  // The size is unsigned, so with fewer than two entries log.size() - 2 would wrap around to a
  // huge index. The ASSERT stops the test before that.
  ASSERT_GE(log.size(), 2U);
  EXPECT_EQ(log[log.size() - 2].answer, "close");
  EXPECT_EQ(log.back().answer, "body");
  // An equal key lets the gateway recognise the second request as the same call, which matters
  // because the client cannot know whether the closed one was carried out.
  EXPECT_EQ(log.back().idempotency_key, log[log.size() - 2].idempotency_key);

  // A task that never had a run.
  const auto never = call("resume_document_agent_task", {{"taskId", "no-such-task"}});
  EXPECT_EQ(error_code(never), "DOCUMENT_AGENT_INTERNAL");
  EXPECT_TRUE(json::parse(never.json).contains("diagnosticId"));
}

// A question about an attached file: its answer cites the file, the
// citation is stored against the answer and shown with the task, and the
// answer goes into the document after the block the person chose.
TEST_F(DocumentAgentCommandsTest, AnAnswerCitesItsSourceAndCanBeInsertedAfterAChosenBlock) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma.", "Delta."});
  const auto notes = ready_source("notes.md", "Beta is short and fast.");
  const json request = preflight_of(document, json::array({notes.id}));
  // The run stops for quota first, so that the frozen fragment can be named exactly.
  gateway.add(*orvo::testing::gateway_step_from_json({{"quota", true}}));
  // The sources are frozen when the task starts, and the citation must give ids and a hash from
  // that frozen copy. Stopping the first model call leaves the task stored and resumable, so the
  // test can read those values before it scripts the answer that uses them.
  ASSERT_EQ(error_code(call("start_document_agent_resource_task", start_of(request, preflight_ok(request)))),
            "DOCUMENT_AGENT_QUOTA_INSUFFICIENT");
  const std::string task_id = only_task_id();
  json citation;
  {
    // The lock lives in this block alone, so it is released before the resume below, which needs
    // the store itself.
    auto store = MUST(state::lock(app->repository(), state::kDocumentRepositoryLockName));
    const auto selection = MUST(storage::AgentRunStore(**store).get_resource_selection(task_id));
    ASSERT_TRUE(selection);
    const auto workspace =
        MUST(document_agent_runtime::load_workspace(**store, task_id, *selection, nullptr));
    for (const auto& item : workspace.items) {
      for (const auto& unit : item.units) {
        // Units of the document are passed over, because the citation has to point into the
        // attached file. Were there several matching units, the last would win; this short file is
        // enough for one.
        if (!std::holds_alternative<core::resource_workspace::SourceChunkLocator>(unit.locator)) continue;
        const auto& fragment = unit.fragments.at(0);
        // The range is half-open and counted in bytes: 0 to 4 covers four bytes, the length of
        // "Beta", the file's first word. The hash ties the range to the exact fragment it was
        // measured in.
        citation = {{"resourceId", item.resource_id},
                    {"unitId", unit.unit_id},
                    {"fragmentId", fragment.fragment_id},
                    {"expectedFragmentHash", fragment.fragment_hash},
                    {"byteStart", 0},
                    {"byteEnd", 4}};
      }
    }
  }
  // A null here means that the loop met no unit of the file, and stopping now gives a clearer
  // failure than a refused citation later.
  ASSERT_FALSE(citation.is_null());
  gateway.add_reply({ScriptedToolCall{
      "a1", "submit_answer", {{"answer", "Beta is short."}, {"citations", json::array({citation})}}}});
  const auto answered = call("resume_document_agent_task", {{"taskId", task_id}});
  ASSERT_TRUE(answered.ok) << answered.json;
  const json result = json::parse(answered.json);
  EXPECT_EQ(result["outcome"], "answerReady");
  const json& detail = result["task"];
  const json& answer = detail["messages"].back();
  ASSERT_EQ(answer["role"], "assistant");
  const json citations = detail.value("citations", json::array());
  EXPECT_EQ(citations.size(), 1U) << detail.dump();
  for (const json& shown : citations) {
    EXPECT_EQ(shown["messageId"], answer["id"]);
    EXPECT_EQ(shown["fileName"], "notes.md");
  }
  // The row is checked in the database as well as in the answer: message id and chunk id joined by
  // a bar, so a citation stored against the wrong message or the wrong chunk fails.
  EXPECT_EQ(trimmed_answer(cli("SELECT message_id || '|' || chunk_id FROM task_citations WHERE task_id = '" +
                               task_id + "'")),
            answer["id"].get<std::string>() + "|" + chunk_of(notes));

  // The answer of this paused conversation goes in after the second block.
  const Document before = current(document.id);
  // The document is read again just before, because the insertion is held to its present revision
  // and to the anchor's present hash. The anchor is the second block and not the last, so the
  // place of the new block can be told from a plain append.
  const json insert = {{"conversationTaskId", task_id},
                       {"messageId", answer["id"]},
                       {"documentId", before.id},
                       {"expectedRevision", before.revision},
                       {"anchorBlockId", before.blocks[1].id},
                       {"expectedAnchorHash", before.blocks[1].content_hash}};
  const auto inserted = call("create_answer_insert_task", insert);
  ASSERT_TRUE(inserted.ok) << inserted.json;
  const json review = json::parse(inserted.json);
  EXPECT_EQ(review["task"]["status"], "awaitingReview");
  const auto accepted =
      call("accept_task_proposal",
           {{"taskId", review["task"]["id"]}, {"proposalId", review["proposals"][0]["proposal"]["id"]}});
  ASSERT_TRUE(accepted.ok) << accepted.json;
  const Document after = current(document.id);
  // Four blocks and the inserted one make five. The answer goes to index 2, directly after the
  // anchor at index 1, and the block that stood at index 2 moves to 3 and keeps its id.
  ASSERT_EQ(after.blocks.size(), 5U);
  EXPECT_EQ(after.blocks[2].content, "Beta is short.");
  EXPECT_EQ(after.blocks[3].id, before.blocks[2].id);
}

TEST_F(DocumentAgentCommandsTest, OnlyATaskStoppedByItsResourcesIsPreflightedAgain) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  const int overviews = overview_requests();
  // An id of nothing but blanks is refused as INVALID_TASK before the gateway is asked, as the
  // unchanged overview count shows.
  EXPECT_EQ(error_code(call("preflight_failed_document_agent_task", {{"taskId", " \t"}})), "INVALID_TASK");
  EXPECT_EQ(overview_requests(), overviews);

  gateway.add(*orvo::testing::gateway_step_from_json({{"quota", true}}));
  ASSERT_EQ(error_code(start_proposal(document)), "DOCUMENT_AGENT_QUOTA_INSUFFICIENT");
  const std::string task_id = only_task_id();
  // A quota stop can simply be resumed, so it gives no ground for a new preflight. Only the kind
  // of stop is wrong here, as the task itself exists.
  EXPECT_EQ(error_code(call("preflight_failed_document_agent_task", {{"taskId", task_id}})),
            "INVALID_DOCUMENT_TASK");
  // The stop is written straight into the row, status and reason together, to reach this state
  // without having to make a resource go stale during a run.
  cli("UPDATE tasks SET status = 'paused', last_error = 'DOCUMENT_AGENT_RESOURCE_STALE' WHERE task_id = '" +
      task_id + "'");
  const auto again = call("preflight_failed_document_agent_task", {{"taskId", task_id}});
  ASSERT_TRUE(again.ok) << again.json;
  const json report = json::parse(again.json);
  // The report carries a new id, since the old one is taken, but keeps the delivery mode of the
  // stopped task. The task count stays at 1 because this preflight, like the ordinary one, stores
  // nothing.
  EXPECT_NE(report["proposedTaskId"], task_id);
  EXPECT_EQ(report["deliveryMode"], "proposal");
  EXPECT_EQ(report["strategy"], "search_first");
  EXPECT_EQ(report["anchor"]["blockId"], document.blocks[2].id);
  EXPECT_EQ(task_count(), 1);
}

// A run that failed for a reason it kept answers that reason, as its task tells it, with a
// diagnostic of that failure rather than an internal one; the failed task starts over from a
// fresh preflight of its document and instruction, and the new task runs to its end.
TEST_F(DocumentAgentCommandsTest, AFailedRunAnswersItsReasonAndStartsOverFromAFreshPreflight) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  const auto refused = [](const char* id) {
    return ScriptedToolCall{id, "inspect_resources", {{"limit", 4}, {"cursor", "x"}}};
  };
  // All three refused calls arrive in a single reply, with ids of their own so that each can be
  // answered separately. No further reply is queued, so the run has to fail on this one.
  gateway.add_reply({refused("r1"), refused("r2"), refused("r3")});
  // The recorder is made before the start so that the failure falls within its life. Exactly one
  // record is expected below, so a second report of the same failure would be noticed.
  testing::RecordingDiagnostics diagnostics;
  const auto failed = start_proposal(document);
  ASSERT_EQ(error_code(failed), "AGENT_GENERATION_FAILED") << failed.json;
  const json error = json::parse(failed.json);
  // The answer adds the diagnostic number in brackets to the reason, while the task row checked
  // further down keeps the reason alone. The number is read back from the answer because it
  // differs from run to run.
  EXPECT_EQ(error["message"],
            "Agent 返回的内容无效，请重新生成（诊断编号：" + error.value("diagnosticId", "") + "）");
  const auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].category, "agent");
  EXPECT_EQ(records[0].event_code, "invalid_generation");
  const std::string task_id = only_task_id();
  EXPECT_EQ(trimmed_answer(cli("SELECT status || '|' || last_error FROM tasks")),
            "failed|Agent 返回的内容无效，请重新生成");

  const auto again = call("preflight_failed_document_agent_task", {{"taskId", task_id}});
  ASSERT_TRUE(again.ok) << again.json;
  const json report = json::parse(again.json);
  EXPECT_NE(report["proposedTaskId"], task_id);
  gateway.add_reply({kNoChanges});
  // The request is built anew from the document and the report supplies the new id and hashes.
  // This works because the second preflight covers the same scope as the failed task: same
  // document, no sources, delivery as a proposal.
  const auto started = call("start_document_agent_resource_task",
                            start_of(preflight_of(document, json::array(), "proposal"), report));
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(json::parse(started.json)["outcome"], "completedNoChanges");
  EXPECT_EQ(task_count(), 2);
  // Starting over does not revive or replace the failed task; it stays as a record beside the new
  // one, which makes two.
  EXPECT_EQ(trimmed_answer(cli("SELECT status FROM tasks WHERE task_id = '" + task_id + "'")), "failed");
}

TEST_F(DocumentAgentCommandsTest, AFourthStepWaitsForAPermitWhileAPreflightAnswers) {
  std::vector<Document> documents;
  // Five documents, one for each part: the first three have steps held at the gateway, the fourth
  // waits for a permit, and the fifth is preflighted and edited meanwhile.
  for (int i = 0; i < 5; ++i) documents.push_back(seed({"Alpha " + std::to_string(i) + ".", "Beta."}));
  // The fourth task stops for quota first, so that it has a run to resume.
  gateway.add(*orvo::testing::gateway_step_from_json({{"quota", true}}));
  ASSERT_EQ(error_code(start_proposal(documents[3])), "DOCUMENT_AGENT_QUOTA_INSUFFICIENT");
  const std::string fourth = only_task_id();

  // The second argument holds back the first three replies until release. The fourth is free, so
  // once the waiting resume gets its permit nothing else delays it.
  for (int i = 0; i < 4; ++i) gateway.add_reply({kNoChanges}, i < 3);
  std::vector<std::future<platform::shell::IpcAnswer>> held;
  for (int i = 0; i < 3; ++i) held.push_back(start_proposal_async(documents[static_cast<std::size_t>(i)]));
  // Waiting until all three requests have reached the gateway makes the next checks independent of
  // thread timing: at that point three steps hold their permits and stay in their model calls.
  gateway.wait_held(3);
  EXPECT_EQ(app->agent_task_run_limiter().active(), 3U);
  auto waiting = call_async("resume_document_agent_task", {{"taskId", fourth}});
  // A preflight takes no permit, and the shared store stays free for edits.
  EXPECT_TRUE(call("preflight_document_agent_task", preflight_of(documents[4])).ok);
  edit(documents[4], 0, "Edited while the model is waited for.");
  // A wait of zero seconds only asks for the state. On its own it could also mean that the resume
  // has not got far yet; the log below adds that no fifth request has gone out.
  EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(gateway.log().size(), 4U);  // the quota call and the three held ones

  EXPECT_EQ(gateway.release(), 3);
  for (auto& step : held) {
    const auto answer = step.get();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json)["outcome"], "completedNoChanges");
  }
  // The fourth step can go on only after one of the held steps has given its permit back, so this
  // get would block for good if a permit were lost.
  const auto resumed = waiting.get();
  ASSERT_TRUE(resumed.ok) << resumed.json;
  EXPECT_EQ(json::parse(resumed.json)["outcome"], "completedNoChanges");
  EXPECT_EQ(app->agent_task_run_limiter().active(), 0U);
}

TEST_F(DocumentAgentCommandsTest, ACoverageTaskAnnouncesItsCoverageBeforeTheLoop) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  const json request = preflight_of(document, json::array(), nullptr, "coverageFirst",
                                    {{"id", "document-qa-v1"}, {"version", 1}});
  // The quota refusal ends the run at its first model call. The coverage event is expected all the
  // same, which shows that it is sent before the loop gets anywhere with the model.
  gateway.add(*orvo::testing::gateway_step_from_json({{"quota", true}}));
  EXPECT_EQ(error_code(call("start_document_agent_resource_task", start_of(request, preflight_ok(request)))),
            "DOCUMENT_AGENT_QUOTA_INSUFFICIENT");
  std::vector<json> analyzing;
  for (const auto& event : command_shell().shell.events_of("main")) {
    if (event.name != "agent-task-progress") continue;
    const json payload = json::parse(event.payload_json);
    if (payload["stage"] == "analyzing") analyzing.push_back(payload);
  }
  // Exactly one such event may appear. It gives zero units done out of a positive total, so
  // progress can be drawn before the first unit is read.
  ASSERT_EQ(analyzing.size(), 1U);
  EXPECT_EQ(analyzing[0]["completedUnits"], 0);
  EXPECT_GT(analyzing[0]["totalUnits"].get<int>(), 0);
}

TEST_F(DocumentAgentCommandsTest, ACoverageRunReadsEveryUnitItsPreflightCounts) {
  const Document document = seed({"Alpha.", "Beta."});
  const auto notes = ready_source("notes.md", "Gamma is long.");
  const json request = preflight_of(document, json::array({notes.id}), nullptr, "coverageFirst",
                                    {{"id", "document-qa-v1"}, {"version", 1}});
  const json report = preflight_ok(request);
  // Units are not blocks: the two short blocks of the document form one unit and the attached file
  // the other.
  ASSERT_EQ(report["totalUnitCount"], 2) << report.dump();  // the document and the attached file
  // The first model call is refused, yet the ledger is expected to be complete, so its rows must
  // be written before that call and not as the units are read.
  gateway.add(*orvo::testing::gateway_step_from_json({{"quota", true}}));
  ASSERT_EQ(error_code(call("start_document_agent_resource_task", start_of(request, report))),
            "DOCUMENT_AGENT_QUOTA_INSUFFICIENT");
  // The run's ledger holds a row for every unit and fragment it was promised to read.
  EXPECT_EQ(trimmed_answer(cli("SELECT count(*) FROM task_coverage_units")), "2");
  EXPECT_EQ(trimmed_answer(cli("SELECT count(*) FROM task_coverage_fragments")),
            std::to_string(report["totalFragmentCount"].get<int>()));
}

// The messages of a logged model request, wherever the envelope holds them.
const json* request_messages(const json& value) {
  // Searches depth first and prefers an object's own messages to those nested deeper. It goes down
  // through objects only, not arrays. The pointer leads into the value passed in, so the caller
  // must keep that value alive; null means that no messages array was found.
  if (!value.is_object()) return nullptr;
  if (const auto found = value.find("messages"); found != value.end() && found->is_array()) return &*found;
  for (const auto& [key, member] : value.items()) {
    if (const json* inner = request_messages(member)) return inner;
  }
  return nullptr;
}

// The coverage oracle's answer to a logged request (the phase its last message names).
std::vector<ScriptedToolCall> oracle_reply(const std::string& request_body, const std::string& call_id) {
  // The parsed body is kept in a local because the messages pointer refers into it until the
  // function ends.
  const json body = json::parse(request_body);
  const json* messages = request_messages(body);
  if (messages == nullptr || messages->empty()) return {};
  core::agent_protocol::DocumentAgentModelRequest request;
  // Only the last message is passed on, as a single user message, since that is the one that names
  // the phase. When the oracle has no answer the result is an empty list, which the caller's check
  // for exactly one call turns into a test failure.
  request.messages.push_back(
      core::agent_protocol::DocumentAgentModelMessage::user(messages->back().value("content", "")));
  return orvo::testing::coverage_oracle_calls(request, orvo::testing::CoverageOracleFault::None, call_id)
      .value_or(std::vector<ScriptedToolCall>{});
}

// A full-coverage run whose every call is left uncertain once: each resume
// sends that call again under its key and the run goes on to its answer.
TEST_F(DocumentAgentCommandsTest, AnUncertainCoverageCallIsSentAgainOnResumeInEveryPhase) {
  const Document document = seed({"名字为张三的人住在北京。", "李四在上海。"});
  json request = preflight_of(document, json::array(), nullptr, "coverageFirst",
                              {{"id", "document-qa-v1"}, {"version", 1}});
  request["instruction"] = "名字为张三，在哪？";
  const auto close = *orvo::testing::gateway_step_from_json({{"close", true}});
  gateway.add(close);
  auto answer = call("start_document_agent_resource_task", start_of(request, preflight_ok(request)));
  const std::string task_id = only_task_id();
  std::vector<std::string> phases;
  // Three phases are expected, so three resumes should be enough. The bound of 6 only keeps a run
  // that never finishes from looping forever; the ASSERT after the loop then reports it.
  for (int call_number = 1; call_number <= 6 && !answer.ok; ++call_number) {
    ASSERT_EQ(error_code(answer), "DOCUMENT_AGENT_NETWORK_UNCERTAIN") << answer.json;
    const auto log = gateway.log();
    ASSERT_FALSE(log.empty());
    const auto uncertain = log.back();
    ASSERT_EQ(uncertain.answer, "close");
    const auto reply = oracle_reply(uncertain.body, "c" + std::to_string(call_number));
    ASSERT_EQ(reply.size(), 1U) << uncertain.body.substr(0, 2000);
    phases.push_back(reply[0].name);
    gateway.add_reply(reply);
    // The order of the queue matters: the reply serves the call that is sent again, and the close
    // then cuts off the first call of the next phase within the same resume. After submit_answer
    // no call follows, so no close is queued.
    if (reply[0].name != "submit_answer") gateway.add(close);  // the next phase's call
    answer = call("resume_document_agent_task", {{"taskId", task_id}});
    const auto after = gateway.log();
    ASSERT_GT(after.size(), log.size()) << "the resume sent nothing: " << answer.json;
    // The log only grows, so its old size is the index of the first new request. With one entry
    // before the resume, after[1] is the repeated call and after[2] the next phase's call. Key and
    // body must both match, as a key reused for different content would not be the same call.
    EXPECT_EQ(after[log.size()].idempotency_key, uncertain.idempotency_key);
    EXPECT_EQ(after[log.size()].body, uncertain.body);
  }
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json)["outcome"], "answerReady");
  EXPECT_EQ(phases,
            (std::vector<std::string>{"submit_fragment_maps", "finalize_coverage_units", "submit_answer"}));
}

TEST_F(DocumentAgentCommandsTest, ABudgetExhaustedCoverageRunResumesIntoANewRun) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  const json request = preflight_of(document, json::array(), nullptr, "coverageFirst",
                                    {{"id", "document-qa-v1"}, {"version", 1}});
  const int worst = preflight_ok(request)["worstCaseModelCalls"];
  // The grant is set to exactly the worst case before the start, so that one call fewer later on
  // lies below what the run was started with.
  set_overview({{"maxModelCalls", worst}});
  const auto quota = *orvo::testing::gateway_step_from_json({{"quota", true}});
  // Every call is refused for quota and resumed, until no model turn is left.
  gateway.add(quota);
  EXPECT_EQ(error_code(call("start_document_agent_resource_task", start_of(request, preflight_ok(request)))),
            "DOCUMENT_AGENT_QUOTA_INSUFFICIENT");
  const std::string run_id = trimmed_answer(cli("SELECT run_id FROM task_runs"));
  const json resume = {{"action", {{"action", "resume"}, {"runId", run_id}}}};
  std::string code;
  // Refused calls use up the budget too. The start has already spent one turn, and the loop allows
  // worst + 1 resumes, enough to spend the rest and to meet the refusal that follows. The bound
  // ends the test if the budget never runs out.
  for (int turn = 0; turn <= worst && code != "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED"; ++turn) {
    gateway.add(quota);
    const auto answer = call("drive_document_agent_loop_v1", resume);
    code = error_code(answer);
  }
  ASSERT_EQ(code, "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED");
  EXPECT_EQ(trimmed_answer(cli("SELECT state FROM task_runs")), "budget_exhausted");

  // Resumed, the run is checked against what the gateway grants now: less than its contract is refused.
  set_overview({{"maxModelCalls", worst - 1}});
  EXPECT_EQ(error_code(call("drive_document_agent_loop_v1", resume)),
            "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE");

  // Under at least its contract it continues as the task's next attempt, in a new run.
  set_overview({{"maxModelCalls", worst}});
  gateway.add(quota);
  EXPECT_EQ(error_code(call("drive_document_agent_loop_v1", resume)), "DOCUMENT_AGENT_QUOTA_INSUFFICIENT");
  // The old run keeps its final state, and the continued work shows up as a second row with
  // attempt 2, interrupted by the quota refusal queued just above. A resume that reopened the old
  // run would fail both queries.
  EXPECT_EQ(trimmed_answer(cli("SELECT state FROM task_runs WHERE run_id = '" + run_id + "'")),
            "budget_exhausted");
  EXPECT_EQ(
      trimmed_answer(cli("SELECT attempt || ' ' || state FROM task_runs WHERE run_id <> '" + run_id + "'")),
      "2 interrupted");
}

TEST_F(DocumentAgentCommandsTest, AJobThatThrowsAnswersTheRuntimeErrorAndReturnsItsPermit) {
  const Document document = seed({"Alpha.", "Beta.", "Gamma."});
  // The factory throws when the step asks for its model, after the task has been accepted, so the
  // exception comes from inside the job and not from the reading of arguments.
  tasks->set_model_factory(
      [](task_runtime::AttemptModelSetup) -> std::unique_ptr<agent_model::AgentModelContext> {
        throw std::runtime_error("no model");
      });
  const auto answer = start_proposal(document);
  ASSERT_FALSE(answer.ok);
  const json error = json::parse(answer.json);
  EXPECT_EQ(error["code"], "AGENT_RUNTIME_ERROR");
  EXPECT_FALSE(error.contains("diagnosticId"));
  // The permit has to come back on the exception path as well; each one lost would leave fewer
  // steps able to run at the same time.
  EXPECT_EQ(app->agent_task_run_limiter().active(), 0U);
}

}  // namespace
}  // namespace orvo::desktop
