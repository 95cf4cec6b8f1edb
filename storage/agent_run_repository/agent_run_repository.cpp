/*
 * Keeps an agent run in three tables that must tell the same story: one row in task_runs, a
 * numbered ledger in task_run_events and one row per run in task_run_checkpoints. Writers validate
 * a value, bound its JSON size and then bind it; readers measure the stored JSON in SQL before
 * fetching it, decode it and validate it again. load_run_detail joins the three and refuses them
 * if they disagree, and end_reviewed_run builds on it to close the latest run of a task. No
 * function here begins a transaction, so the separate writes of one step form a unit only inside a
 * transaction held by the caller.
 */
#include "storage/agent_run_repository/agent_run_repository.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/json_reader.h"
#include "storage/agent_run_repository/run_step_rules.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage::agent_run_repository {
namespace {

using core::agent_run::AgentRun;
using core::agent_run::AgentRunCheckpoint;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEvent;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunState;

StorageError invalid(std::string text) { return StorageError::invalid_data(std::move(text)); }

std::optional<std::string> optional_stored_time(const std::optional<core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return format_timestamp(*t);
}

// A missing text stays a missing time, while a text that is present but does not parse is an
// error, so a damaged ended_at is not taken for a run that has not ended.
StorageResult<std::optional<core::Timestamp>> parse_optional_stored_time(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<core::Timestamp>();
  return std::optional<core::Timestamp>(TRY(parse_timestamp(*text)));
}

// The range is checked before the cast because a cast alone would wrap: a stored 4294967296 would
// become 0 and a stored -1 would become 4294967295. Both are refused instead.
StorageResult<std::uint32_t> column_u32(const Statement& query, int column) {
  const std::int64_t value = TRY(query.column_int64(column));
  if (value < 0 || value > UINT32_MAX) {
    return std::unexpected(StorageError::sqlite({25, 25, "integer column out of range for u32"}));
  }
  return static_cast<std::uint32_t>(value);
}

// A run without an interruption gives an empty optional rather than an empty text. load_run relies
// on the difference: any text it finds in the column goes to the interruption parser.
StorageResult<std::optional<std::string>> interruption_column(const AgentRun& run) {
  if (!run.interruption) return std::optional<std::string>();
  return std::optional<std::string>(
      TRY(serialize_bounded(*run.interruption, kMaxInterruptionBytes, "Run interruption")));
}

constexpr std::string_view kDisagree = "Document Agent Run, event ledger, and checkpoint disagree";
// is_active_ledger_exhausted recognises this text and kEventCountExhausted by comparing the whole
// message, so the errors must be built from these constants and not from a reworded copy.
constexpr std::string_view kLedgerBound = "Document Agent Run event ledger exceeds its persistence bound";
constexpr std::string_view kEventCountExhausted = "Document Agent Run event count is exhausted";

// Returns the ledger in sequence order, or an error at the first event that does not decode or
// validate. A run with no events gives an empty vector, which load_run_detail then refuses.
StorageResult<std::vector<AgentRunEvent>> load_events(Database& db, std::string_view run_id) {
  // The totals are taken before any payload is fetched, so an oversized ledger is refused without
  // loading it. The cast to BLOB makes length count bytes; on text it counts characters, and "é"
  // would measure 1 instead of 2. COALESCE turns the NULL that SUM and MAX give over no rows into
  // 0.
  Statement bounds = TRY(db.prepare(
      "SELECT COUNT(*), COALESCE(SUM(length(CAST(payload_json AS BLOB))), 0), "
      "COALESCE(MAX(length(CAST(payload_json AS BLOB))), 0) FROM task_run_events WHERE run_id = ?1"));
  TRY(bounds.bind_all(run_id));
  TRY(bounds.step());
  const std::int64_t count = TRY(bounds.column_int64(0));
  const std::int64_t total = TRY(bounds.column_int64(1));
  const std::int64_t largest = TRY(bounds.column_int64(2));
  if (count > kMaxEventsPerRun || total > kMaxPayloadBytesTotal || largest > kMaxEventPayloadBytes) {
    return std::unexpected(invalid(std::string(kLedgerBound)));
  }
  Statement rows =
      TRY(db.prepare("SELECT event_id, sequence, event_type, payload_json, created_at FROM task_run_events "
                     "WHERE run_id = ?1 "
                     "ORDER BY sequence"));
  TRY(rows.bind_all(run_id));
  struct Row {
    std::string event_id;
    std::int64_t sequence;
    std::string type;
    std::string payload;
    std::string created_at;
  };
  std::vector<Row> read;
  read.reserve(static_cast<std::size_t>(count));
  while (TRY(rows.step())) {
    read.push_back({TRY(rows.column_text(0)), TRY(rows.column_int64(1)), TRY(rows.column_text(2)),
                    TRY(rows.column_text(3)), TRY(rows.column_text(4))});
  }
  std::vector<AgentRunEvent> events;
  events.reserve(read.size());
  // Sequences must run 0, 1, 2 and so on. Stored 0, 1, 3 fails at 3, where 2 was expected, and a
  // repeated number or a ledger that does not start at 0 fails the same way.
  std::int64_t expected = 0;
  for (Row& row : read) {
    if (row.sequence != expected)
      return std::unexpected(invalid("Document Agent Run event sequence has a gap"));
    ++expected;
    AgentRunEvent event;
    event.event_type = TRY(decode_event_type(row.type));
    event.payload = core::agent_run::JsonPayload(TRY(from_json_result(core::json::parse_value(row.payload))));
    event.created_at = TRY(parse_timestamp(row.created_at));
    event.event_id = std::move(row.event_id);
    event.run_id = std::string(run_id);
    event.sequence = row.sequence;
    TRY(event.validate());
    events.push_back(std::move(event));
  }
  return events;
}

// Unlike load_run, which returns an empty optional for an absent row, this treats a missing
// checkpoint as invalid data. The size is queried first, so an oversized checkpoint is never
// fetched.
StorageResult<AgentRunCheckpoint> load_checkpoint(Database& db, std::string_view run_id) {
  Statement size = TRY(
      db.prepare("SELECT length(CAST(checkpoint_json AS BLOB)) FROM task_run_checkpoints WHERE run_id = ?1"));
  TRY(size.bind_all(run_id));
  if (!TRY(size.step())) return std::unexpected(invalid("Document Agent Run has no checkpoint"));
  if (TRY(size.column_int64(0)) > kMaxCheckpointBytes) {
    return std::unexpected(invalid("Document Agent checkpoint exceeds its persistence bound"));
  }
  Statement row = TRY(db.prepare(
      "SELECT event_sequence, checkpoint_json, checkpoint_hash FROM task_run_checkpoints WHERE run_id = ?1"));
  TRY(row.bind_all(run_id));
  if (!TRY(row.step())) return std::unexpected(invalid("Document Agent Run has no checkpoint"));
  const std::int64_t event_sequence = TRY(row.column_int64(0));
  const std::string text = TRY(row.column_text(1));
  const std::string stored_hash = TRY(row.column_text(2));
  AgentRunCheckpoint checkpoint = TRY(from_json_result(core::agent_run::parse_checkpoint(text)));
  // The hash is computed from the decoded checkpoint, not from the stored text. The run id and
  // event sequence are held both in columns and inside the JSON, so each pair is compared as well;
  // a checkpoint copied under another run's id is refused here.
  const std::string hash = TRY(checkpoint.checkpoint_hash());
  if (checkpoint.run.contract.run_id != run_id || checkpoint.event_sequence != event_sequence ||
      hash != stored_hash) {
    return std::unexpected(invalid("Document Agent checkpoint identity or Hash is invalid"));
  }
  TRY(checkpoint.validate());
  return checkpoint;
}

}  // namespace

StorageResult<AgentRunState> decode_run_state(std::string_view text) {
  if (auto state = core::agent_run::agent_run_state_from_stored_name(text)) return *state;
  return std::unexpected(invalid(fmt::format("unknown persisted Document Agent Run state {}", text)));
}

StorageResult<AgentRunEventType> decode_event_type(std::string_view text) {
  if (auto type = core::agent_run::event_type_from_stored_name(text)) return *type;
  return std::unexpected(invalid(fmt::format("unknown persisted Document Agent event type {}", text)));
}

// The limit is in bytes and inclusive: with a limit of 100, a text of 100 bytes passes and one of
// 101 is refused. The text is taken by value and handed back, so callers can move it through
// without a copy.
StorageResult<std::string> bounded_text(std::string text, std::int64_t max_bytes, std::string_view label) {
  if (static_cast<std::int64_t>(text.size()) > max_bytes) {
    return std::unexpected(invalid(fmt::format("Document Agent {} exceeds its persistence bound", label)));
  }
  return text;
}

StorageResult<std::string> serialize_bounded(const core::agent_run::AgentRunInterruption& value,
                                             std::int64_t max_bytes, std::string_view label) {
  std::string text = TRY(from_json_result(core::agent_run::interruption_text(value)));
  return bounded_text(std::move(text), max_bytes, label);
}

// The contract and its hash are written here and left alone by update_run, so they stay as
// inserted for as long as the run is changed through these functions.
StorageResult<void> insert_run(Database& db, const AgentRun& run) {
  TRY(run.validate());
  std::string contract = TRY(from_json_result(core::agent_run::contract_text(run.contract)));
  contract = TRY(bounded_text(std::move(contract), kMaxContractBytes, "Run Contract"));
  const std::optional<std::string> interruption = TRY(interruption_column(run));
  const core::agent_run::DocumentAgentRunContract& c = run.contract;
  Statement insert = TRY(db.prepare(
      "INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, contract_json, "
      "contract_hash, state, model_turns, tool_calls, interruption_json, started_at, updated_at, ended_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"));
  TRY(insert.bind_all(c.run_id, c.task_id, c.attempt, c.protocol_version, c.runtime_version, contract,
                      run.contract_hash, core::agent_run::agent_run_state_stored_name(run.state),
                      run.model_turns, run.tool_calls, interruption, format_timestamp(run.started_at),
                      format_timestamp(run.updated_at), optional_stored_time(run.ended_at)));
  return insert.run();
}

// Writes only the parts of a run that change. The contract hash in the WHERE clause makes the
// update match nothing when the caller's run carries another contract than the stored one.
StorageResult<void> update_run(Database& db, const AgentRun& run) {
  TRY(run.validate());
  const std::optional<std::string> interruption = TRY(interruption_column(run));
  Statement update = TRY(db.prepare(
      "UPDATE task_runs SET state = ?1, model_turns = ?2, tool_calls = ?3, interruption_json = ?4, "
      "updated_at = ?5, ended_at = ?6 WHERE run_id = ?7 AND contract_hash = ?8"));
  TRY(update.bind_all(core::agent_run::agent_run_state_stored_name(run.state), run.model_turns,
                      run.tool_calls, interruption, format_timestamp(run.updated_at),
                      optional_stored_time(run.ended_at), run.contract.run_id, run.contract_hash));
  TRY(update.run());
  // Zero changed rows is not an SQL error, so it has to be looked for: it means the run id is
  // absent or its contract hash differs. The count belongs to the latest change on the connection,
  // so it must be read before another statement writes.
  if (db.last_changes() != 1)
    return std::unexpected(invalid("Document Agent Run identity changed during update"));
  return {};
}

// Many failures here share the InvalidData code, so only the message tells a full ledger from
// damaged data. The bound text also comes from load_events, so true says that a ledger limit was
// met, not which call met it.
bool is_active_ledger_exhausted(const StorageError& error) {
  if (error.code() != StorageErrc::InvalidData) return false;
  const auto* text = std::get_if<std::string>(&error.payload());
  return text != nullptr && (*text == kEventCountExhausted || *text == kLedgerBound);
}

// leaves_in is the state the run has after this event, and it selects the payload bound: an event
// that leaves the run active is held to the active bound, one that ends it to the total bound. The
// sequence is taken as given, so callers get it from next_event_sequence first.
StorageResult<void> insert_event(Database& db, const AgentRunEvent& event, AgentRunState leaves_in) {
  TRY(event.validate());
  const std::string payload =
      TRY(bounded_text(event.payload.text(), kMaxEventPayloadBytes, "Run event payload"));
  const std::int64_t room =
      core::agent_run::is_active_state(leaves_in) ? kMaxActivePayloadBytes : kMaxPayloadBytesTotal;
  Statement total = TRY(db.prepare(
      "SELECT COALESCE(SUM(length(CAST(payload_json AS BLOB))), 0) FROM task_run_events WHERE run_id = ?1"));
  TRY(total.bind_all(event.run_id));
  TRY(total.step());
  // The new payload is added to what is already stored, and reaching the bound exactly is allowed.
  // With room for 1000 bytes and 900 stored, a payload of 100 fits and one of 101 is refused.
  if (TRY(total.column_int64(0)) + static_cast<std::int64_t>(payload.size()) > room) {
    return std::unexpected(invalid(std::string(kLedgerBound)));
  }
  Statement insert = TRY(db.prepare(
      "INSERT INTO task_run_events (event_id, run_id, sequence, event_type, payload_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TRY(insert.bind_all(event.event_id, event.run_id, event.sequence,
                      core::agent_run::event_type_stored_name(event.event_type), payload,
                      format_timestamp(event.created_at)));
  return insert.run();
}

StorageResult<void> upsert_checkpoint(Database& db, const AgentRunCheckpoint& checkpoint) {
  TRY(checkpoint.validate());
  std::string text = TRY(from_json_result(core::agent_run::checkpoint_text(checkpoint)));
  text = TRY(bounded_text(std::move(text), kMaxCheckpointBytes, "Run checkpoint"));
  const std::string hash = TRY(checkpoint.checkpoint_hash());
  // The conflict clause replaces the run's earlier checkpoint, so the table holds the latest one
  // and not a history. updated_at is the run's own time, not the time of the write.
  Statement upsert = TRY(
      db.prepare("INSERT INTO task_run_checkpoints (run_id, event_sequence, checkpoint_json, "
                 "checkpoint_hash, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(run_id) DO UPDATE SET event_sequence = "
                 "excluded.event_sequence, "
                 "checkpoint_json = excluded.checkpoint_json, checkpoint_hash = excluded.checkpoint_hash, "
                 "updated_at = excluded.updated_at"));
  TRY(upsert.bind_all(checkpoint.run.contract.run_id, checkpoint.event_sequence, text, hash,
                      format_timestamp(checkpoint.run.updated_at)));
  return upsert.run();
}

StorageResult<std::int64_t> next_event_sequence(Database& db, std::string_view run_id,
                                                AgentRunState leaves_in) {
  // An empty ledger has a NULL maximum, which becomes -1 and gives 0 as the first sequence; a
  // ledger ending at 4 gives 5. Nothing is reserved, so a second call before the insert returns
  // the same number.
  Statement query =
      TRY(db.prepare("SELECT COALESCE(MAX(sequence), -1) + 1 FROM task_run_events WHERE run_id = ?1"));
  TRY(query.bind_all(run_id));
  TRY(query.step());
  const std::int64_t next = TRY(query.column_int64(0));
  // Counting starts at 0, so the last sequence of a full ledger is the event limit minus one. A
  // run left active stops at its own last sequence instead.
  const std::int64_t last =
      core::agent_run::is_active_state(leaves_in) ? kLastActiveEventSequence : kMaxEventsPerRun - 1;
  if (next < 0 || next > last) return std::unexpected(invalid(std::string(kEventCountExhausted)));
  return next;
}

// An absent run is an empty optional, not an error; callers that need the run turn that into
// not_found themselves.
StorageResult<std::optional<AgentRun>> load_run(Database& db, std::string_view run_id) {
  Statement sizes = TRY(db.prepare(
      "SELECT length(CAST(contract_json AS BLOB)), length(CAST(COALESCE(interruption_json, '') AS BLOB)) "
      "FROM task_runs WHERE run_id = ?1"));
  TRY(sizes.bind_all(run_id));
  if (!TRY(sizes.step())) return std::optional<AgentRun>();
  if (TRY(sizes.column_int64(0)) > kMaxContractBytes || TRY(sizes.column_int64(1)) > kMaxInterruptionBytes) {
    return std::unexpected(invalid("Document Agent Run row exceeds its persistence bound"));
  }
  Statement row = TRY(db.prepare(
      "SELECT task_id, attempt, protocol_version, runtime_version, contract_json, contract_hash, state, "
      "model_turns, tool_calls, interruption_json, started_at, updated_at, ended_at FROM task_runs "
      "WHERE run_id = ?1"));
  TRY(row.bind_all(run_id));
  if (!TRY(row.step())) return std::optional<AgentRun>();
  const std::string task_id = TRY(row.column_text(0));
  const std::int64_t attempt = TRY(row.column_int64(1));
  const std::string protocol = TRY(row.column_text(2));
  const std::uint32_t runtime = TRY(column_u32(row, 3));
  const std::string contract_json = TRY(row.column_text(4));
  AgentRun run;
  run.contract_hash = TRY(row.column_text(5));
  const std::string state = TRY(row.column_text(6));
  run.model_turns = TRY(column_u32(row, 7));
  run.tool_calls = TRY(column_u32(row, 8));
  const std::optional<std::string> interruption = TRY(row.column_optional_text(9));
  const std::string started_at = TRY(row.column_text(10));
  const std::string updated_at = TRY(row.column_text(11));
  const std::optional<std::string> ended_at = TRY(row.column_optional_text(12));

  run.contract = TRY(from_json_result(core::agent_run::parse_contract(contract_json)));
  run.state = TRY(decode_run_state(state));
  if (interruption)
    run.interruption = TRY(from_json_result(core::agent_run::parse_interruption(*interruption)));
  run.started_at = TRY(parse_timestamp(started_at));
  run.updated_at = TRY(parse_timestamp(updated_at));
  run.ended_at = TRY(parse_optional_stored_time(ended_at));
  const core::agent_run::DocumentAgentRunContract& c = run.contract;
  // These columns repeat fields of the contract JSON. Comparing them catches a row in which one
  // side was changed without the other, such as attempt 2 in the column and attempt 1 in the
  // contract.
  if (c.run_id != run_id || c.task_id != task_id || c.attempt != attempt || c.protocol_version != protocol ||
      c.runtime_version != runtime) {
    return std::unexpected(invalid("Document Agent Run row has inconsistent immutable identity"));
  }
  TRY(run.validate());
  return std::optional<AgentRun>(std::move(run));
}

// Latest means the highest attempt number, not the newest start time.
StorageResult<std::optional<AgentRun>> load_latest_run(Database& db, std::string_view task_id) {
  Statement query =
      TRY(db.prepare("SELECT run_id FROM task_runs WHERE task_id = ?1 ORDER BY attempt DESC LIMIT 1"));
  TRY(query.bind_all(task_id));
  if (!TRY(query.step())) return std::optional<AgentRun>();
  const std::string run_id = TRY(query.column_text(0));
  return load_run(db, run_id);
}

StorageResult<AgentRunDetail> load_run_detail(Database& db, std::string_view run_id) {
  std::optional<AgentRun> run = TRY(load_run(db, run_id));
  if (!run) return std::unexpected(StorageError::not_found("task run", std::string(run_id)));
  std::vector<AgentRunEvent> events = TRY(load_events(db, run_id));
  AgentRunCheckpoint checkpoint = TRY(load_checkpoint(db, run_id));
  // This must come before the comparison below, which takes the first and last events and may not
  // do so on an empty vector.
  if (events.empty()) return std::unexpected(invalid(std::string(kDisagree)));
  std::uint64_t dispatched = 0;
  std::uint64_t tools = 0;
  std::size_t created = 0;
  for (const AgentRunEvent& event : events) {
    if (event.event_type == AgentRunEventType::ModelCallDispatched) ++dispatched;
    if (event.event_type == AgentRunEventType::ToolCallCompleted) ++tools;
    if (event.event_type == AgentRunEventType::RunCreated) ++created;
  }
  if (dispatched > UINT32_MAX) return std::unexpected(invalid("Document Agent model event count overflow"));
  if (tools > UINT32_MAX) return std::unexpected(invalid("Document Agent tool event count overflow"));
  // The run's counters are checked against the ledger: model_turns of 3 needs exactly three
  // ModelCallDispatched events, and tool_calls is matched to ToolCallCompleted likewise. The first
  // event must be RunCreated and the only one of its type, and the checkpoint must hold an equal
  // run and point at the last event. A writer that updates one table and not the others makes the
  // run unreadable here.
  const bool agree = *run == checkpoint.run && events.back().sequence == checkpoint.event_sequence &&
                     events.front().event_type == AgentRunEventType::RunCreated && created == 1 &&
                     run->model_turns == dispatched && run->tool_calls == tools;
  if (!agree) return std::unexpected(invalid(std::string(kDisagree)));
  return AgentRunDetail{*std::move(run), std::move(checkpoint), std::move(events)};
}

// Ends the task's latest run with the review's outcome. The successor is built and checked as a
// copy beside the loaded detail, so a refused transition returns before anything is written.
StorageResult<AgentRunDetail> end_reviewed_run(Database& db, std::string_view task_id, bool accepted,
                                               core::Timestamp now) {
  const std::optional<AgentRun> latest = TRY(load_latest_run(db, task_id));
  if (!latest) return std::unexpected(StorageError::not_found("task run", std::string(task_id)));
  const std::string run_id = latest->contract.run_id;
  const AgentRunDetail detail = TRY(load_run_detail(db, run_id));
  AgentRun next = detail.run;
  // Time may not run backwards within a run: if it was last updated at 10:05 and the clock now
  // says 10:03, 10:05 is used for the run and for the event.
  const core::Timestamp at = std::max(now, next.updated_at);
  if (accepted) {
    TRY(next.complete_accepted(at));
  } else {
    TRY(next.complete_rejected(at));
  }
  TRY(AgentRun::validate_successor(detail.run, next));
  const nlohmann::json payload = {{"reviewOutcome", accepted ? "accepted" : "rejected"}};
  TRY(validate_run_step_event(detail, next, AgentRunEventType::StateChanged, payload));
  const std::int64_t sequence = TRY(next_event_sequence(db, run_id, next.state));
  const AgentRunEvent event = TRY(AgentRunEvent::create(run_id, sequence, AgentRunEventType::StateChanged,
                                                        core::agent_run::JsonPayload(payload), at));
  // The checkpoint takes the same sequence as the new event and the same run as the row, which is
  // what load_run_detail compares. Its payload is carried over unchanged from the previous
  // checkpoint.
  const AgentRunCheckpoint checkpoint =
      TRY(AgentRunCheckpoint::create(next, sequence, detail.checkpoint.payload));
  TRY(update_run(db, next));
  TRY(insert_event(db, event, next.state));
  TRY(upsert_checkpoint(db, checkpoint));
  // Reading everything back puts the three writes through the full agreement check. An error here
  // comes after the writes were made, so the caller must still undo them.
  return load_run_detail(db, run_id);
}

}  // namespace orvo::storage::agent_run_repository
