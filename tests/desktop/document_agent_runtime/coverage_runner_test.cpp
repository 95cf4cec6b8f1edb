// Full-coverage runs driven by the scripted model's oracle: every reply
// answers the phase the run scheduled, or makes one mistake on purpose.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/agent_protocol/opening_messages.h"
#include "desktop/document_agent_runtime/coverage_phases.h"
#include "desktop/document_agent_runtime/runtime_inputs.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "tests/desktop/document_agent_runtime/coverage_runner_fixture.h"

namespace orvo::desktop::document_agent_runtime::testing {
namespace {

namespace rws = core::resource_workspace;

// Follows one run from begin to the stored answer. Beginning already schedules the first phase,
// the oracle then answers phase after phase, and finalize_answer turns the finished run into the
// task's answer. The later tests vary single steps of this path.
TEST_F(CoverageRunnerTest, TheOracleReadsEveryFragmentPhaseByPhaseAndAnswers) {
  paragraphs = {"名字为张三的人住在北京。", "李四在上海。", "没有别人。"};
  fresh_store();
  add_question("名字为张三，在哪？");
  begin_question();
  // The first phase is scheduled at begin, on top of the two opening messages.
  const auto begun = stored_checkpoint();
  ASSERT_TRUE(begun.coverage_runtime && begun.coverage_runtime->scheduled);
  ASSERT_EQ(begun.messages.size(), 3U);
  const std::string phase_text = *begun.messages.back().content;
  EXPECT_TRUE(phase_text.starts_with(std::string(kCoveragePhasePrefix) + "\n"));
  EXPECT_NE(phase_text.find(R"({"fragments":[)"), std::string::npos);

  auto model = oracle();
  const auto outcome = drive_ok(model);
  EXPECT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(outcome)) << journal().back();
  // Each request holds the two opening messages and the current phase. An answered phase is thus
  // replaced by the next one and not kept as history, so the conversation does not grow with the
  // number of phases.
  for (const auto& request : model.requests) EXPECT_EQ(request.messages.size(), 3U);
  // Map, finalize, answer: each answered by one call that succeeded.
  EXPECT_EQ(result_codes(), (std::vector<std::string>{"ok", "ok", "ok"}));
  const std::string rows = coverage_rows();
  // A row reads id, state and digest id, joined by colons. "covered:fd_" therefore shows a
  // fragment that was read and "covered:ud_" a unit that was finalized, each with its digest
  // stored.
  EXPECT_EQ(rows.find("unvisited"), std::string::npos) << rows;
  EXPECT_NE(rows.find("covered:fd_"), std::string::npos) << rows;
  EXPECT_NE(rows.find("covered:ud_"), std::string::npos) << rows;
  const auto checkpoint = stored_checkpoint();
  // Checkpoint and ledger are kept in separate tables, and this hash ties them together. If one
  // were saved without the other, the two values would differ.
  EXPECT_EQ(checkpoint.coverage_ledger_hash,
            sqlite("SELECT ledger_hash FROM task_coverage_ledgers WHERE run_id = '" + run_id + "'"));

  const auto finalized = runner().finalize_answer(*store, run_id);
  ASSERT_TRUE(finalized) << runner_error_name(finalized.error());
  ASSERT_TRUE(finalized->task.document_answer);
  const auto& answer = *finalized->task.document_answer;
  ASSERT_TRUE(answer.coverage);
  EXPECT_EQ(answer.coverage->covered_units, answer.coverage->total_units);
  EXPECT_EQ(answer.coverage->covered_fragments, answer.coverage->total_fragments);
  EXPECT_FALSE(answer.citations.empty());
  EXPECT_EQ(answer.actual_model_calls, 3U);
  EXPECT_EQ(run_state(), "completed_no_change");
  // Finalizing again repeats the checks and hands the same answer to the store.
  EXPECT_TRUE(runner().finalize_answer(*store, run_id));
}

// The task data of a run's opening message, read back from its text.
nlohmann::json opening_task_data(const DocumentAgentRuntimeCheckpoint& checkpoint) {
  // The task data is the second message: a fixed prefix followed by JSON. The EXPECT does not end
  // the function, so a text without the prefix is still cut at the same length, and the parser
  // then throws if the rest is not valid JSON.
  const std::string prefix(core::agent_protocol::context::resource_user_prefix());
  const std::string& text = *checkpoint.messages.at(1).content;
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  return nlohmann::json::parse(text.substr(prefix.size()));
}

// A full-coverage run tells the model from its opening message how much it has to read: the
// counts of the ledger's rows as the store holds them, none read yet, and the ledger's hash. A
// run that keeps no ledger says so.
TEST_F(CoverageRunnerTest, TheOpeningMessageCarriesTheCoverageSummary) {
  paragraphs = {"名字为张三的人住在北京。", "李四在上海。"};
  fresh_store();
  const auto required = ready_source("required.txt", {"名字为张三的人来过。", "没有人。"});
  const auto optional = ready_source("optional.txt", {"张三也在这里。"});
  // The optional file is there to be left out. Its single chunk would raise the unit total from
  // three to four if it were counted.
  add_question(
      "名字为张三，在哪？", "q",
      {{required, rws::ResourceRequirement::Required}, {optional, rws::ResourceRequirement::Optional}});
  begin_question();
  const auto checkpoint = stored_checkpoint();
  const nlohmann::json coverage = opening_task_data(checkpoint)["coverage"];
  ASSERT_TRUE(coverage.is_object()) << coverage;
  // The expected totals are counted from the ledger's rows of the current run, so the summary is
  // compared with what the store holds and not with numbers worked out from the paragraphs.
  const auto rows = [&](const std::string& table) {
    return std::stoull(sqlite("SELECT count(*) FROM " + table + " WHERE run_id = '" + run_id + "'"));
  };
  EXPECT_EQ(coverage["totalUnits"], rows("task_coverage_units"));
  EXPECT_EQ(coverage["totalFragments"], rows("task_coverage_fragments"));
  EXPECT_EQ(coverage["totalUnits"], 3U) << "the target's unit and the required file's two";
  EXPECT_EQ(coverage["coveredUnits"], 0U);
  EXPECT_EQ(coverage["coveredFragments"], 0U);
  EXPECT_EQ(coverage["failedResources"], 0U);
  EXPECT_EQ(coverage["schema"], (nlohmann::json{{"id", "document-qa-v1"}, {"version", 1}}));
  EXPECT_EQ(coverage["ledgerHash"], *checkpoint.coverage_ledger_hash);
  EXPECT_EQ(coverage["ledgerHash"],
            sqlite("SELECT ledger_hash FROM task_coverage_ledgers WHERE run_id = '" + run_id + "'"));

  // A second task in the same store, this time with a policy that gets no coverage schema.
  // begin_question moves run_id to the new run, so the opening message read next is that of "s".
  add_question("张三在哪？", "s", {}, rws::ResourceRetrievalPolicy::SearchFirst);
  begin_question(core::agent_run::DocumentAgentBudget::hard_limits(), "s");
  EXPECT_TRUE(opening_task_data(stored_checkpoint())["coverage"].is_null());
}

// Recomputes the run's derived values with other tools, so that an error shared by the code that
// writes and the code that checks cannot hide. Python rebuilds the digest ids, jq the canonical
// form of each phase text, and Python's strict decoder tests the citation ranges.
TEST_F(CoverageRunnerTest, DigestIdsPhaseTextsAndCitationsAgreeWithIndependentReferences) {
  paragraphs = {"名字为张三的人住在北京。", "李四在上海，张三去过。", "没有别人。"};
  fresh_store();
  add_question("名字为张三，在哪？");
  begin_question();
  auto model = oracle();
  ASSERT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(drive_ok(model)));
  const auto checkpoint = stored_checkpoint();
  ASSERT_TRUE(checkpoint.coverage_runtime);

  // Python's hashlib and json over every accepted record.
  const auto records = dir.path() / "records.jsonl";
  std::string lines;
  std::string expected;
  for (const auto& digest : checkpoint.coverage_runtime->fragment_digests) {
    // Each line holds what an id is made from: its prefix, the domain tag and the record. The
    // expected ids are gathered in the same order, fragments first and then units, because the
    // script prints one id per line and the outputs are compared as whole texts.
    lines += nlohmann::json::array(
                 {"fd_", "document-qa-fragment-digest-v1", core::agent_tools::fragment_map_value(digest.map)})
                 .dump() +
             "\n";
    expected += digest.digest_id + "\n";
  }
  for (const auto& digest : checkpoint.coverage_runtime->unit_digests) {
    lines += nlohmann::json::array({"ud_", "document-qa-unit-digest-v1",
                                    core::agent_tools::unit_finalize_value(digest.finalize)})
                 .dump() +
             "\n";
    expected += digest.digest_id + "\n";
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command below opens it.
  std::ofstream(records, std::ios::binary | std::ios::trunc) << lines;
  const auto python = ::orvo::testing::run_command(
      "python3 -c " +
      ::orvo::testing::shell_quote(
          "import sys, json, hashlib\n"
          "for line in open(sys.argv[1], encoding='utf-8'):\n"
          "    prefix, tag, record = json.loads(line)\n"
          "    text = json.dumps({'domain': tag, 'payload': record}, sort_keys=True, separators=(',', ':'), "
          "ensure_ascii=False)\n"
          "    print(prefix + hashlib.sha256(text.encode()).hexdigest())\n") +
      " " + ::orvo::testing::shell_quote(records.string()));
  EXPECT_EQ(python.exit_code, 0);
  EXPECT_EQ(python.out, expected);

  // jq's sorted compact form of every phase the model was sent.
  for (const auto& request : model.requests) {
    const std::string& text = *request.messages.back().content;
    // The first line of a phase text is its prefix and the rest is the JSON. jq -S sorts the keys
    // and -c drops the spaces, so an equal output shows that the model was sent the canonical
    // form.
    const std::string json = text.substr(text.find('\n') + 1);
    const auto phase_file = dir.path() / "phase.json";
    std::ofstream(phase_file, std::ios::binary | std::ios::trunc) << json;
    const auto jq =
        ::orvo::testing::run_command("jq -cS . " + ::orvo::testing::shell_quote(phase_file.string()));
    EXPECT_EQ(jq.out, json + "\n");
  }

  // Every resolved citation cuts its fragment's UTF-8 text on character boundaries.
  const auto finalized = runner().finalize_answer(*store, run_id);
  ASSERT_TRUE(finalized) << runner_error_name(finalized.error());
  // A citation holds only ids and a byte range. The workspace is rebuilt from the stored
  // checkpoint to get back the fragment texts that the ranges point into.
  const auto workspace =
      MUST(resource_provider_for_checkpoint(*store, stored(), checkpoint, runner_environment()));
  ASSERT_TRUE(workspace);
  std::string cuts;
  for (const auto& citation : finalized->task.document_answer->citations) {
    for (const auto& item : workspace->workspace().items) {
      for (const auto& unit : item.units) {
        for (const auto& fragment : unit.fragments) {
          if (item.resource_id == citation.resource_id && unit.unit_id == citation.unit_id &&
              fragment.fragment_id == citation.fragment_id) {
            cuts +=
                nlohmann::json::array({fragment.text, citation.byte_start, citation.byte_end}).dump() + "\n";
          }
        }
      }
    }
  }
  // Without this check the test could pass on nothing: if no citation matched a fragment, the
  // script would read an empty file and still print "ok".
  ASSERT_FALSE(cuts.empty());
  std::ofstream(records, std::ios::binary | std::ios::trunc) << cuts;
  // Python slices the encoded bytes and decodes the slice strictly. A range that starts or ends
  // inside a three-byte character raises an error, and the script ends before it prints "ok".
  const auto decoded = ::orvo::testing::run_command(
      "python3 -c " +
      ::orvo::testing::shell_quote("import sys, json\n"
                                   "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                   "    text, start, end = json.loads(line)\n"
                                   "    text.encode()[start:end].decode('utf-8')\n"
                                   "print('ok')\n") +
      " " + ::orvo::testing::shell_quote(records.string()));
  EXPECT_EQ(decoded.out, "ok\n");
}

// Neither paragraph holds the asked name, so the oracle has nothing relevant to cite. The run must
// still reach an answer, unlike AnswerWithoutCitations below, where relevant text exists and the
// missing citations are refused.
TEST_F(CoverageRunnerTest, AnAnswerWithoutRelevantFragmentsNeedsNoCitation) {
  paragraphs = {"李四在上海。", "没有别人。"};
  fresh_store();
  add_question("名字为张三，在哪？");
  begin_question();
  auto model = oracle();
  ASSERT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(drive_ok(model)));
  const auto finalized = runner().finalize_answer(*store, run_id);
  ASSERT_TRUE(finalized) << runner_error_name(finalized.error());
  EXPECT_TRUE(finalized->task.document_answer->citations.empty());
}

// One unit cut into two fragments, the asked name in the first only.
std::string two_fragment_paragraph() {
  // The first sentence takes 36 bytes and each of the 300 repeats 18, which makes 5436 bytes in
  // one paragraph. Mistakes of order need this text: with a single fragment there is only one map
  // and one digest id, and nothing to put in the wrong order.
  std::string text = "名字为张三的人住在北京。";
  for (int i = 0; i < 300; ++i) text += "这里没有人。";
  return text;
}

struct OracleMistake {
  CoverageOracleFault fault;
  std::vector<std::string> paragraphs;
  std::string question = "名字为张三，在哪？";
};

// These replies do not fit the phase at all, so one of them ends the run. The mistakes in the next
// test reach the tool, are refused there and can be corrected.
TEST_F(CoverageRunnerTest, AReplyThatDoesNotAnswerItsPhaseFailsTheRun) {
  const std::vector<std::string> short_text = {"名字为张三的人住在北京。", "李四在上海。"};
  const std::vector<OracleMistake> mistakes = {
      {CoverageOracleFault::TwoCalls, short_text},
      {CoverageOracleFault::OtherTool, short_text},
      {CoverageOracleFault::BrokenArgumentRule, short_text},
      {CoverageOracleFault::MapsOutOfOrder, {two_fragment_paragraph()}},
  };
  for (const OracleMistake& mistake : mistakes) {
    SCOPED_TRACE(static_cast<int>(mistake.fault));
    paragraphs = mistake.paragraphs;
    fresh_store();
    add_question(mistake.question);
    begin_question();
    const std::string rows = coverage_rows();
    faults = {mistake.fault};
    auto model = oracle();
    const auto outcome = drive_ok(model);
    // The oracle drops a fault only once it has shown it. An empty queue therefore proves that the
    // mistake was really made and that the run did not fail for some other reason.
    EXPECT_TRUE(faults.empty());
    EXPECT_TRUE(std::holds_alternative<run_outcome::Failed>(outcome));
    EXPECT_EQ(run_state(), "failed");
    // The run keeps why it failed: a reply it could not use, as the task tells the person.
    EXPECT_NE(journal().back().find("invalid_generation"), std::string::npos) << journal().back();
    EXPECT_EQ(sqlite("SELECT last_error FROM tasks WHERE task_id = 'q'"), "Agent 返回的内容无效，请重新生成");
    // No tool result is journaled, so the reply was turned down before any submission was carried
    // out. The ledger's rows are accordingly the same as right after begin.
    EXPECT_TRUE(result_codes().empty());
    EXPECT_EQ(coverage_rows(), rows);
  }
}

TEST_F(CoverageRunnerTest, ARefusedSubmissionIsAJournaledFailureAndLeavesTheLedgerAsItWas) {
  const std::vector<std::string> short_text = {"名字为张三的人住在北京。", "李四在上海。"};
  // Most mistakes can be shown with the short Chinese text. The one about letter case needs a name
  // in Latin letters, since Chinese characters have no case, and the one about digest order needs
  // a unit with two fragments.
  const std::vector<OracleMistake> mistakes = {
      {CoverageOracleFault::RangePastText, short_text},
      {CoverageOracleFault::RangeInsideCharacter, short_text},
      {CoverageOracleFault::MatchOnlyOverlapped, short_text},
      {CoverageOracleFault::ExclusionOtherCase, {"Alice lives in Paris."}, "名字为Alice，在哪？"},
      {CoverageOracleFault::DigestIdsOutOfOrder, {two_fragment_paragraph()}},
      {CoverageOracleFault::StatusAgainstRelevance, short_text},
      {CoverageOracleFault::AnswerWithoutCitations, short_text},
  };
  for (const OracleMistake& mistake : mistakes) {
    SCOPED_TRACE(static_cast<int>(mistake.fault));
    paragraphs = mistake.paragraphs;
    fresh_store();
    add_question(mistake.question);
    begin_question();
    faults = {mistake.fault};
    // These lists belong to the fixture and would carry over from the previous mistake. Both are
    // cleared together, because spent_at holds indexes into rows_at_call.
    spent_at.clear();
    rows_at_call.clear();
    keep_rows = true;
    auto model = oracle();
    const auto outcome = drive_ok(model);
    EXPECT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(outcome)) << journal().back();
    ASSERT_TRUE(faults.empty());
    ASSERT_EQ(spent_at.size(), 1U);
    // The refused call's result is journaled as a failure, the others succeeded.
    const auto codes = result_codes();
    // One result per call is what lets the same index stand for a call in both lists. A map
    // refused at the first call, for example, gives one TOOL_ARGUMENTS_INVALID followed by "ok"
    // for the repeated map, the finalize and the answer.
    ASSERT_EQ(codes.size(), rows_at_call.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      EXPECT_EQ(codes[i], i == spent_at[0] ? "TOOL_ARGUMENTS_INVALID" : "ok") << i;
    }
    // The ledger's rows before the next call are those before the refused one.
    ASSERT_LT(spent_at[0] + 1, rows_at_call.size());
    // Rows are recorded before each reply is given, so the entry after the refused call is the
    // first view of the ledger after the refusal. It has to equal the view from just before it.
    EXPECT_EQ(rows_at_call[spent_at[0] + 1], rows_at_call[spent_at[0]]);
  }
}

// A call whose answer is unknown, at any phase, is sent again under its own
// identity when the person resumes.
TEST_F(CoverageRunnerTest, AnUncertainCallOfAnyPhaseIsSentAgainOnResume) {
  struct Case {
    std::string name;
    int uncertain_call;  // 1-based index of the oracle call left uncertain
    CoverageOracleFault refused = CoverageOracleFault::None;  // a submission refused before it
  };
  // Without a refusal the calls are map 1, finalize 2 and answer 3. A refused submission takes a
  // call of its own and moves the later ones by one: the repeated map is call 2, and after a
  // refused finalize at call 2 the repeated one is call 3.
  const std::vector<Case> cases = {
      {"map", 1},
      {"finalize", 2},
      {"answer", 3},
      {"map again after a refused map", 2, CoverageOracleFault::RangePastText},
      {"finalize again after a refused finalize", 3, CoverageOracleFault::StatusAgainstRelevance},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paragraphs = {"名字为张三的人住在北京。", "李四在上海。"};
    fresh_store();
    add_question("名字为张三，在哪？");
    begin_question();
    faults.clear();
    if (c.refused != CoverageOracleFault::None) faults.push_back(c.refused);
    auto model = oracle();
    int answered = 0;
    // The oracle's own responder is kept so that the wrapper can pass calls on to it. The withheld
    // call does not reach the oracle, so it uses up no fault.
    const auto plain = model.responder;
    model.responder =
        [&](const core::agent_protocol::DocumentAgentModelRequest& request) -> std::optional<std::string> {
      // The counter keeps rising after the lost call, so the condition holds once. When the run is
      // resumed, the repeated call has the next number and goes through to the oracle.
      if (++answered == c.uncertain_call) return std::nullopt;  // unscripted: uncertain
      return plain(request);
    };
    const auto stopped = drive_ok(model);
    ASSERT_EQ(stopped, DocumentAgentRunOutcome(run_outcome::Interrupted{
                           run_id, core::agent_run::AgentRunInterruptionReason::ModelCallUncertain}))
        << journal().back();
    // Taken while the uncertain call is still the last one dispatched, and kept as a copy for the
    // comparison after further calls have been added.
    const auto uncertain = model.dispatches().back();
    const auto resumed = runner().resume_uncertain_response(*store, run_id);
    ASSERT_TRUE(resumed) << runner_error_name(resumed.error());
    const auto outcome = drive_ok(model);
    EXPECT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(outcome)) << journal().back();
    ASSERT_GT(model.dispatches().size(), static_cast<std::size_t>(c.uncertain_call));
    // uncertain_call counts from one and the list from zero, so this index is the dispatch right
    // after the uncertain one. For the map case, entry 0 was lost and entry 1 is its repeat.
    const auto& again = model.dispatches()[static_cast<std::size_t>(c.uncertain_call)];
    // The same call id and request hash show that the request was repeated as it was, not built as
    // a new call.
    EXPECT_EQ(again.model_call_id, uncertain.model_call_id);
    EXPECT_EQ(again.request_hash, uncertain.request_hash);
    EXPECT_TRUE(runner().finalize_answer(*store, run_id));
  }
}

TEST_F(CoverageRunnerTest, TheSameMapInTwoRunsGetsTheSameDigestId) {
  paragraphs = {"名字为张三的人住在北京。", "没有别人。"};
  fresh_store();
  std::vector<std::string> ids;
  for (const std::string task : {"q", "q2"}) {
    add_question("名字为张三，在哪？", task);
    begin_question(core::agent_run::DocumentAgentBudget::hard_limits(), task);
    auto model = oracle();
    ASSERT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(drive_ok(model)));
    // Both tasks run over the same document with the same question but have runs of their own.
    // Equal ids therefore mean that a digest id depends on the content of the map and not on the
    // run or task it was made in.
    ids.push_back(sqlite("SELECT group_concat(digest_id, ' ') FROM task_coverage_fragments WHERE run_id = '" +
                         run_id + "'"));
    ASSERT_TRUE(runner().finalize_answer(*store, run_id));
  }
  // Makes sure that there are ids to compare; two empty results would be equal as well.
  EXPECT_TRUE(ids[0].starts_with("fd_")) << ids[0];
  EXPECT_EQ(ids[0], ids[1]);
}

TEST_F(CoverageRunnerTest, AnOptionalReferenceIsNeverNamedToTheModelNorCounted) {
  paragraphs = {"名字为张三的人住在北京。"};
  fresh_store();
  const auto optional = ready_source("optional.txt", {"张三也在这里。", "还有张三。"});
  const auto required = ready_source("required.txt", {"名字为张三的人来过。", "没有人。"});
  add_question(
      "名字为张三，在哪？", "q",
      {{optional, rws::ResourceRequirement::Optional}, {required, rws::ResourceRequirement::Required}});
  begin_question();
  auto model = oracle();
  ASSERT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(drive_ok(model)));
  const auto provider =
      MUST(resource_provider_for_checkpoint(*store, stored(), stored_checkpoint(), runner_environment()));
  ASSERT_TRUE(provider);
  const auto& workspace = provider->workspace();
  ASSERT_EQ(workspace.manifest.resources.size(), 3U);
  // The manifest does list the optional file, next to the target and the required file. Its id is
  // looked up there so that the phase messages can be searched for it.
  std::string optional_id;
  for (const auto& resource : workspace.manifest.resources) {
    if (resource.requirement == rws::ResourceRequirement::Optional) optional_id = resource.resource_id;
  }
  ASSERT_FALSE(optional_id.empty());
  ASSERT_FALSE(model.requests.empty());
  for (const auto& request : model.requests) {
    // The quotes are part of the search so that only the whole id as a JSON string matches, and
    // not a longer id that begins with the same characters.
    EXPECT_EQ(request.messages.back().content->find("\"" + optional_id + "\""), std::string::npos)
        << *request.messages.back().content;
  }
  // The target's one unit and the required source's two; the optional source counts nowhere.
  const auto finalized = runner().finalize_answer(*store, run_id);
  ASSERT_TRUE(finalized) << runner_error_name(finalized.error());
  // One unit for the target and two for the required file. Counting the optional file's two chunks
  // as well would give five.
  EXPECT_EQ(finalized->task.document_answer->coverage->total_units, 3U);
  EXPECT_EQ(sqlite("SELECT count(*) FROM task_coverage_units WHERE run_id = '" + run_id + "'"), "3");
}

// The shell verbs over the same store file: `phase` prints the message the
// run answers next, `finalize` the stored result or the runner's error.
TEST_F(CoverageRunnerTest, TheAgentToolPrintsTheScheduledPhaseAndTheFinalizedAnswer) {
  paragraphs = {"名字为张三的人住在北京。", "没有别人。"};
  // The tool runs on the real clock, which must not be before the run's times.
  start_time = core::Timestamp::from_unix(1'600'000'000);
  fresh_store();
  add_question("名字为张三，在哪？");
  begin_question();
  const std::string target = " --db " + store_argument() + " --run " + run_id;
  const auto phase = agent_tool("phase" + target);
  EXPECT_EQ(phase.exit_code, 0);
  EXPECT_EQ(phase.out, *stored_checkpoint().messages.back().content + "\n");
  EXPECT_TRUE(phase.out.starts_with(std::string(kCoveragePhasePrefix) + "\n{\"fragments\":["));

  // Refusals print the runner's error and write nothing.
  const std::string begun = sqlite(".dump");
  // The run has not been answered yet, so both kinds of finalize are refused because of its state,
  // while an unknown run is a storage error. The dump taken before is compared afterwards to show
  // that none of the three wrote anything.
  EXPECT_EQ(agent_tool("finalize answer" + target).out, "InvalidState\n");
  EXPECT_EQ(agent_tool("finalize proposal" + target).out, "InvalidState\n");
  EXPECT_EQ(agent_tool("finalize answer --db " + store_argument() + " --run no-such-run").out, "Storage\n");
  EXPECT_EQ(sqlite(".dump"), begun);

  auto model = oracle();
  ASSERT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(drive_ok(model)));
  const auto finalized = agent_tool("finalize answer" + target);
  EXPECT_EQ(finalized.exit_code, 0);
  // The printed text is the stored column followed by a newline, so a caller of the tool gets
  // exactly the bytes the store keeps.
  EXPECT_EQ(finalized.out, sqlite("SELECT document_answer_json FROM tasks WHERE task_id = 'q'") + "\n");
  EXPECT_EQ(run_state(), "completed_no_change");
  // Python reads the printed result: every unit and fragment covered, one citation.
  const auto python = ::orvo::testing::run_command(
      "printf '%s' " + ::orvo::testing::shell_quote(finalized.out) + " | python3 -c " +
      ::orvo::testing::shell_quote("import json, sys\n"
                                   "r = json.load(sys.stdin)\n"
                                   "c = r['coverage']\n"
                                   "print(c['coveredUnits'] == c['totalUnits'], "
                                   "c['coveredFragments'] == c['totalFragments'], len(r['citations']))\n"));
  // Only the first paragraph holds the asked name, which is why there is one citation.
  EXPECT_EQ(python.out, "True True 1\n");
  // Finalizing again hands the same answer to the store.
  EXPECT_EQ(agent_tool("finalize answer" + target).out, finalized.out);

  // Usage errors and a store that is not there, or a run it lacks, exit 1 with the reason.
  struct Case {
    std::string arguments;
    std::string reason;
  };
  const std::string phase_usage = "phase takes --db F --run R\n";
  const std::string finalize_usage = "finalize takes answer|proposal --db F --run R\n";
  // The usage cases cover a missing run, a run given twice, no finalize kind, an unknown kind and
  // a missing store. The last case has an empty reason, which every text starts with, so it checks
  // only the exit code and that something was printed.
  const std::vector<Case> cases = {
      {"phase --db " + store_argument(), phase_usage},
      {"phase" + target + " --run " + run_id, phase_usage},
      {"finalize" + target, finalize_usage},
      {"finalize draft" + target, finalize_usage},
      {"finalize answer --run " + run_id, finalize_usage},
      {"phase --db " + store_argument() + "-missing --run " + run_id, "no store file at "},
      {"finalize answer --db " + store_argument() + "-missing --run " + run_id, "no store file at "},
      {"phase --db " + store_argument() + " --run no-such-run", ""},
  };
  const std::string dump = sqlite(".dump");
  for (const Case& c : cases) {
    const auto answer = agent_tool(c.arguments);
    EXPECT_EQ(answer.exit_code, 1) << c.arguments << "\n" << answer.out;
    EXPECT_FALSE(answer.out.empty()) << c.arguments;
    EXPECT_TRUE(answer.out.starts_with(c.reason)) << c.arguments << "\n" << answer.out;
  }
  EXPECT_EQ(sqlite(".dump"), dump);
  // SQLite by default creates a file when it opens a path that does not exist. This check shows
  // that the tool refuses before it gets that far and leaves no empty store behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "profile.sqlite-missing"));
}

TEST_F(CoverageRunnerTest, ABudgetStoppedReadingContinuesInANewAttemptFromItsLedger) {
  paragraphs = {"名字为张三的人住在北京。"};
  fresh_store();
  const auto reference = ready_source("reference.txt", {"张三来过。", "没有人。", "名字为张三。"});
  add_question("名字为张三，在哪？", "q", {{reference}});
  // Two calls: the map phase, then too few left to finalize.
  auto budget = core::agent_run::DocumentAgentBudget::hard_limits();
  // With two turns the run can read its fragments but not finish, which leaves a ledger with
  // covered fragments for the next attempt to take over.
  budget.max_model_turns = 2;
  begin_question(budget);
  auto first = oracle();
  ASSERT_TRUE(std::holds_alternative<run_outcome::BudgetExhausted>(drive_ok(first))) << journal().back();
  // Read while run_id still names the first attempt. Once run_id moves on, stored() returns the
  // new run, and this count is needed for the sums below.
  const std::uint32_t first_turns = stored().run.model_turns;
  const std::string mapped = coverage_rows();
  EXPECT_NE(mapped.find("covered:fd_"), std::string::npos) << mapped;

  const auto next =
      runner().continue_after_budget(*store, run_id, core::agent_run::DocumentAgentBudget::hard_limits());
  ASSERT_TRUE(next) << runner_error_name(next.error());
  run_id = *next;
  seen_events.clear();
  check_invariants();
  // The new attempt starts from the ledger as the old one left it, with the
  // same question and its first phase scheduled on top of fresh opening messages.
  EXPECT_EQ(coverage_rows(), mapped);
  // coverage_rows selects by run but does not print the run id, so the rows of the two attempts
  // can be compared as plain text.
  const auto checkpoint = stored_checkpoint();
  ASSERT_TRUE(checkpoint.coverage_runtime && checkpoint.coverage_runtime->scheduled);
  EXPECT_EQ(checkpoint.messages.size(), 3U);
  EXPECT_EQ(checkpoint.coverage_runtime->prior_model_calls, first_turns);
  // The fragments were already read, so the new attempt begins with finalizing units and does not
  // ask for the maps again.
  EXPECT_NE(checkpoint.messages.back().content->find("\"phase\":\"unit_finalize\""), std::string::npos);
  // Its opening message counts what the first attempt read.
  const nlohmann::json coverage = opening_task_data(checkpoint)["coverage"];
  const auto covered = [&](const std::string& table) {
    return std::stoull(
        sqlite("SELECT count(*) FROM " + table + " WHERE run_id = '" + run_id + "' AND state = 'covered'"));
  };
  // Rules out that the next comparison holds merely because both sides are zero.
  EXPECT_GT(covered("task_coverage_fragments"), 0U);
  EXPECT_EQ(coverage["coveredFragments"], covered("task_coverage_fragments")) << coverage;
  EXPECT_EQ(coverage["coveredUnits"], covered("task_coverage_units")) << coverage;

  auto second = oracle();
  ASSERT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(drive_ok(second))) << journal().back();
  const auto finalized = runner().finalize_answer(*store, run_id);
  ASSERT_TRUE(finalized) << runner_error_name(finalized.error());
  // stored() now returns the second attempt, so the sum covers both. The answer reports what
  // reading the document cost over all attempts, not just the calls of the run that finished it.
  EXPECT_EQ(finalized->task.document_answer->actual_model_calls, first_turns + stored().run.model_turns);
}

TEST_F(CoverageRunnerTest, ThreeRefusedSubmissionsInARowFailTheRunWithTheLedgerUntouched) {
  paragraphs = {"名字为张三的人住在北京。"};
  fresh_store();
  add_question("名字为张三，在哪？");
  begin_question();
  const std::string rows = coverage_rows();
  // A single refused submission is recovered from, as shown further up. Here the same mistake is
  // made three times in a row, and the run ends at the third refusal without a fourth call.
  faults = {CoverageOracleFault::RangePastText, CoverageOracleFault::RangePastText,
            CoverageOracleFault::RangePastText};
  auto model = oracle();
  const auto outcome = drive_ok(model);
  EXPECT_TRUE(std::holds_alternative<run_outcome::Failed>(outcome));
  EXPECT_EQ(result_codes(), (std::vector<std::string>{"TOOL_ARGUMENTS_INVALID", "TOOL_ARGUMENTS_INVALID",
                                                      "TOOL_ARGUMENTS_INVALID"}));
  EXPECT_EQ(coverage_rows(), rows);
  // The rows are the same before and after, so checking the first snapshot is enough to show that
  // the refused maps covered nothing.
  EXPECT_EQ(rows.find("covered"), std::string::npos);
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime::testing

namespace orvo::desktop::document_agent_runtime::testing {
namespace {

// Every unit read: seeded random documents and required multi-unit source
// references, budgets (continued when spent) and oracle mistakes. An answer
// is stored only with every ledger row covered by a digest of a map the
// provider read, and its model calls are those of all attempts.
TEST_F(CoverageRunnerTest, AnAnswerIsStoredOnlyWhenEveryUnitAndFragmentWasRead) {
  // What the seeds reached, so that the property is not held vacuously.
  int answered_with_reference = 0;
  int answered_after_continuing = 0;
  // The seeds are fixed, but uniform_int_distribution may turn the same random numbers into other
  // values in another standard library. The two counters checked at the end tell whether the
  // chosen seeds still reach the cases that matter.
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Both bounds are included. All choices draw from one generator, so adding, removing or moving
    // a call changes every later choice of that seed.
    const auto pick = [&](std::uint32_t low, std::uint32_t high) {
      return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    // Names stay few per text: a fragment shows at most 64 name matches; a
    // long plain text spans two fragments.
    const auto random_text = [&] {
      // About one text in three holds the name, and about one in four is repeated. A named text is
      // repeated at most 8 times, well below the 64 matches a fragment may show, while a plain one
      // may reach 300 repeats of 18 bytes, or 5400 bytes.
      const bool named = pick(0, 2) == 0;
      const std::string piece = named ? "名字为张三的人来过。" : "这里没有人。";
      const std::uint32_t repeats = pick(0, 3) == 0 ? pick(2, named ? 8 : 300) : 1;
      std::string text;
      for (std::uint32_t r = 0; r < repeats; ++r) text += piece;
      return text;
    };
    paragraphs.clear();
    for (std::uint32_t i = pick(1, 4); i > 0; --i) paragraphs.push_back(random_text());
    fresh_store();
    // The target is one unit; a source reference adds one unit per chunk.
    std::vector<CoverageReference> references;
    if (pick(0, 3) != 0) {
      std::vector<std::string> chunks;
      for (std::uint32_t i = pick(2, 11); i > 0; --i) chunks.push_back(random_text());
      references.push_back({ready_source("reference.txt", chunks), rws::ResourceRequirement::Required});
    }
    add_question("名字为张三，在哪？", "q", references);
    auto budget = core::agent_run::DocumentAgentBudget::hard_limits();
    budget.max_model_turns = pick(2, 8);
    begin_question(budget);
    faults.clear();
    const CoverageOracleFault kinds[] = {
        CoverageOracleFault::RangePastText,          CoverageOracleFault::StatusAgainstRelevance,
        CoverageOracleFault::AnswerWithoutCitations, CoverageOracleFault::MatchOnlyOverlapped,
        CoverageOracleFault::RangeInsideCharacter,   CoverageOracleFault::DigestIdsOutOfOrder};
    // The list holds only mistakes that are refused and can be corrected. At most two are queued,
    // so they cannot by themselves cause the three refusals in a row that fail a run. The upper
    // bound of 5 is the last index of the list and must change with it.
    for (std::uint32_t i = pick(0, 2); i > 0; --i) faults.push_back(kinds[pick(0, 5)]);

    std::uint32_t turns = 0;
    std::vector<std::string> runs = {run_id};
    std::optional<DocumentAgentRunOutcome> outcome;
    // Each pass drives one attempt until it stops. Only a spent budget leads to another attempt;
    // any other outcome leaves the loop. Faults not yet shown stay queued for the next attempt,
    // and the turns of each attempt are added up for the check of the answer's call count.
    for (int attempt = 0; attempt < 12; ++attempt) {
      auto model = oracle();
      outcome = drive_ok(model);
      turns += stored().run.model_turns;
      if (!std::holds_alternative<run_outcome::BudgetExhausted>(*outcome)) break;
      // old_run is captured by value because run_id changes before the second call. Captured by
      // reference, the filter would pick the new attempt's lines and the comparison would no
      // longer be about the old run.
      const auto old_rows = [&, old_run = run_id] {
        std::string lines;
        std::istringstream dump(sqlite(".dump"));
        for (std::string line; std::getline(dump, line);) {
          if (line.find("'" + old_run + "'") != std::string::npos) lines += line + "\n";
        }
        return lines;
      };
      const std::string before = old_rows();
      budget.max_model_turns = pick(2, 8);
      auto next = runner().continue_after_budget(*store, run_id, budget);
      if (!next) break;  // checked below as "no answer"
      const auto old_run = run_id;
      run_id = *next;
      runs.push_back(run_id);
      seen_events.clear();
      check_invariants();
      // The old run keeps its rows; only the new attempt was added.
      EXPECT_EQ(old_rows(), before);
      EXPECT_EQ(sqlite("SELECT state FROM task_runs WHERE run_id = '" + old_run + "'"), "budget_exhausted");
      // Attempts are numbered from one, and runs already includes the new one, so its size is the
      // expected number.
      EXPECT_EQ(stored().run.contract.attempt, static_cast<std::int64_t>(runs.size()));
    }
    ASSERT_TRUE(outcome);
    const bool ready = std::holds_alternative<run_outcome::AnswerReady>(*outcome);
    if (!ready) {
      // The store is fresh for each seed and holds one task, so the queries can look at whole
      // tables: without an answer there is no completed run and no stored answer text.
      EXPECT_EQ(sqlite("SELECT count(*) FROM task_runs WHERE state = 'completed_no_change'"), "0");
      EXPECT_EQ(sqlite("SELECT count(*) FROM tasks WHERE document_answer_json IS NOT NULL"), "0");
      continue;
    }
    answered_with_reference += references.empty() ? 0 : 1;
    answered_after_continuing += runs.size() > 1 ? 1 : 0;
    const auto finalized = runner().finalize_answer(*store, run_id);
    ASSERT_TRUE(finalized) << runner_error_name(finalized.error());
    const auto& answer = *finalized->task.document_answer;
    ASSERT_TRUE(answer.coverage);
    EXPECT_EQ(answer.coverage->covered_units, answer.coverage->total_units);
    EXPECT_EQ(answer.coverage->covered_fragments, answer.coverage->total_fragments);
    EXPECT_EQ(answer.actual_model_calls, turns);
    // The condition selects the rows that break the rule, those not covered or without a digest,
    // so a count of zero covers every unit and fragment of the run.
    const std::string where =
        " WHERE run_id = '" + run_id + "' AND (state <> 'covered' OR digest_id IS NULL)";
    EXPECT_EQ(sqlite("SELECT count(*) FROM task_coverage_units" + where), "0");
    EXPECT_EQ(sqlite("SELECT count(*) FROM task_coverage_fragments" + where), "0");
    // Every fragment row holds the digest of an accepted map of that
    // fragment, accepted only after the provider read it.
    const auto checkpoint = stored_checkpoint();
    std::vector<std::string> accepted;
    for (const auto& digest : checkpoint.coverage_runtime->fragment_digests) {
      accepted.push_back(digest.map.fragment_id + " " + digest.digest_id);
    }
    // The query sorts as well, and both sides compare bytes, so the joined texts can be compared
    // directly. Fragments read in earlier attempts are among the rows too, so their digests must
    // have been carried into this checkpoint.
    std::sort(accepted.begin(), accepted.end());
    std::string expected;
    for (const auto& line : accepted) expected += (expected.empty() ? "" : "\n") + line;
    EXPECT_EQ(sqlite("SELECT fragment_id || ' ' || digest_id FROM task_coverage_fragments WHERE run_id = '" +
                     run_id + "' ORDER BY 1"),
              expected);
  }
  // If every seed had ended without an answer, the loop would have skipped most of its checks and
  // still passed. At least one answer must have used a reference and one must have needed a
  // further attempt.
  EXPECT_GT(answered_with_reference, 0);
  EXPECT_GT(answered_after_continuing, 0);
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime::testing
