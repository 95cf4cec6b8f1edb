#pragma once
// The run loop's tests: a store file holding document "d1" (Blocks from
// `paragraphs`) and the document-loop edit task "t" over it, runs begun and
// driven by DocumentAgentRunner against a ScriptedDocumentAgentModel, and a
// host control that checks the stored run's invariants every time the loop
// asks it (before every turn and every tool call) and after every call.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/id/new_id.h"
#include "desktop/document_agent_runtime/runner.h"
#include "desktop/document_agent_runtime/stop_steps.h"
#include "storage/runs/agent_run_store.h"
#include "tests/desktop/document_agent_runtime/tool_state_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/scripted_document_agent_model.h"

namespace orvo::desktop::document_agent_runtime::testing {

using ::orvo::testing::ScriptedDocumentAgentModel;
using ::orvo::testing::ScriptedModelStep;
using ::orvo::testing::ScriptedToolCall;

// Asks `check` whenever the loop asks for cancellation.
class CheckingRunControl final : public DocumentAgentRunControl {
 public:
  explicit CheckingRunControl(std::function<void()> check) : m_check(std::move(check)) {}
  bool cancellation_requested() override {
    if (m_check) m_check();
    return cancel;
  }
  void coverage_progress(const core::coverage::CoverageCounts&) override {}
  bool cancel = false;

 private:
  std::function<void()> m_check;
};

class RunnerTest : public ToolStateStoreTest {
 protected:
  void SetUp() override {
    *clock.now = start_time;
    store = std::make_unique<storage::ProfileStore>(MUST(storage::ProfileStore::open_durable(
        dir.path() / "profile.sqlite", storage::RecoverInterruptedWork::No, {}, clock.clock())));
    storage::testing::add_documents(*store, {{.id = "d1", .title = "One", .paragraphs = paragraphs}});
    reader = std::make_unique<RepositoryDocumentAgentSourceReader>(*store);
    // Task "t" is frozen at a fixed time; a store made before it holds only the test's own tasks.
    if (start_time >= core::task::testing::kT1) new_state(MUST(store->get_document("d1")));
  }

  // A new store file in place of the current one, set up as at the start.
  void fresh_store() {
    TearDown();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(dir.path() / (std::string("profile.sqlite") + suffix));
    }
    SetUp();
  }

  // The same store file opened again, as after a crash.
  void reopen_store() {
    reader.reset();
    store.reset();
    store = std::make_unique<storage::ProfileStore>(MUST(storage::ProfileStore::open_durable(
        dir.path() / "profile.sqlite", storage::RecoverInterruptedWork::No, {}, clock.clock())));
    reader = std::make_unique<RepositoryDocumentAgentSourceReader>(*store);
  }

  DocumentAgentRunnerEnvironment runner_environment() {
    return {.clock = clock.clock(), .new_id = [] { return core::new_id(); }};
  }
  DocumentAgentRunner runner() { return DocumentAgentRunner(runner_environment()); }
  storage::AgentRunStore runs() { return storage::AgentRunStore(*store); }

  // Begins task "t" with `budget`; the run id is kept.
  void begin(
      core::agent_run::DocumentAgentBudget budget = core::agent_run::DocumentAgentBudget::hard_limits()) {
    run_id = MUST(runner().begin(*store, "t", budget));
    seen_events.clear();
    check_invariants();
  }

  // Drives the run with `model`, checking the invariants at every turn and at the end.
  RunnerResult<DocumentAgentRunOutcome> drive(ScriptedDocumentAgentModel& model) {
    CheckingRunControl control([this] { check_invariants(); });
    auto outcome = runner().run(*store, run_id, model, control);
    check_invariants();
    return outcome;
  }
  DocumentAgentRunOutcome drive_ok(ScriptedDocumentAgentModel& model) {
    auto outcome = drive(model);
    EXPECT_TRUE(outcome) << (outcome ? "" : runner_error_name(outcome.error()));
    if (!outcome) return run_outcome::Failed{"?"};
    return *outcome;
  }

  core::agent_run::AgentRunDetail stored() {
    auto detail = runs().get_document_agent_run(run_id);
    if (!detail) ADD_FAILURE() << "run not loaded: " << detail.error().debug_string();
    return MUST(std::move(detail));
  }
  DocumentAgentRuntimeCheckpoint stored_checkpoint() { return MUST(decode_checkpoint(stored())); }

  // The checkpoint validates, the earlier events are unchanged, one dispatch
  // event per model turn, one completed-call event per tool call, no tool call id twice.
  void check_invariants() {
    const auto detail = stored();
    const auto checkpoint = decode_checkpoint(detail);
    ASSERT_TRUE(checkpoint.has_value());
    EXPECT_TRUE(validate_checkpoint(*checkpoint, detail, clock.clock()).has_value())
        << "state " << static_cast<int>(detail.run.state);
    ASSERT_GE(detail.events.size(), seen_events.size());
    for (std::size_t i = 0; i < seen_events.size(); ++i) {
      EXPECT_EQ(detail.events[i], seen_events[i]) << "event " << i << " changed";
    }
    seen_events = detail.events;
    std::size_t dispatched = 0;
    std::size_t completed = 0;
    std::set<std::string> call_ids;
    for (const auto& event : detail.events) {
      if (event.event_type == core::agent_run::AgentRunEventType::ModelCallDispatched) ++dispatched;
      if (event.event_type == core::agent_run::AgentRunEventType::ToolCallCompleted) {
        ++completed;
        EXPECT_TRUE(call_ids.insert(event.payload.value()["toolCallId"].get<std::string>()).second);
      }
    }
    EXPECT_EQ(dispatched, detail.run.model_turns);
    EXPECT_EQ(completed, detail.run.tool_calls);
  }

  // The stored events' types and payloads, e.g. "tool_call_completed {...}".
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    for (const auto& event : stored().events) {
      out.push_back(std::string(core::agent_run::event_type_stored_name(event.event_type)) + " " +
                    event.payload.text());
    }
    return out;
  }
  std::size_t count_events(std::string_view type) {
    std::size_t n = 0;
    for (const auto& line : journal()) n += line.starts_with(std::string(type) + " ");
    return n;
  }
  std::vector<std::string> result_codes() {
    std::vector<std::string> out;
    for (const auto& event : stored().events) {
      if (event.event_type == core::agent_run::AgentRunEventType::ToolCallCompleted) {
        out.push_back(event.payload.value()["resultCode"].get<std::string>());
      }
    }
    return out;
  }

  // Block ids of "d1" in order, and the arguments that replace Block `index`.
  std::vector<std::string> block_ids() {
    std::vector<std::string> ids;
    for (const auto& b : stored_checkpoint().tool_state.base_blocks) ids.push_back(b.id);
    return ids;
  }
  nlohmann::json replace_arguments(std::size_t index, std::string_view markdown) {
    const auto state = stored_checkpoint().tool_state;
    const auto& block = state.draft.blocks.at(index).block;
    return {{"draftRevision", state.draft.revision},
            {"operations",
             {{{"operation", "replace_block"},
               {"blockId", block.id},
               {"expectedHash", block.content_hash},
               {"kind", "paragraph"},
               {"markdown", markdown}}}}};
  }

  // The sqlite3 CLI's answer to `query` over the store file, trimmed.
  std::string sqlite(const std::string& query) {
    const auto answer = ::orvo::testing::sqlite3_answer((dir.path() / "profile.sqlite").string(), query);
    EXPECT_EQ(answer.exit_code, 0) << answer.out;
    return answer.out;
  }
  // orvo-agent-tool (built beside orvo-devtool) run with `arguments` and no input, its
  // standard error joined to its output; `store_argument()` names the store file.
  ::orvo::testing::CommandOutput agent_tool(const std::string& arguments) {
    const char* devtool = std::getenv("ORVO_DEVTOOL");
    EXPECT_NE(devtool, nullptr);
    if (devtool == nullptr) return {};
    const auto tool = std::filesystem::path(devtool).parent_path() / "orvo-agent-tool";
    return ::orvo::testing::run_command(::orvo::testing::shell_quote(tool.string()) + " " + arguments +
                                        " </dev/null 2>&1");
  }
  std::string store_argument() {
    return ::orvo::testing::shell_quote((dir.path() / "profile.sqlite").string());
  }

  // What SQLite itself says of the file: "ok 0" when intact and every payload is JSON.
  std::string sqlite_health() {
    return sqlite("PRAGMA integrity_check") + " " +
           sqlite("SELECT count(*) FROM task_run_events WHERE NOT json_valid(payload_json)");
  }

  std::vector<std::string> paragraphs = {"alpha", "beta", "gamma"};
  // The clock at set-up; a store that a program on the real clock opens must
  // be made in the past (and then holds no task "t").
  core::Timestamp start_time = core::task::testing::kT1;
  std::string run_id;
  std::vector<core::agent_run::AgentRunEvent> seen_events;
};

inline ScriptedToolCall call(std::string id, std::string name,
                             nlohmann::json arguments = nlohmann::json::object()) {
  return {std::move(id), std::move(name), std::move(arguments)};
}

}  // namespace orvo::desktop::document_agent_runtime::testing
