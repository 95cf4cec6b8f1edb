// `store run-detail RUN_ID`: a run journal loaded with every bound and
// cross-check, answered as a one-line summary, or the load's exact error.
// `store begin-run` (a contract on stdin) and `store run-step RUN_ID STEP`
// write journals through the primitives, one transaction each, so that a
// shell can make runs to read and break with the sqlite3 CLI.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/agent_run/run_checkpoint.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/agent_run_repository/run_step_rules.h"
#include "storage/profile_store/profile_database.h"
#include "tools/devtool/agent_run_verbs.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

namespace repo = storage::agent_run_repository;
using core::agent_run::AgentRun;
using core::agent_run::AgentRunEventType;

// Appends one event with a checkpoint at it, then reloads the journal.
storage::StorageResult<void> append_step(storage::Database& db, const AgentRun& run, AgentRunEventType type,
                                         nlohmann::json payload, std::optional<std::uint64_t> tool_index) {
  const std::int64_t sequence = TRY(repo::next_event_sequence(db, run.contract.run_id, run.state));
  const auto event = TRY(core::agent_run::AgentRunEvent::create(
      run.contract.run_id, sequence, type, core::agent_run::JsonPayload(std::move(payload)), run.updated_at));
  TRY(repo::insert_event(db, event, run.state));
  const auto checkpoint = TRY(core::agent_run::AgentRunCheckpoint::create_with_progress(
      run, sequence, core::agent_run::JsonPayload(nlohmann::json::object()), std::nullopt, tool_index));
  TRY(repo::upsert_checkpoint(db, checkpoint));
  TRY(repo::load_run_detail(db, run.contract.run_id));
  return {};
}

std::expected<storage::OpenedProfileDatabase, std::string> open_journal(std::string_view path) {
  return or_message(storage::open_profile_database(std::filesystem::path(path)));
}

VerbResult store_begin_run_verb(std::string_view path, std::span<const std::string_view> args,
                                std::string_view input, std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("begin-run takes PATH and a contract on stdin"));
  auto contract = TRY(or_message(core::agent_run::parse_contract(input), "contract"));
  const core::Timestamp now = core::Timestamp::now();
  const AgentRun run = TRY(or_message(AgentRun::create(std::move(contract), now)));
  auto opened = TRY(open_journal(path));
  storage::Database& db = opened.database;
  auto transaction = TRY(or_message(db.begin_immediate()));
  TRY(or_message(repo::insert_run(db, run)));
  TRY(or_message(
      append_step(db, run, AgentRunEventType::RunCreated, nlohmann::json::object(), std::nullopt)));
  TRY(or_message(transaction.commit()));
  out = run.contract.run_id + "\n";
  return {};
}

VerbResult store_run_step_verb(std::string_view path, std::span<const std::string_view> args,
                               std::string_view, std::string& out) {
  if (args.size() != 2) {
    return std::unexpected(
        std::string("run-step takes PATH RUN_ID enter-model-waiting|checkpoint|fail|cancel"));
  }
  auto opened = TRY(open_journal(path));
  storage::Database& db = opened.database;
  auto transaction = TRY(or_message(db.begin_immediate()));
  const auto detail = TRY(or_message(repo::load_run_detail(db, args[0])));
  AgentRun next = detail.run;
  const core::Timestamp now = std::max(core::Timestamp::now(), next.updated_at);
  AgentRunEventType type = AgentRunEventType::StateChanged;
  if (args[1] == "enter-model-waiting") {
    TRY(or_message(next.enter_model_waiting(now)));
  } else if (args[1] == "fail") {
    TRY(or_message(next.fail(now)));
  } else if (args[1] == "cancel") {
    TRY(or_message(next.cancel(now)));
  } else if (args[1] == "checkpoint") {
    next.updated_at = now;
    type = AgentRunEventType::CheckpointUpdated;
  } else {
    return std::unexpected(fmt::format("unknown run step {}", args[1]));
  }
  TRY(or_message(AgentRun::validate_successor(detail.run, next)));
  TRY(or_message(repo::validate_run_step_event(detail, next, type, nlohmann::json::object())));
  const auto tool_index = TRY(or_message(repo::next_checkpoint_tool_call_index(detail, next, type)));
  TRY(or_message(repo::update_run(db, next)));
  TRY(or_message(append_step(db, next, type, nlohmann::json::object(), tool_index)));
  TRY(or_message(transaction.commit()));
  out = std::string(core::agent_run::agent_run_state_text(next.state)) + "\n";
  return {};
}

VerbResult store_run_detail_verb(std::string_view path, std::span<const std::string_view> args,
                                 std::string_view, std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("run-detail takes PATH RUN_ID"));
  auto opened = TRY(open_journal(path));
  const auto detail = TRY(or_message(repo::load_run_detail(opened.database, args[0])));
  const std::string checkpoint_hash = TRY(or_message(detail.checkpoint.checkpoint_hash()));
  core::json::JsonWriter w;
  w.begin_object();
  w.key("runId").string(detail.run.contract.run_id);
  w.key("taskId").string(detail.run.contract.task_id);
  w.key("attempt").integer(detail.run.contract.attempt);
  w.key("state").string(core::agent_run::agent_run_state_text(detail.run.state));
  w.key("modelTurns").unsigned_integer(detail.run.model_turns);
  w.key("toolCalls").unsigned_integer(detail.run.tool_calls);
  w.key("events").unsigned_integer(detail.events.size());
  w.key("eventSequence").integer(detail.checkpoint.event_sequence);
  w.key("contractHash").string(detail.run.contract_hash);
  w.key("checkpointHash").string(checkpoint_hash);
  w.key("startedAt").string(detail.run.started_at.to_rfc3339());
  w.key("updatedAt").string(detail.run.updated_at.to_rfc3339());
  if (detail.run.ended_at) w.key("endedAt").string(detail.run.ended_at->to_rfc3339());
  w.end_object();
  out = w.take() + "\n";
  return {};
}

}  // namespace

StorePathVerb agent_run_store_verb(std::string_view name) {
  if (name == "run-detail") return store_run_detail_verb;
  if (name == "begin-run") return store_begin_run_verb;
  if (name == "run-step") return store_run_step_verb;
  return nullptr;
}

}  // namespace orvo::devtool
