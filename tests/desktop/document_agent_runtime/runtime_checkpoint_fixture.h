#pragma once
// Runs held in memory for the runtime checkpoint's tests: an edit run
// ("document-loop-v1") and a full-coverage answer run ("document-loop-v1.2")
// over document "d1" of task "t", each with its contract, its run in model
// waiting and a checkpoint that validates, plus the pieces a case changes.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/agent_protocol/opening_messages.h"
#include "core/agent_run/agent_run.h"
#include "core/agent_run/run_checkpoint.h"
#include "core/agent_tools/tool_registry.h"
#include "desktop/document_agent_runtime/runtime_checkpoint.h"
#include "tests/desktop/document_agent_runtime/tool_state_fixture.h"
#include "tests/support/result_assertions.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::document_agent_runtime::testing {

inline std::filesystem::path checkpoint_golden_dir() {
  return std::filesystem::path(ORVO_SOURCE_DIR) / "tests/reference/golden/document_agent/checkpoints";
}

inline std::string read_checkpoint_golden(const std::string& name) {
  std::ifstream in(checkpoint_golden_dir() / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline const std::string kCkptRequestHash(64, 'c');

// A call whose argument hash is the canonical one.
inline core::agent_tools::DocumentAgentModelToolCall hashed_call(std::string id, std::string name,
                                                                 const nlohmann::json& arguments) {
  return core::agent_tools::make_model_tool_call(std::move(id), std::move(name), arguments,
                                                 *canonical_argument_hash(arguments));
}

struct CheckpointRun {
  core::agent_run::AgentRunDetail detail;
  DocumentAgentRuntimeCheckpoint checkpoint;

  // A pending exchange of `calls` for model call 1 (the run's one turn), no
  // results yet.
  void pend(std::vector<core::agent_tools::DocumentAgentModelToolCall> calls) {
    detail.run.model_turns = 1;
    PendingToolExchange x;
    x.model_call_sequence = 1;
    x.model_call_id = "call-one";
    x.request_hash = kCkptRequestHash;
    x.gateway_request_id = "gw-1";
    x.model = "model-a";
    x.results.resize(calls.size());
    x.calls = std::move(calls);
    checkpoint.pending_exchange = std::move(x);
  }
  // The run executing tools with `done` results gathered.
  void executing(std::uint64_t done) {
    detail.run.state = core::agent_run::AgentRunState::ToolExecuting;
    detail.checkpoint.next_tool_call_index = done;
  }
  std::string validation() const {
    const auto valid = validate_checkpoint(checkpoint, detail, state_clock());
    return valid ? "ok" : std::string(runner_error_name(valid.error()));
  }
};

inline core::model::Document checkpoint_document() { return document_of({"alpha", "beta"}); }

inline CheckpointRun checkpoint_run_of(const std::string& protocol, core::scope::TaskScope scope,
                                       std::vector<std::string> tools,
                                       core::agent_run::DocumentAgentDeliveryMode delivery) {
  const core::model::Document d = checkpoint_document();
  auto contract = MUST(core::agent_run::DocumentAgentRunContract::new_for_protocol(
      protocol, "r1", "t", 1, scope, {"d1", 7}, std::move(tools),
      core::agent_run::DocumentAgentBudget::hard_limits(), delivery, state_clock()));
  auto run = MUST(core::agent_run::AgentRun::create(std::move(contract), state_clock()()));
  MUST(run.enter_model_waiting(state_clock()()));
  CheckpointRun out;
  out.detail.checkpoint.run = run;
  out.detail.checkpoint.event_sequence = 1;
  out.detail.run = std::move(run);
  out.checkpoint.contract_hash = out.detail.run.contract_hash;
  out.checkpoint.messages = {core::agent_protocol::DocumentAgentModelMessage::system(
                                 std::string(core::agent_protocol::context::system_text())),
                             core::agent_protocol::DocumentAgentModelMessage::user("Read the document.")};
  out.checkpoint.tool_state =
      MUST(DocumentAgentToolState::from_frozen_document("t", scope, d, kDefaultMaxDraftBytes, state_clock()));
  return out;
}

// The edit run: the scope's own tool set.
inline CheckpointRun edit_checkpoint_run() {
  const auto scope = edit_scope_over(checkpoint_document());
  const auto tools = MUST(core::agent_tools::DocumentAgentToolRegistry::for_scope(scope, state_clock()));
  return checkpoint_run_of("document-loop-v1", scope, tools.names(),
                           core::agent_run::DocumentAgentDeliveryMode::Proposal);
}

// The full-coverage answer run with its resource hashes, a coverage plan of
// 2 to 6 calls and the first phase scheduled for model call 1.
inline CheckpointRun coverage_checkpoint_run() {
  const auto scope = MUST(core::scope::TaskScope::for_document_read(
      "t", "Ask", checkpoint_document(), core::agent_draft::testing::kDraftFreezeClock));
  CheckpointRun out = checkpoint_run_of("document-loop-v1.2", scope,
                                        {"submit_fragment_maps", "finalize_coverage_units", "submit_answer"},
                                        core::agent_run::DocumentAgentDeliveryMode::Answer);
  out.checkpoint.resource_selection_hash = "sha256:" + std::string(64, '1');
  out.checkpoint.resource_manifest_hash = "sha256:" + std::string(64, '2');
  out.checkpoint.coverage_ledger_hash = "sha256:" + std::string(64, '3');
  CoverageRuntimeCheckpoint coverage;
  coverage.planned_model_calls = 2;
  coverage.worst_case_model_calls = 6;
  coverage.scheduled = ScheduledCoveragePhase{1, core::coverage_scheduler::SubmitAnswer{}};
  out.checkpoint.coverage_runtime = coverage;
  return out;
}

// The coverage run with every record of the format present: a prior run's
// calls, a map batch scheduled, one digest of each kind and a pending
// exchange with one result: what the decoding table starts from.
inline DocumentAgentRuntimeCheckpoint full_format_checkpoint() {
  CheckpointRun run = coverage_checkpoint_run();
  auto& coverage = *run.checkpoint.coverage_runtime;
  coverage.prior_model_calls = 3;
  core::coverage_scheduler::MapBatch batch;
  batch.fragments.push_back({"res-1", "unit-1", "frag-1", "sha256:" + std::string(64, '4'), 120});
  coverage.scheduled = ScheduledCoveragePhase{2, batch};
  core::agent_tools::DocumentQaFragmentMap map;
  map.resource_id = "res-1";
  map.unit_id = "unit-1";
  map.fragment_id = "frag-1";
  map.expected_fragment_hash = "sha256:" + std::string(64, '4');
  map.claims = {"名称 claim"};
  coverage.fragment_digests.push_back({"fd_" + std::string(64, '5'), "sha256:" + std::string(64, '5'), map});
  core::agent_tools::DocumentQaUnitFinalize finalize;
  finalize.resource_id = "res-1";
  finalize.unit_id = "unit-1";
  finalize.summary = "nothing relevant";
  finalize.fragment_digest_ids = {"fd_" + std::string(64, '5')};
  coverage.unit_digests.push_back({"ud_" + std::string(64, '6'), "sha256:" + std::string(64, '6'), finalize});
  run.pend(
      {hashed_call("call-a", "submit_fragment_maps", nlohmann::json::parse(R"({"results":[{"unitId":"unit-1",
      "resourceId":"res-1","claims":["b a","a"],"evidence":[{"byteStart":0,"byteEnd":3}]}],"note":{"z":1,"a":[true,null]}})"))});
  run.checkpoint.pending_exchange->results[0] = R"({"ok":true})";
  return run.checkpoint;
}

}  // namespace orvo::desktop::document_agent_runtime::testing
