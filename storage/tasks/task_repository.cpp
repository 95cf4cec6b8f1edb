// Task and message rows, and the codec of the task enumerations.

#include "storage/tasks/task_repository.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/result.h"
#include "core/scope/scope_hash.h"
#include "core/scope/scope_json.h"
#include "core/tasks/task_origin.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

using core::task::AgentTask;
using core::task::TaskMessage;

// decode turns a position in this array into the enum value, so the order must follow
// TaskProposalStatus.
constexpr std::array<std::string_view, 4> kProposalStatusColumns = {"pending", "accepted", "rejected",
                                                                    "superseded"};
// Used in both directions: insert_message indexes it by role and load_messages decodes with it, so
// the order must follow TaskMessageRole. The text 'user' is also spelled out in the SQL of
// load_messages.
constexpr std::array<std::string_view, 4> kRoleColumns = {"user", "assistant", "system", "tool"};

// Looks for an exact match and casts its position to the enum: "accepted" sits at index 1 of the
// proposal texts and becomes the enumerator with value 1. Text that matches no entry is an error,
// never a default.
template <class Enum, std::size_t N>
StorageResult<Enum> decode(std::string_view text, const std::array<std::string_view, N>& columns,
                           std::string_view what) {
  for (std::size_t i = 0; i < N; ++i) {
    if (columns[i] == text) return static_cast<Enum>(i);
  }
  return std::unexpected(StorageError::invalid_data(fmt::format("unknown persisted {} {}", what, text)));
}

std::optional<std::string> optional_time(const std::optional<core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return format_timestamp(*t);
}

// Keeps absent and malformed apart: no text is a success holding an empty optional, while text
// that does not parse is an error.
StorageResult<std::optional<core::Timestamp>> parse_optional_timestamp(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<core::Timestamp>();
  return std::optional<core::Timestamp>(TRY(parse_timestamp(*text)));
}

}  // namespace

// This decoder and the four below each pair an enum with its column array. The template takes the
// two independently, so a wrong pairing would still compile and yield wrong values.
StorageResult<core::task::TaskEntryPoint> decode_entry_point(std::string_view text) {
  return decode<core::task::TaskEntryPoint>(text, kTaskEntryPointColumns, "task entry point");
}
StorageResult<core::task::TaskExecutionMode> decode_execution_mode(std::string_view text) {
  return decode<core::task::TaskExecutionMode>(text, kTaskModeColumns, "task execution mode");
}
StorageResult<core::task::TaskPurpose> decode_task_purpose(std::string_view text) {
  return decode<core::task::TaskPurpose>(text, kTaskPurposeColumns, "task purpose");
}
StorageResult<core::task::TaskStatus> decode_task_status(std::string_view text) {
  return decode<core::task::TaskStatus>(text, kTaskStatusColumns, "task status");
}
StorageResult<core::task::TaskProposalStatus> decode_proposal_status(std::string_view text) {
  return decode<core::task::TaskProposalStatus>(text, kProposalStatusColumns, "proposal status");
}

StorageResult<void> insert_task(Database& db, const AgentTask& t) {
  // The scope is written as JSON, but t.scope_hash is stored as given, not computed here.
  // load_task recomputes the hash and refuses the row on a difference, so the caller must have set
  // it from this same scope.
  const std::string scope_json = TRY(from_json_result(core::scope::task_scope_text(t.scope)));
  Statement insert = TRY(db.prepare(
      "INSERT INTO tasks (task_id, workspace_id, primary_document_id, scope_json, scope_hash, entry_point, "
      "execution_mode, task_purpose, origin_json, status, attempt, current_proposal_id, pause_reason, "
      "last_error, "
      "created_at, updated_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, "
      "?15, ?16, ?17)"));
  // The values follow the column list, ?1 to ?17. load_task selects the columns in the same order
  // and reads them by position, so a new column has to be added in both functions.
  TRY(insert.bind_all(t.id, t.workspace_id, t.primary_document_id, scope_json, t.scope_hash,
                      task_entry_point_column(t.entry_point), task_execution_mode_column(t.execution_mode),
                      task_purpose_column(t.task_purpose), core::task::task_origin_json(t.origin),
                      task_status_column(t.status), t.attempt, t.current_proposal_id, t.pause_reason,
                      t.last_error, format_timestamp(t.created_at), format_timestamp(t.updated_at),
                      optional_time(t.completed_at)));
  return insert.run();
}

StorageResult<void> validate_new_task(const AgentTask& task, const TaskMessage& initial_message,
                                      core::Timestamp now) {
  TRY(task.validate_immutable_identity(now));
  // A completion time or a current proposal would contradict a task that has not run yet, so both
  // optionals must be unset.
  if (task.status != core::task::TaskStatus::Queued || task.attempt != 0 || task.current_proposal_id ||
      task.completed_at) {
    return std::unexpected(
        StorageError::invalid_data("a new task must be queued at attempt zero without a proposal"));
  }
  TRY(initial_message.validate());
  // Sequence 0 is also what next_message_sequence gives for a task without messages, so later
  // messages continue from 1.
  if (initial_message.task_id != task.id || initial_message.sequence != 0 ||
      initial_message.role != core::task::TaskMessageRole::User ||
      initial_message.content != task.scope.instruction) {
    return std::unexpected(StorageError::invalid_data(
        "the initial task message must be sequence zero and match the Scope instruction"));
  }
  return {};
}

// A change to the scope, origin or any other column outside this list is not saved, even if the
// object passed in carries one. The row is found by id alone and overwritten whatever its present
// status, so the caller's transaction should also cover the read the new state is based on.
StorageResult<void> persist_task(Database& db, const AgentTask& t) {
  Statement update =
      TRY(db.prepare("UPDATE tasks SET status = ?1, attempt = ?2, current_proposal_id = ?3, pause_reason = "
                     "?4, last_error = ?5, "
                     "updated_at = ?6, completed_at = ?7 WHERE task_id = ?8"));
  TRY(update.bind_all(task_status_column(t.status), t.attempt, t.current_proposal_id, t.pause_reason,
                      t.last_error, format_timestamp(t.updated_at), optional_time(t.completed_at), t.id));
  TRY(update.run());
  // SQLite counts matched rows even when the values stay the same, so saving an unchanged task
  // still gives 1. Only an unknown id gives 0.
  if (db.last_changes() != 1) return std::unexpected(StorageError::not_found("task", t.id));
  return {};
}

StorageResult<std::optional<AgentTask>> load_task(Database& db, std::string_view task_id,
                                                  core::Timestamp now) {
  Statement query =
      TRY(db.prepare("SELECT task_id, workspace_id, primary_document_id, scope_json, scope_hash, "
                     "entry_point, execution_mode, "
                     "task_purpose, origin_json, status, attempt, current_proposal_id, pause_reason, "
                     "last_error, created_at, "
                     "updated_at, completed_at FROM tasks WHERE task_id = ?1"));
  TRY(query.bind_all(task_id));
  // No row is a success with an empty optional; required_task turns it into an error.
  if (!TRY(query.step())) return std::optional<AgentTask>();
  AgentTask t;
  // The indexes are positions in the SELECT list above, from 0 to 16. Enumerations, JSON and times
  // are first read as plain text and decoded once all columns are in hand.
  t.id = TRY(query.column_text(0));
  t.workspace_id = TRY(query.column_text(1));
  t.primary_document_id = TRY(query.column_optional_text(2));
  const std::string scope_json = TRY(query.column_text(3));
  t.scope_hash = TRY(query.column_text(4));
  const std::string entry_point = TRY(query.column_text(5));
  const std::string mode = TRY(query.column_text(6));
  const std::string purpose = TRY(query.column_text(7));
  const std::string origin = TRY(query.column_text(8));
  const std::string status = TRY(query.column_text(9));
  t.attempt = TRY(query.column_int64(10));
  t.current_proposal_id = TRY(query.column_optional_text(11));
  t.pause_reason = TRY(query.column_optional_text(12));
  t.last_error = TRY(query.column_optional_text(13));
  const std::string created_at = TRY(query.column_text(14));
  const std::string updated_at = TRY(query.column_text(15));
  const auto completed_at = TRY(query.column_optional_text(16));

  t.scope = TRY(from_json_result(core::scope::parse_task_scope(scope_json)));
  // The scope must name this row's task and hash to the stored value. A change to only one of
  // scope_json and scope_hash is therefore found on the next read.
  if (t.scope.task_id != t.id || TRY(core::scope::scope_hash(t.scope)) != t.scope_hash) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("task {} has a corrupt immutable Scope", t.id)));
  }
  t.entry_point = TRY(decode_entry_point(entry_point));
  t.execution_mode = TRY(decode_execution_mode(mode));
  t.task_purpose = TRY(decode_task_purpose(purpose));
  t.origin = TRY(from_json_result(core::task::parse_task_origin(origin)));
  t.status = TRY(decode_task_status(status));
  t.created_at = TRY(parse_timestamp(created_at));
  t.updated_at = TRY(parse_timestamp(updated_at));
  t.completed_at = TRY(parse_optional_timestamp(completed_at));
  // This has to follow the parsing of the scope, which supplies frozen_at. With a scope frozen at
  // 10:00, a clock showing 09:58 checks at 10:00, and one showing 10:05 checks at 10:05.
  TRY(t.validate_immutable_identity(std::max(now, t.scope.read_scope.frozen_at)));
  return std::optional<AgentTask>(std::move(t));
}

StorageResult<AgentTask> required_task(Database& db, std::string_view task_id, core::Timestamp now) {
  auto task = TRY(load_task(db, task_id, now));
  if (!task) return std::unexpected(StorageError::not_found("task", std::string(task_id)));
  // Moves the task out of the optional instead of copying it.
  return *std::move(task);
}

StorageResult<void> ensure_task_lookup_exists(Database& db, std::string_view table, std::string_view id) {
  std::string_view entity;
  // A bound parameter cannot stand for a table name, so the name becomes part of the SQL text and
  // this chain limits what it can be. Another table needs its own branch, with the word that
  // NotFound should carry.
  if (table == "workspaces") {
    entity = "workspace";
  } else if (table == "documents") {
    entity = "document";
  } else {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("unsupported task repository lookup table {}", table)));
  }
  // The table name is one of the two fixed texts above, never input.
  Statement query = TRY(db.prepare(fmt::format("SELECT 1 FROM {} WHERE id = ?1", table)));
  TRY(query.bind_all(id));
  if (!TRY(query.step()))
    return std::unexpected(StorageError::not_found(std::string(entity), std::string(id)));
  return {};
}

// Only builds the error and tests nothing; the caller decides that the state is wrong and wraps
// the result in std::unexpected.
StorageError invalid_task_state(const AgentTask& task, std::string_view operation) {
  return StorageError::invalid_task_state(task.id, std::string(operation),
                                          std::string(task_status_column(task.status)));
}

StorageResult<void> insert_message(Database& db, const TaskMessage& m) {
  TRY(m.validate());
  // The limits sit in the WHERE of an INSERT ... SELECT, so test and insert are one statement.
  // With 511 messages stored one more fits; with 512 the SELECT yields no row. With 4,194,000
  // bytes stored, a content of 304 bytes fits and one of 305 does not. The cast to BLOB makes
  // length count bytes rather than characters, and COALESCE gives 0 for a task without messages,
  // where SUM is NULL and the comparison would never hold.
  Statement insert = TRY(db.prepare(
      "INSERT INTO task_messages (message_id, task_id, sequence, role, content, created_at) "
      "SELECT ?1, ?2, ?3, ?4, ?5, ?6 WHERE (SELECT COUNT(*) FROM task_messages WHERE task_id = ?2) < ?7 "
      "AND (SELECT COALESCE(SUM(length(CAST(content AS BLOB))), 0) FROM task_messages WHERE task_id = ?2) "
      "<= ?8 - length(CAST(?5 AS BLOB))"));
  TRY(insert.bind_all(m.id, m.task_id, m.sequence, kRoleColumns[static_cast<std::size_t>(m.role)], m.content,
                      format_timestamp(m.created_at), kMaxTaskMessages, kMaxTaskMessageBytesTotal));
  TRY(insert.run());
  // A message over a limit is no SQL error: the statement runs and inserts nothing, so the change
  // count has to reveal it.
  if (db.last_changes() != 1) return std::unexpected(StorageError::task_message_too_large());
  return {};
}

// Continues from the highest number, not from the count, so gaps stay: 0, 1 and 5 give 6. The
// number is not reserved; a second call before the message is inserted returns the same one.
StorageResult<std::int64_t> next_message_sequence(Database& db, std::string_view task_id) {
  Statement query =
      TRY(db.prepare("SELECT COALESCE(MAX(sequence), -1) FROM task_messages WHERE task_id = ?1"));
  TRY(query.bind_all(task_id));
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so the result of
  // the step needs no test.
  TRY(query.step());
  const std::int64_t last = TRY(query.column_int64(0));
  // Tested before the addition because signed overflow is undefined.
  if (last == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(StorageError::invalid_data("task message sequence overflow"));
  }
  return last + 1;
}

StorageResult<std::vector<TaskMessage>> load_messages(Database& db, std::string_view task_id) {
  // The content must fit a byte limit and a character limit that depends on the role. length
  // counts characters on text and bytes on a BLOB: "é" as one code point is 1 character but 2
  // bytes in UTF-8. The condition is used twice in the query, to hold back the content and to flag
  // the row.
  static constexpr std::string_view kFits =
      "length(CAST(content AS BLOB)) <= ?2 AND length(content) <= CASE role WHEN 'user' THEN ?3 ELSE ?4 END";
  // The OVER () windows span all the task's messages, so every row, the first included, carries
  // the total count, the total bytes and a flag that is 1 if any message is too large. An
  // oversized content is replaced by NULL inside SQLite.
  Statement query = TRY(db.prepare(fmt::format(
      "SELECT message_id, sequence, role, CASE WHEN {0} THEN content END, created_at, COUNT(*) OVER (), "
      "COALESCE(SUM(length(CAST(content AS BLOB))) OVER (), 0), MAX(CASE WHEN {0} THEN 0 ELSE 1 END) OVER () "
      "FROM task_messages WHERE task_id = ?1 ORDER BY sequence",
      kFits)));
  TRY(query.bind_all(task_id, static_cast<std::int64_t>(core::task::kMaxMessageBytes),
                     static_cast<std::int64_t>(core::task::kMaxUserMessageCodePoints),
                     static_cast<std::int64_t>(core::task::kMaxOtherMessageCodePoints)));
  std::vector<TaskMessage> messages;
  while (TRY(query.step())) {
    const std::int64_t count = TRY(query.column_int64(5));
    const std::int64_t bytes = TRY(query.column_int64(6));
    const std::int64_t oversized = TRY(query.column_int64(7));
    auto content = TRY(query.column_optional_text(3));
    // Because the totals are already on the first row, a history over a limit fails before any
    // message is built, even if the oversized one comes last.
    if (count > kMaxTaskMessages || bytes > kMaxTaskMessageBytesTotal || oversized != 0 || !content) {
      return std::unexpected(StorageError::task_message_too_large());
    }
    // Reserved once, on the first row; the check above has already capped the count.
    if (messages.empty()) messages.reserve(static_cast<std::size_t>(count));
    TaskMessage m;
    m.id = TRY(query.column_text(0));
    // Taken from the argument, as the query filters on it and does not select it.
    m.task_id = std::string(task_id);
    m.sequence = TRY(query.column_int64(1));
    const std::string role = TRY(query.column_text(2));
    m.role = TRY(decode<core::task::TaskMessageRole>(role, kRoleColumns, "task message role"));
    m.content = *std::move(content);
    const std::string created_at = TRY(query.column_text(4));
    m.created_at = TRY(parse_timestamp(created_at));
    // Runs once all fields are set, so a stored message has to pass the same check as one being
    // inserted.
    TRY(m.validate());
    messages.push_back(std::move(m));
  }
  // A task without messages, or an unknown task id, gives an empty vector and no error.
  return messages;
}

}  // namespace orvo::storage
