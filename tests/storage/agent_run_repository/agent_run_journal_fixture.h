#pragma once
// A task-store test with a document-agent run journal: an answer run of task
// "t1" begun through the primitives, and helpers that append steps.

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>

#include "core/agent_run/agent_run.h"
#include "core/agent_run/run_checkpoint.h"
#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/repository/stored_timestamp.h"
#include "tests/storage/tasks/task_store_fixture.h"

namespace orvo::storage::testing {

using core::task::testing::kT2;

class AgentRunJournalTest : public TaskStoreTest {
 protected:
  void SetUp() override {
    TaskStoreTest::SetUp();
    add_task("t1");
  }

  static core::agent_run::DocumentAgentRunContract journal_contract(std::string run_id = "r1",
                                                                    std::int64_t attempt = 1) {
    return MUST(core::agent_run::DocumentAgentRunContract::new_for_protocol(
        "document-loop-v1.2", std::move(run_id), "t1", attempt, core::task::testing::read_only_scope(),
        {"d1", 3}, {"read_document", "answer"}, core::agent_run::DocumentAgentBudget::hard_limits(),
        core::agent_run::DocumentAgentDeliveryMode::Answer, core::task::testing::held(kT1)));
  }

  // Inserts the run, its "run_created" event and its first checkpoint.
  core::agent_run::AgentRun begin_run(std::string run_id = "r1", std::int64_t attempt = 1) {
    core::agent_run::AgentRun run =
        MUST(core::agent_run::AgentRun::create(journal_contract(run_id, attempt), kT1));
    MUST(agent_run_repository::insert_run(db(), run));
    append(run, core::agent_run::AgentRunEventType::RunCreated, nlohmann::json::object());
    return run;
  }

  // Writes `run` (already changed by the caller) with one event of `type`,
  // and a checkpoint at that event.
  void append(const core::agent_run::AgentRun& run, core::agent_run::AgentRunEventType type,
              nlohmann::json payload, std::optional<std::uint64_t> tool_index = std::nullopt) {
    const std::int64_t sequence =
        MUST(agent_run_repository::next_event_sequence(db(), run.contract.run_id, run.state));
    if (type != core::agent_run::AgentRunEventType::RunCreated)
      MUST(agent_run_repository::update_run(db(), run));
    const auto event = MUST(core::agent_run::AgentRunEvent::create(
        run.contract.run_id, sequence, type, core::agent_run::JsonPayload(std::move(payload)),
        run.updated_at));
    MUST(agent_run_repository::insert_event(db(), event, run.state));
    const auto checkpoint = MUST(core::agent_run::AgentRunCheckpoint::create_with_progress(
        run, sequence, core::agent_run::JsonPayload(nlohmann::json::object()), std::nullopt, tool_index));
    MUST(agent_run_repository::upsert_checkpoint(db(), checkpoint));
  }

  // Fills the ledger of a run with "checkpoint_updated" rows from sequence 2
  // up to `last`, the checkpoint on the newest.
  void fill_ledger(const core::agent_run::AgentRun& run, std::int64_t last) {
    MUST(db().execute(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO task_run_events (event_id, run_id, sequence, event_type, payload_json, created_at) "
        "SELECT 'e' || i, 'r1', i, 'checkpoint_updated', '{{}}', '{}' FROM n",
        last, format_timestamp(run.updated_at))));
    const auto checkpoint = MUST(core::agent_run::AgentRunCheckpoint::create(
        run, last, core::agent_run::JsonPayload(nlohmann::json::object())));
    MUST(agent_run_repository::upsert_checkpoint(db(), checkpoint));
  }

  std::string detail_outcome(std::string_view run_id = "r1") {
    auto detail = agent_run_repository::load_run_detail(db(), run_id);
    return detail ? std::string("ok") : detail.error().message();
  }
};

}  // namespace orvo::storage::testing
