#pragma once
// The runner's store tests: a store file holding task "t" (a document-loop
// edit task over the stored document "d1"), its run "r1" begun through the
// run store and waiting for the model with a valid runtime checkpoint, the
// steps that prepare and dispatch a model call, and the sqlite3 CLI over the
// file.

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/agent_protocol/opening_messages.h"
#include "core/agent_tools/tool_registry.h"
#include "desktop/document_agent_runtime/runtime_checkpoint.h"
#include "storage/runs/agent_run_store.h"
#include "tests/desktop/document_agent_runtime/tool_state_fixture.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::document_agent_runtime::testing {

class RunnerStoreTest : public ToolStateStoreTest {
 protected:
  storage::AgentRunStore runs() { return storage::AgentRunStore(*store); }

  DocumentAgentRunnerEnvironment environment() {
    return {.clock = clock.clock(), .new_id = [] { return std::string("fixed-id"); }};
  }

  // Stores task "t" over the stored "d1" (queued; `before_begin` runs then),
  // begins its run "r1" and moves it to model waiting with `checkpoint` as
  // its payload.
  core::agent_run::AgentRunDetail begin_waiting_run(
      core::agent_run::DocumentAgentBudget budget = core::agent_run::DocumentAgentBudget::hard_limits(),
      const std::function<void()>& before_begin = {}) {
    checkpoint.tool_state = new_state(MUST(store->get_document("d1")));
    if (before_begin) before_begin();
    const auto tools = MUST(
        core::agent_tools::DocumentAgentToolRegistry::for_scope(checkpoint.tool_state.scope, state_clock()));
    const auto begun =
        MUST(runs().begin_document_agent_attempt("t", "r1", tools.names(), budget, nlohmann::json::object()));
    checkpoint.contract_hash = begun.run.contract_hash;
    checkpoint.messages = {core::agent_protocol::DocumentAgentModelMessage::system(
                               std::string(core::agent_protocol::context::system_text())),
                           core::agent_protocol::DocumentAgentModelMessage::user("Edit the document.")};
    core::agent_run::AgentRun next = begun.run;
    MUST(next.enter_model_waiting(clock.clock()()));
    return MUST(runs().save_document_agent_run_step(next, core::agent_run::AgentRunEventType::StateChanged,
                                                    nlohmann::json::object(), payload()));
  }

  nlohmann::json payload() const { return MUST(checkpoint_value(checkpoint)); }

  // The next model call prepared, then marked dispatched.
  core::agent_run::AgentRunDetail dispatch_call() {
    const auto prepared =
        MUST(runs().prepare_document_agent_model_call("r1", std::string(64, 'e'), payload()));
    const auto identity = *prepared.checkpoint.prepared_model_call;
    return MUST(runs().mark_document_agent_model_call_dispatched(
        "r1", identity.sequence, identity.idempotency_key, identity.request_hash, payload()));
  }

  core::agent_run::AgentRunDetail stored_run() { return MUST(runs().get_document_agent_run("r1")); }

  // The sqlite3 CLI's answer to `query` over the store file, trimmed.
  std::string sqlite(const std::string& query) {
    const auto answer = ::orvo::testing::sqlite3_answer((dir.path() / "profile.sqlite").string(), query);
    EXPECT_EQ(answer.exit_code, 0) << answer.out;
    return answer.out;
  }
  std::string event_count() { return sqlite("SELECT COUNT(*) FROM task_run_events WHERE run_id = 'r1'"); }

  DocumentAgentRuntimeCheckpoint checkpoint;
};

}  // namespace orvo::desktop::document_agent_runtime::testing
