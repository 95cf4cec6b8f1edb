// The run loop against failing disk writes: for each scenario, its reference
// run's store writes are counted, then write N fails during a run begun
// afresh, for N spread over all of them, and the store is opened again. The failed step must leave the stored
// run as it was (its journal a prefix of the reference journal, its checkpoint valid), and running on
// (retrying an uncertain call where the failure lost its answer) must reach the reference outcome, draft and
// terminal action, the model seeing no request beyond re-sends under ids it already knew.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/desktop/document_agent_runtime/runner_fixture.h"
#include "tests/support/fault_vfs.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_run::AgentRunInterruptionReason;
using testing::call;
using testing::CheckingRunControl;
using testing::ScriptedDocumentAgentModel;
using testing::ScriptedModelStep;
using Json = nlohmann::json;

class RunnerCrashTest : public testing::RunnerTest {
 protected:
  // The model's replies, given the arguments of a patch of the first Block.
  using Script = std::function<std::vector<ScriptedModelStep>(const Json& patch)>;

  struct Reference {
    std::size_t outcome_index = 0;
    std::vector<std::string> kinds;
    std::string draft;
    std::optional<std::string> terminal;
    std::size_t dispatches = 0;
    std::int64_t writes = 0;
  };

  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    for (const auto& event : stored().events) {
      out.emplace_back(core::agent_run::event_type_stored_name(event.event_type));
    }
    return out;
  }
  std::string draft_text() { return MUST(tool_state_json(stored_checkpoint().tool_state)); }
  std::optional<std::string> terminal_operations() {
    const auto checkpoint = stored_checkpoint();
    if (!checkpoint.pending_exchange || !checkpoint.pending_exchange->terminal) return std::nullopt;
    Json value = terminal_action_value(*checkpoint.pending_exchange->terminal);
    value.erase("proposal_id");
    value.erase("proposal_created_at");
    return value.dump();
  }

  // Runs on until the run stops, retrying failed steps and uncertain calls.
  DocumentAgentRunOutcome run_on(ScriptedDocumentAgentModel& model) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto outcome = drive(model);
      if (!outcome) continue;
      const auto* interrupted = std::get_if<run_outcome::Interrupted>(&*outcome);
      if (interrupted && interrupted->reason == AgentRunInterruptionReason::ModelCallUncertain) {
        EXPECT_TRUE(runner().resume_uncertain_response(*store, run_id));
        continue;
      }
      return *outcome;
    }
    ADD_FAILURE() << "the run did not stop";
    return run_outcome::Failed{run_id};
  }

  void sweep(const Script& script) {
    Reference reference;
    {
      fresh_store();
      begin();
      ScriptedDocumentAgentModel model(script(replace_arguments(0, "alpha two")));
      vfs.arm(::orvo::testing::FaultKind::Write, std::numeric_limits<std::int64_t>::max());
      const auto outcome = drive_ok(model);
      reference = {outcome.index(),
                   event_kinds(),
                   draft_text(),
                   terminal_operations(),
                   model.dispatches().size(),
                   vfs.calls(::orvo::testing::FaultKind::Write)};
      vfs.disarm();
    }
    ASSERT_GT(reference.writes, 0);
    // About forty writes spread evenly over the run (every write of a short
    // run): each costs a fresh store, and neighbouring writes mostly fall in
    // the same transaction.
    const std::int64_t stride = std::max<std::int64_t>(1, reference.writes / 40);
    for (std::int64_t n = 1; n <= reference.writes; n += stride) {
      SCOPED_TRACE("failing write " + std::to_string(n));
      fresh_store();
      begin();
      ScriptedDocumentAgentModel model(script(replace_arguments(0, "alpha two")));
      vfs.arm(::orvo::testing::FaultKind::Write, n);
      CheckingRunControl quiet({});
      const auto first = runner().run(*store, run_id, model, quiet);
      vfs.disarm();
      reopen_store();
      check_invariants();
      const auto kinds = event_kinds();
      ASSERT_LE(kinds.size(), reference.kinds.size());
      if (first) {
        EXPECT_TRUE(std::equal(kinds.begin(), kinds.end(), reference.kinds.begin()));
      }
      const auto outcome = run_on(model);
      EXPECT_EQ(outcome.index(), reference.outcome_index);
      EXPECT_EQ(draft_text(), reference.draft);
      EXPECT_EQ(terminal_operations(), reference.terminal);
      std::size_t fresh = 0;
      for (const auto& d : model.dispatches()) fresh += d.replayed ? 0 : 1;
      EXPECT_LE(fresh, reference.dispatches);
      EXPECT_TRUE(model.resends_match());
      EXPECT_EQ(model.unscripted(), 0U);
      if (HasFailure()) return;
    }
  }

  ::orvo::testing::FaultVfs vfs{true};
};

TEST_F(RunnerCrashTest, AProposalRunSurvivesEveryFailedWrite) {
  sweep([](const Json& patch) {
    return std::vector<ScriptedModelStep>{
        ScriptedModelStep::reply({call("c1", "inspect_document", {{"cursor", 0}, {"limit", 16}}),
                                  call("c2", "apply_draft_patch", patch)}),
        ScriptedModelStep::reply(
            {call("c3", "submit_proposal", {{"summary", "s"}, {"citationIds", Json::array()}})})};
  });
}

TEST_F(RunnerCrashTest, ARunEndingInFailedToolsSurvivesEveryFailedWrite) {
  sweep([](const Json&) {
    const Json missing = {{"blockIds", {"nope"}}};
    return std::vector<ScriptedModelStep>{
        ScriptedModelStep::reply({call("c1", "read_blocks", missing), call("c2", "read_draft"),
                                  call("c3", "read_blocks", missing)}),
        ScriptedModelStep::reply({call("c4", "read_blocks", missing), call("c5", "read_blocks", missing)})};
  });
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
