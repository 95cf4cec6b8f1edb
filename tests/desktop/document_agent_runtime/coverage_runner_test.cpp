// Full-coverage runs driven by the scripted model's oracle: every reply
// answers the phase the run scheduled, or makes one mistake on purpose.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <fstream>
#include <random>

#include "desktop/document_agent_runtime/coverage_phases.h"
#include "desktop/document_agent_runtime/runtime_inputs.h"
#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "tests/desktop/document_agent_runtime/runner_fixture.h"
#include "tests/support/coverage_oracle.h"

namespace orvo::desktop::document_agent_runtime::testing {
namespace {

using ::orvo::testing::CoverageOracleFault;
namespace rws = core::resource_workspace;

class CoverageRunnerTest : public RunnerTest {
 protected:
  // Task "q": a full-coverage question over "d1" with its frozen selection.
  void add_question(std::string question) {
    const core::model::Document d1 = MUST(store->get_document("d1"));
    const auto scope =
        MUST(core::scope::TaskScope::for_document_read("q", std::move(question), d1, clock.clock()));
    const auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        store->bootstrap_state().workspace_id, std::string("d1"), scope,
        core::task::TaskExecutionMode::DocumentLoopV1, core::task::TaskPurpose::Conversation, clock.clock()));
    const auto message = MUST(core::task::TaskMessage::create(task.id, 0, core::task::TaskMessageRole::User,
                                                              task.scope.instruction, clock.clock()));
    MUST(store->tasks().insert_new_task(task, message));
    const auto selection =
        MUST(rws::ResourceSelection::create(task.scope, "d1", rws::ResourceRetrievalPolicy::CoverageFirst,
                                            rws::CoverageSchemaRef{}, {}, clock.clock()));
    storage::Transaction tx = MUST(db().begin_immediate());
    MUST(storage::agent_run_repository::insert_resource_selection(db(), task, selection,
                                                                  "2027-01-01T00:00:00Z", clock.clock()));
    MUST(tx.commit());
  }

  void begin_question(
      core::agent_run::DocumentAgentBudget budget = core::agent_run::DocumentAgentBudget::hard_limits()) {
    auto begun = runner().begin(*store, "q", budget);
    ASSERT_TRUE(begun) << runner_error_name(begun.error());
    run_id = *begun;
    seen_events.clear();
    check_invariants();
  }

  // The oracle answers every call; `faults` are spent one by one where the phase can show them.
  ScriptedDocumentAgentModel oracle() {
    ScriptedDocumentAgentModel model;
    model.responder =
        [this](const core::agent_protocol::DocumentAgentModelRequest& request) -> std::optional<std::string> {
      const std::string id = "oracle-" + std::to_string(++calls);
      const CoverageOracleFault fault = faults.empty() ? CoverageOracleFault::None : faults.front();
      auto reply = ::orvo::testing::coverage_oracle_calls(request, fault, id);
      if (reply) {
        if (!faults.empty()) faults.pop_front();
      } else {
        reply = ::orvo::testing::coverage_oracle_calls(request, CoverageOracleFault::None, id);
      }
      if (!reply) return std::nullopt;
      return ::orvo::testing::gateway_reply_body(*reply);
    };
    return model;
  }

  std::string coverage_rows() {
    return sqlite(
        "SELECT state || ':' || ifnull(digest_id, '-') FROM task_coverage_units WHERE run_id = '" + run_id +
        "' UNION ALL SELECT state || ':' || ifnull(digest_id, '-') FROM task_coverage_fragments WHERE "
        "run_id = '" +
        run_id + "'");
  }
  std::string run_state() { return sqlite("SELECT state FROM task_runs WHERE run_id = '" + run_id + "'"); }

  std::deque<CoverageOracleFault> faults;
  int calls = 0;
};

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
  for (const auto& request : model.requests) EXPECT_EQ(request.messages.size(), 3U);
  // Map, finalize, answer: each answered by one call that succeeded.
  EXPECT_EQ(result_codes(), (std::vector<std::string>{"ok", "ok", "ok"}));
  const std::string rows = coverage_rows();
  EXPECT_EQ(rows.find("unvisited"), std::string::npos) << rows;
  EXPECT_NE(rows.find("covered:fd_"), std::string::npos) << rows;
  EXPECT_NE(rows.find("covered:ud_"), std::string::npos) << rows;
  const auto checkpoint = stored_checkpoint();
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
  ASSERT_FALSE(cuts.empty());
  std::ofstream(records, std::ios::binary | std::ios::trunc) << cuts;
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

TEST_F(CoverageRunnerTest, ARepliesThatDoesNotAnswerItsPhaseFailsTheRun) {
  paragraphs = {"名字为张三的人住在北京。", "李四在上海。"};
  for (const auto fault : {CoverageOracleFault::TwoCalls, CoverageOracleFault::OtherTool,
                           CoverageOracleFault::BrokenArgumentRule}) {
    SCOPED_TRACE(static_cast<int>(fault));
    fresh_store();
    add_question("名字为张三，在哪？");
    begin_question();
    const std::string rows = coverage_rows();
    faults = {fault};
    auto model = oracle();
    const auto outcome = drive_ok(model);
    EXPECT_TRUE(std::holds_alternative<run_outcome::Failed>(outcome));
    EXPECT_EQ(run_state(), "failed");
    EXPECT_NE(journal().back().find("model_response_rejected"), std::string::npos) << journal().back();
    EXPECT_TRUE(result_codes().empty());
    EXPECT_EQ(coverage_rows(), rows);
  }
}

TEST_F(CoverageRunnerTest, ARefusedSubmissionIsAJournaledFailureAndLeavesTheLedgerAsItWas) {
  paragraphs = {"名字为张三的人住在北京。", "李四在上海。"};
  for (const auto fault :
       {CoverageOracleFault::RangePastText, CoverageOracleFault::RangeInsideCharacter,
        CoverageOracleFault::MatchOnlyOverlapped, CoverageOracleFault::StatusAgainstRelevance,
        CoverageOracleFault::AnswerWithoutCitations}) {
    SCOPED_TRACE(static_cast<int>(fault));
    fresh_store();
    add_question("名字为张三，在哪？");
    begin_question();
    faults = {fault};
    auto model = oracle();
    const auto outcome = drive_ok(model);
    EXPECT_TRUE(std::holds_alternative<run_outcome::AnswerReady>(outcome)) << journal().back();
    const auto codes = result_codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "TOOL_ARGUMENTS_INVALID"), 1);
    EXPECT_EQ(codes.back(), "ok");
    EXPECT_TRUE(faults.empty());
  }
}

TEST_F(CoverageRunnerTest, ThreeRefusedSubmissionsInARowFailTheRunWithTheLedgerUntouched) {
  paragraphs = {"名字为张三的人住在北京。"};
  fresh_store();
  add_question("名字为张三，在哪？");
  begin_question();
  const std::string rows = coverage_rows();
  faults = {CoverageOracleFault::RangePastText, CoverageOracleFault::RangePastText,
            CoverageOracleFault::RangePastText};
  auto model = oracle();
  const auto outcome = drive_ok(model);
  EXPECT_TRUE(std::holds_alternative<run_outcome::Failed>(outcome));
  EXPECT_EQ(result_codes(), (std::vector<std::string>{"TOOL_ARGUMENTS_INVALID", "TOOL_ARGUMENTS_INVALID",
                                                      "TOOL_ARGUMENTS_INVALID"}));
  EXPECT_EQ(coverage_rows(), rows);
  EXPECT_EQ(rows.find("covered"), std::string::npos);
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime::testing

namespace orvo::desktop::document_agent_runtime::testing {
namespace {

// Every unit read: seeded random documents, budgets (continued when spent)
// and oracle mistakes. An answer is stored only with every ledger row
// covered by a digest, and its model calls are those of all attempts.
TEST_F(CoverageRunnerTest, AnAnswerIsStoredOnlyWhenEveryUnitAndFragmentWasRead) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto pick = [&](std::uint32_t low, std::uint32_t high) {
      return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    paragraphs.clear();
    const std::uint32_t count = pick(1, 12);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Names stay few per paragraph: a fragment shows at most 64 name matches.
      const bool named = pick(0, 2) == 0;
      std::string text = named ? "名字为张三的人来过。" : "这里没有人。";
      const std::uint32_t repeats = pick(0, 3) == 0 ? pick(2, named ? 8 : 150) : 1;
      std::string paragraph;
      for (std::uint32_t r = 0; r < repeats; ++r) paragraph += text;
      paragraphs.push_back(paragraph);
    }
    fresh_store();
    add_question("名字为张三，在哪？");
    auto budget = core::agent_run::DocumentAgentBudget::hard_limits();
    budget.max_model_turns = pick(2, 8);
    begin_question(budget);
    faults.clear();
    const CoverageOracleFault kinds[] = {
        CoverageOracleFault::RangePastText, CoverageOracleFault::StatusAgainstRelevance,
        CoverageOracleFault::AnswerWithoutCitations, CoverageOracleFault::MatchOnlyOverlapped};
    for (std::uint32_t i = pick(0, 2); i > 0; --i) faults.push_back(kinds[pick(0, 3)]);

    std::uint32_t turns = 0;
    std::vector<std::string> runs = {run_id};
    std::optional<DocumentAgentRunOutcome> outcome;
    for (int attempt = 0; attempt < 12; ++attempt) {
      auto model = oracle();
      outcome = drive_ok(model);
      turns += stored().run.model_turns;
      if (!std::holds_alternative<run_outcome::BudgetExhausted>(*outcome)) break;
      const std::string dump = sqlite(".dump");
      budget.max_model_turns = pick(2, 8);
      auto next = runner().continue_after_budget(*store, run_id, budget);
      if (!next) break;  // an empty workspace or a plan past the budget; checked below as "no answer"
      const auto old_run = run_id;
      run_id = *next;
      runs.push_back(run_id);
      seen_events.clear();
      check_invariants();
      // The old run keeps its rows; only the new attempt was added.
      EXPECT_EQ(sqlite("SELECT state FROM task_runs WHERE run_id = '" + old_run + "'"), "budget_exhausted");
      EXPECT_EQ(stored().run.contract.attempt, static_cast<std::int64_t>(runs.size()));
    }
    ASSERT_TRUE(outcome);
    const bool ready = std::holds_alternative<run_outcome::AnswerReady>(*outcome);
    if (!ready) {
      EXPECT_EQ(sqlite("SELECT count(*) FROM task_runs WHERE state = 'completed_no_change'"), "0");
      continue;
    }
    const auto finalized = runner().finalize_answer(*store, run_id);
    ASSERT_TRUE(finalized) << runner_error_name(finalized.error());
    const auto& answer = *finalized->task.document_answer;
    ASSERT_TRUE(answer.coverage);
    EXPECT_EQ(answer.coverage->covered_units, answer.coverage->total_units);
    EXPECT_EQ(answer.coverage->covered_fragments, answer.coverage->total_fragments);
    EXPECT_EQ(answer.actual_model_calls, turns);
    const std::string where =
        " WHERE run_id = '" + run_id + "' AND (state <> 'covered' OR digest_id IS NULL)";
    EXPECT_EQ(sqlite("SELECT count(*) FROM task_coverage_units" + where), "0");
    EXPECT_EQ(sqlite("SELECT count(*) FROM task_coverage_fragments" + where), "0");
    // Every fragment row was accepted from a map the provider read in this run or an earlier attempt.
    const auto checkpoint = stored_checkpoint();
    EXPECT_EQ(sqlite("SELECT count(*) FROM task_coverage_fragments WHERE run_id = '" + run_id + "'"),
              std::to_string(checkpoint.coverage_runtime->fragment_digests.size()));
  }
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime::testing
