// The run loop against failing disk writes: every store write of every
// scenario's reference run fails once, and the run must survive it.
//
// The reference run is driven once from the begun run, counting its disk
// writes and keeping a snapshot (the store file and its write-ahead log, the
// scripted model, the position in the scenario's resume plan) wherever the
// stored run alone decides what comes next: at every turn and before every
// tool call, where the loop asks the host for cancellation, and before each
// resume. Failing write N then starts from the last snapshot taken before
// write N, in a fresh runner call, instead of replaying the whole run: the
// runner keeps nothing in memory between steps, so that call meets the write
// in the same transaction and the same stored state as the whole run would.
//
// After the failed step the file must pass `PRAGMA integrity_check`, the
// stored journal must be a prefix of the reference journal with a valid
// checkpoint, and running on (retrying an uncertain call whose answer the
// failure lost) must reach the reference outcome, counters, tool results,
// draft, terminal action and task error, the model seeing no request beyond
// re-sends under ids it already knew.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/document_agent_runtime/outcome_codes.h"
#include "storage/sqlite/database.h"
#include "storage/tasks/task_store.h"
#include "tests/desktop/document_agent_runtime/runner_fixture.h"
#include "tests/support/fault_vfs.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_run::AgentRunInterruptionReason;
using core::agent_run::DocumentAgentBudget;
using testing::call;
using testing::CheckingRunControl;
using testing::ScriptedDocumentAgentModel;
using testing::ScriptedModelStep;
using Json = nlohmann::json;
using Step = ScriptedModelStep;
using ::orvo::testing::FaultKind;

// What the host does with a run that stopped, in the scenario's order.
enum class SweepResume : std::uint8_t { Retry, Abandon, Pause, Guidance };

class RunnerCrashTest;

struct SweepScenario {
  const char* name = "";
  DocumentAgentBudget budget = DocumentAgentBudget::hard_limits();
  // The model's replies, built once the run is begun (patches name Block hashes).
  std::function<std::vector<Step>(RunnerCrashTest&)> steps;
  std::vector<SweepResume> resumes;
  std::vector<std::string> paragraphs = {"alpha", "beta", "gamma"};
  // Brings the begun run to where the sweep starts; its writes are not failed.
  std::function<void(RunnerCrashTest&)> prepare;
  // Writes failed when the sweep is not asked to fail every one, spread evenly.
  std::int64_t spread = 10;

  SweepScenario spread_over(std::int64_t value) && {
    spread = value;
    return std::move(*this);
  }
  SweepScenario with_budget(DocumentAgentBudget value) && {
    budget = value;
    return std::move(*this);
  }
  SweepScenario then(std::vector<SweepResume> value) && {
    resumes = std::move(value);
    return std::move(*this);
  }
  SweepScenario over(std::vector<std::string> value) && {
    paragraphs = std::move(value);
    return std::move(*this);
  }
  SweepScenario prepared_by(std::function<void(RunnerCrashTest&)> value) && {
    prepare = std::move(value);
    return std::move(*this);
  }
};

SweepScenario scenario(const char* name, std::function<std::vector<Step>(RunnerCrashTest&)> steps) {
  SweepScenario out;
  out.name = name;
  out.steps = std::move(steps);
  return out;
}

// Where a run stopped for the host: its outcome and counters.
struct SweepStop {
  std::string outcome;
  std::uint32_t model_turns = 0;
  std::uint32_t tool_calls = 0;
  friend bool operator==(const SweepStop&, const SweepStop&) = default;
};

// How a run ended, compared between the reference and every failed write.
struct SweepEnd {
  SweepStop stop;
  std::string state;
  std::vector<std::string> tool_results;
  std::string draft;
  std::optional<std::string> terminal;
  std::string task_error;
  friend bool operator==(const SweepEnd&, const SweepEnd&) = default;
};

std::ostream& operator<<(std::ostream& out, const SweepEnd& end) {
  out << end.stop.outcome << " turns " << end.stop.model_turns << " calls " << end.stop.tool_calls
      << " state " << end.state << " error '" << end.task_error << "' results";
  for (const auto& r : end.tool_results) out << " " << r;
  return out << " terminal " << end.terminal.value_or("none");
}

struct SweepSnapshot {
  std::int64_t writes = 0;  // disk writes of the reference before this point
  std::string database;
  std::string wal;
  ScriptedDocumentAgentModel model;
  std::size_t next_resume = 0;
  bool resume_first = false;  // taken between a stop and its resume
};

class RunnerCrashTest : public testing::RunnerTest {
 public:
  // What the scenario table builds its replies from.
  std::vector<std::string> ids() { return block_ids(); }
  Json patch(std::size_t index, std::string_view markdown) { return replace_arguments(index, markdown); }
  // Uncertain answers and retries add journal events without spending a turn.
  void fill_journal_to(std::size_t events) {
    ScriptedDocumentAgentModel filler;
    CheckingRunControl quiet({});
    while (stored().events.size() < events) {
      filler.add(Step::fail(9));
      ASSERT_TRUE(runner().run(*store, run_id, filler, quiet));
      ASSERT_TRUE(runner().resume_uncertain_response(*store, run_id));
    }
  }

 protected:
  std::filesystem::path file(std::string_view suffix = "") const {
    return dir.path() / (std::string("profile.sqlite") + std::string(suffix));
  }
  static std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  void close_store() {
    reader.reset();
    store.reset();
  }

  // The store file as a snapshot sees it: the main file and the committed
  // frames of its log (the index of the log is rebuilt by the next open).
  void take_snapshot(const ScriptedDocumentAgentModel& model, std::size_t next_resume, bool resume_first) {
    std::error_code none;
    snapshots.push_back(
        {vfs.calls(FaultKind::Write), read_bytes(file()),
         std::filesystem::exists(file("-wal"), none) ? read_bytes(file("-wal")) : std::string(), model,
         next_resume, resume_first});
  }
  void restore(const SweepSnapshot& snapshot) {
    close_store();
    std::error_code ignored;
    std::filesystem::remove(file("-shm"), ignored);
    std::filesystem::remove(file("-wal"), ignored);
    write_bytes(file(), snapshot.database);
    if (!snapshot.wal.empty()) write_bytes(file("-wal"), snapshot.wal);
    reopen_store();
  }

  std::string integrity() {
    auto db = MUST(storage::Database::open(file()));
    auto query = MUST(db.prepare("PRAGMA integrity_check"));
    std::string out;
    while (MUST(query.step())) out += MUST(query.column_text(0));
    return out;
  }

  SweepStop stop_of(const DocumentAgentRunOutcome& outcome) {
    std::string text(document_agent_outcome_code(outcome));
    if (const auto* interrupted = std::get_if<run_outcome::Interrupted>(&outcome)) {
      text += " " + std::string(core::agent_run::interruption_reason_text(interrupted->reason));
    }
    const auto run = stored().run;
    return {text, run.model_turns, run.tool_calls};
  }

  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (const auto& event : stored().events) {
      out.emplace_back(core::agent_run::event_type_stored_name(event.event_type));
    }
    return out;
  }

  SweepEnd end_of(const DocumentAgentRunOutcome& outcome) {
    SweepEnd end;
    end.stop = stop_of(outcome);
    const auto detail = stored();
    end.state = std::string(core::agent_run::agent_run_state_stored_name(detail.run.state));
    for (const auto& event : detail.events) {
      if (event.event_type == core::agent_run::AgentRunEventType::ToolCallCompleted) {
        end.tool_results.push_back(event.payload.text());
      }
    }
    const auto checkpoint = stored_checkpoint();
    end.draft = MUST(tool_state_json(checkpoint.tool_state));
    if (checkpoint.pending_exchange && checkpoint.pending_exchange->terminal) {
      Json value = terminal_action_value(*checkpoint.pending_exchange->terminal);
      value.erase("proposal_id");
      value.erase("proposal_created_at");
      end.terminal = value.dump();
    }
    const auto task = MUST(store->tasks().get_task("t"));
    end.task_error = task.task.last_error.value_or("");
    return end;
  }

  RunnerResult<core::agent_run::AgentRunDetail> apply(SweepResume resume) {
    switch (resume) {
      case SweepResume::Retry: return runner().resume_uncertain_response(*store, run_id);
      case SweepResume::Abandon: return runner().abandon_uncertain_response(*store, run_id);
      case SweepResume::Pause: return runner().resume_after_pause(*store, run_id);
      case SweepResume::Guidance: return runner().resume_with_guidance(*store, run_id, "Use the second one.");
    }
    return runner().resume_after_pause(*store, run_id);
  }

  // The reference run from the begun run: its stops, end, journal and writes,
  // with a snapshot wherever the stored run alone decides what comes next.
  void run_reference(const SweepScenario& scenario) {
    ScriptedDocumentAgentModel model(scenario.steps(*this));
    snapshots.clear();
    reference_stops.clear();
    vfs.arm(FaultKind::Write, std::numeric_limits<std::int64_t>::max());
    std::size_t next_resume = 0;
    bool resume_first = false;
    CheckingRunControl control([&] {
      check_invariants();
      take_snapshot(model, next_resume, false);
    });
    for (int guard = 0;; ++guard) {
      ASSERT_LT(guard, 16) << "the reference run did not end";
      if (resume_first) {
        take_snapshot(model, next_resume, true);
        ASSERT_TRUE(apply(scenario.resumes[next_resume])) << "resume " << next_resume;
        ++next_resume;
        check_invariants();
      }
      const auto outcome = runner().run(*store, run_id, model, control);
      ASSERT_TRUE(outcome) << runner_error_name(outcome.error());
      check_invariants();
      reference_stops.push_back(stop_of(*outcome));
      if (next_resume < scenario.resumes.size()) {
        resume_first = true;
        continue;
      }
      reference_end = end_of(*outcome);
      break;
    }
    reference_writes = vfs.calls(FaultKind::Write);
    reference_kinds = event_kinds();
    reference_dispatches = model.dispatches().size();
    vfs.disarm();
    EXPECT_EQ(model.unscripted(), 0U);
    EXPECT_TRUE(model.resends_match());
  }

  // After the failed step: the file is sound and the stored run is one the
  // reference run passed through.
  void check_after_failure() {
    close_store();
    EXPECT_EQ(integrity(), "ok");
    reopen_store();
    seen_events.clear();
    check_invariants();
    const auto kinds = event_kinds();
    ASSERT_LE(kinds.size(), reference_kinds.size());
    EXPECT_TRUE(std::equal(kinds.begin(), kinds.end(), reference_kinds.begin()));
  }

  // Fails the `n`th write after `snapshot` and runs on to the end.
  void fail_write(const SweepScenario& scenario, std::size_t snapshot_index, std::int64_t n) {
    const SweepSnapshot& snapshot = snapshots[snapshot_index];
    restore(snapshot);
    ScriptedDocumentAgentModel model = snapshot.model;
    std::size_t next_resume = snapshot.next_resume;
    bool resume_first = snapshot.resume_first;
    bool failed = false;
    bool seen_after_failure = false;
    CheckingRunControl quiet({});
    vfs.arm(FaultKind::Write, n);
    // A step refused by the failed write is taken again from the stored run.
    const auto survive = [&](const auto& result) {
      if (result) return true;
      EXPECT_FALSE(failed) << "a second failure";
      EXPECT_TRUE(vfs.fired()) << "refused without a failed write";
      EXPECT_EQ(runner_error_name(result.error()), "Storage");
      failed = true;
      vfs.disarm();
      check_after_failure();
      // From a stored run and a model already seen after a failure here the
      // rest goes as it went then (new call ids apart).
      std::string key = std::to_string(snapshot_index) + " " + std::to_string(next_resume) +
                        (resume_first ? " resume " : " run ") + std::to_string(model.dispatches().size()) +
                        " " + std::to_string(model.steps_left());
      for (const auto& kind : event_kinds()) key += " " + kind;
      seen_after_failure = !continued_from.insert(key).second;
      return false;
    };
    for (int guard = 0; guard < 24 && !HasFailure() && !seen_after_failure; ++guard) {
      if (resume_first) {
        if (!survive(apply(scenario.resumes[next_resume]))) continue;
        ++next_resume;
        resume_first = false;
      }
      const auto outcome = runner().run(*store, run_id, model, quiet);
      if (!survive(outcome)) continue;
      const SweepStop stop = stop_of(*outcome);
      if (next_resume < scenario.resumes.size() && stop == reference_stops[next_resume]) {
        resume_first = true;
        continue;
      }
      if (stop.outcome == "interrupted modelCallUncertain" && stop != reference_end.stop) {
        // The failure lost the answer of a call that was out: sent again under its id.
        (void)survive(runner().resume_uncertain_response(*store, run_id));
        continue;
      }
      EXPECT_TRUE(vfs.fired()) << "the write was never made";
      vfs.disarm();
      close_store();
      EXPECT_EQ(integrity(), "ok");
      reopen_store();
      seen_events.clear();
      check_invariants();
      EXPECT_EQ(end_of(*outcome), reference_end);
      std::size_t fresh = 0;
      for (const auto& d : model.dispatches()) fresh += d.replayed ? 0 : 1;
      EXPECT_LE(fresh, reference_dispatches);
      EXPECT_TRUE(model.resends_match());
      EXPECT_EQ(model.unscripted(), 0U);
      return;
    }
    if (!seen_after_failure) ADD_FAILURE() << "the run did not end";
  }

  void sweep(const SweepScenario& scenario) {
    const std::clock_t started = std::clock();
    reference_writes = 0;
    failed_writes = 0;
    if (std::getenv("ORVO_FULL_CRASH_SWEEP") == nullptr && scenario.spread == 0) return;
    paragraphs = scenario.paragraphs;
    fresh_store();
    begin(scenario.budget);
    if (scenario.prepare) scenario.prepare(*this);
    close_store();  // the start state as one file
    reopen_store();
    run_reference(scenario);
    if (HasFailure()) return;
    EXPECT_EQ(sqlite_health(), "ok 0");
    ASSERT_GT(reference_writes, 0);
    continued_from.clear();
    // Every write when asked for (ORVO_FULL_CRASH_SWEEP=1, the opt-in test
    // crash.agent_run_write_sweep: about 690 s of CPU); otherwise the
    // scenario's spread, evenly over its run, which keeps the sweep near 20 s
    // of CPU (a failed write costs about 45 ms here, most of it JSON).
    const bool every = std::getenv("ORVO_FULL_CRASH_SWEEP") != nullptr;
    const std::int64_t stride =
        every ? 1 : std::max<std::int64_t>(1, (reference_writes + scenario.spread - 1) / scenario.spread);
    std::size_t at = 0;
    for (std::int64_t n = 1 + (stride - 1) / 2; n <= reference_writes; n += stride) {
      while (at + 1 < snapshots.size() && snapshots[at + 1].writes < n) ++at;
      SCOPED_TRACE("failing write " + std::to_string(n) + " of " + std::to_string(reference_writes));
      fail_write(scenario, at, n - snapshots[at].writes);
      ++failed_writes;
      if (HasFailure()) return;
    }
    const double cpu = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    std::cout << "[ sweep    ] " << scenario.name << ": " << failed_writes << " of " << reference_writes
              << " writes failed, " << cpu << " s CPU" << std::endl;
  }

  ::orvo::testing::FaultVfs vfs{true};
  std::vector<SweepSnapshot> snapshots;
  std::set<std::string> continued_from;
  std::vector<SweepStop> reference_stops;
  SweepEnd reference_end;
  std::vector<std::string> reference_kinds;
  std::int64_t reference_writes = 0;
  std::int64_t failed_writes = 0;
  std::size_t reference_dispatches = 0;
};

const Json kSweepInspect = {{"cursor", 0}, {"limit", 16}};
const Json kSweepMissing = {{"blockIds", {"nope"}}};

Step sweep_finish() {
  return Step::reply(
      {call("done", "finish_without_changes", {{"status", "no_changes_needed"}, {"reason", "ok"}})});
}

std::function<std::vector<Step>(RunnerCrashTest&)> fixed(std::vector<Step> steps) {
  return [steps = std::move(steps)](RunnerCrashTest&) { return steps; };
}

DocumentAgentBudget budget_with(std::uint32_t DocumentAgentBudget::*field, std::uint32_t value) {
  auto budget = DocumentAgentBudget::hard_limits();
  budget.*field = value;
  return budget;
}

std::vector<SweepScenario> loop_scenarios() {
  auto large = DocumentAgentBudget::hard_limits();
  large.max_tool_exchange_bytes = 131'072;
  return {
      scenario("proposal",
               [](RunnerCrashTest& t) -> std::vector<Step> {
                 const auto ids = t.ids();
                 return {Step::reply({call("c1", "inspect_document", kSweepInspect),
                                      call("c2", "read_blocks", {{"blockIds", {ids[1]}}})}),
                         Step::reply({call("c3", "apply_draft_patch", t.patch(1, "beta two"))}),
                         Step::reply({call("c4", "submit_proposal",
                                           {{"summary", "s"}, {"citationIds", Json::array()}})})};
               }),
      scenario("three calls in one reply",
               fixed({Step::reply({call("c1", "inspect_document", kSweepInspect), call("c2", "read_draft"),
                                   call("c3", "inspect_document", kSweepInspect)}),
                      sweep_finish()})),
      scenario("failed failed ok failed", fixed({Step::reply({call("c1", "read_blocks", kSweepMissing),
                                                              call("c2", "read_blocks", kSweepMissing),
                                                              call("c3", "inspect_document", kSweepInspect),
                                                              call("c4", "read_blocks", kSweepMissing)}),
                                                 sweep_finish()})),
      scenario("third failure in a row",
               fixed({Step::reply({call("c1", "read_blocks", kSweepMissing), call("c2", "read_draft"),
                                   call("c3", "read_blocks", kSweepMissing)}),
                      Step::reply({call("c4", "read_blocks", kSweepMissing),
                                   call("c5", "read_blocks", kSweepMissing)})})),
      scenario("refused arguments",
               fixed({Step::reply({call("c1", "inspect_document", {{"cursor", 0}, {"limit", 0}}),
                                   call("c2", "inspect_document", {{"cursor", 0}, {"limit", 4}, {"x", 1}})}),
                      sweep_finish()})),
      scenario("malformed body", fixed({Step::raw("{\"requestId\":")})),
      scenario(
          "two calls with one left",
          fixed({Step::reply({call("c1", "inspect_document", kSweepInspect), call("c2", "read_draft"),
                              call("c3", "read_draft")}),
                 Step::reply({call("c4", "inspect_document", kSweepInspect), call("c5", "read_draft")})}))
          .with_budget(budget_with(&DocumentAgentBudget::max_tool_calls, 4)),
      scenario("usage one token over",
               fixed({Step::reply({call("c1", "inspect_document", kSweepInspect)},
                                  DocumentAgentBudget::hard_limits().max_model_input_tokens + 1)})),
      scenario("refused without a kind", fixed({Step::fail(255)})),
      scenario("rate limited", fixed({Step::fail(3)})),
      scenario("quota, then resume", fixed({Step::fail(8), sweep_finish()})).then({SweepResume::Pause}),
      scenario("failing prepare, then resume", fixed({Step::prepare_fails(), sweep_finish()}))
          .then({SweepResume::Pause}),
      scenario("uncertain, then retry", fixed({Step::fail(9), sweep_finish()})).then({SweepResume::Retry}),
      scenario("uncertain, then abandon", fixed({Step::fail(9), sweep_finish()}))
          .then({SweepResume::Abandon}),
      scenario("uncertain on the last turn, then abandon", fixed({Step::fail(9)}))
          .with_budget(budget_with(&DocumentAgentBudget::max_model_turns, 1))
          .then({SweepResume::Abandon}),
      scenario("uncertain on the last turn, then retry", fixed({Step::fail(9), sweep_finish()}))
          .with_budget(budget_with(&DocumentAgentBudget::max_model_turns, 1))
          .then({SweepResume::Retry}),
      scenario("tool call budget", fixed({Step::reply({call("r1", "read_draft"), call("r2", "read_draft")}),
                                          Step::reply({call("r3", "read_draft"), call("r4", "read_draft")}),
                                          Step::reply({call("r5", "read_draft")}), sweep_finish()}))
          .with_budget(budget_with(&DocumentAgentBudget::max_tool_calls, 5)),
      scenario("journal at its cap",
               fixed({Step::reply({call("c1", "read_draft"), call("c2", "read_draft")})}))
          .prepared_by([](RunnerCrashTest& t) { t.fill_journal_to(505); })
          // Each of its steps reads 505 events back: only in the full sweep.
          .spread_over(0),
      scenario("insufficient context, then guidance",
               fixed({Step::reply({call("c1", "finish_without_changes",
                                        {{"status", "insufficient_context"}, {"reason", "?"}})}),
                      sweep_finish()}))
          .then({SweepResume::Guidance}),
      scenario("a result too large for the exchange",
               [](RunnerCrashTest& t) -> std::vector<Step> {
                 const Json big = {{"blockIds", {t.ids()[0]}}};
                 return {Step::reply({call("c1", "read_blocks", big), call("c2", "read_blocks", big)})};
               })
          .with_budget(large)
          .over({std::string(100'000, 'x'), "small"})
          .spread_over(4),
  };
}

TEST_F(RunnerCrashTest, EveryWriteOfEveryScenarioFailsOnceAndTheRunSurvivesIt) {
  const std::clock_t started = std::clock();
  std::int64_t writes = 0;
  std::int64_t failed = 0;
  for (const auto& scenario : loop_scenarios()) {
    SCOPED_TRACE(scenario.name);
    sweep(scenario);
    writes += reference_writes;
    failed += failed_writes;
    if (HasFailure()) return;
  }
  std::cout << "[ sweep    ] " << failed << " of " << writes << " writes failed in all, "
            << static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC << " s CPU" << std::endl;
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
