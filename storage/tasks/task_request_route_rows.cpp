// Scope request rows and model route rows.

#include <fmt/format.h>

#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/scope/scope_rules.h"
#include "core/text/utf8.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/tasks/task_repository.h"

namespace orvo::storage {
namespace {

using core::task::AgentModelRoute;
using core::task::AgentModelRouteKind;
using core::task::AgentScopeRequest;

// decode turns a position in this table straight into the enum value, and
// scope_request_kind_column indexes it the other way, so the order must follow the enumerators.
// "edit_document" at index 2 loads as the enumerator with value 2; swapping two texts would
// silently change the meaning of rows already stored.
constexpr std::array<std::string_view, 4> kKindColumns = {"edit_selection", "edit_blocks", "edit_document",
                                                          "insert_after_anchor"};
// Follows the same index rule as the kinds. The text "pending" is also written out in SQL by the
// loader and by the statements that resolve a request, so changing it here alone would stop those
// from matching new rows.
constexpr std::array<std::string_view, 4> kRequestStatusColumns = {"pending", "approved", "answer_only",
                                                                   "cancelled"};

// Searches the table for an exact, case-sensitive match and casts its index to Enum. A text
// outside the table becomes an invalid-data error naming what was being read, so an unknown stored
// value never turns into a default.
template <class Enum, std::size_t N>
StorageResult<Enum> decode(std::string_view text, const std::array<std::string_view, N>& columns,
                           std::string_view what) {
  for (std::size_t i = 0; i < N; ++i) {
    if (columns[i] == text) return static_cast<Enum>(i);
  }
  return std::unexpected(StorageError::invalid_data(fmt::format("unknown persisted {} {}", what, text)));
}

// Every broken route rule gives this same error, so the caller learns that the route was refused
// but not which field caused it.
std::unexpected<StorageError> invalid_route() {
  return std::unexpected(StorageError::invalid_data("task model route is invalid"));
}

// Covers 0x00 to 0x1F and 0x7F to 0x9F. The plain space 0x20 and the no-break space 0xA0 fall
// outside both ranges, so hosts need their separate whitespace test.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Valid UTF-8 with every character passing `allowed`.
template <class Allowed>
bool every_char(std::string_view text, Allowed allowed) {
  // The step is the decoded length, not one byte: a two-byte character at offset 0 moves i to 2. A
  // malformed sequence ends the walk with false. Empty text passes, which is why the callers test
  // for it first.
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = core::text::decode_utf8_at(text, i);
    if (!decoded || !allowed(decoded->code_point)) return false;
    i += decoded->length;
  }
  return true;
}

// The limit of 255 counts bytes, not characters. Refusing '#', '/', '?' and '@' keeps paths,
// queries, fragments and user names out of the stored host, while a colon is still accepted, so a
// port may follow.
bool valid_host(std::string_view host) {
  return !host.empty() && host.size() <= 255 && every_char(host, [](char32_t c) {
    return !core::text::is_unicode_whitespace(c) && !is_control(c) && c != '#' && c != '/' && c != '?' &&
           c != '@';
  });
}

// Spaces inside the name are allowed but not around it: " m1" has 3 bytes and trims to 2, so the
// sizes differ and it is refused. The 256 limit is in bytes as well.
bool valid_model(std::string_view model) {
  return !model.empty() && model.size() <= 256 &&
         every_char(model, [](char32_t c) { return !is_control(c); }) &&
         core::text::trim_unicode_whitespace(model).size() == model.size();
}

}  // namespace

// Indexes the table without a range check, so a new enumerator needs its text in the table before
// any row can use it.
std::string_view scope_request_kind_column(core::task::AgentScopeRequestKind kind) {
  return kKindColumns[static_cast<std::size_t>(kind)];
}
std::string_view scope_request_status_column(core::task::AgentScopeRequestStatus status) {
  return kRequestStatusColumns[static_cast<std::size_t>(status)];
}

// Writes the row as given and checks nothing itself; save_scope_request validates the request
// first. The Block ids go in as a JSON array in their list order, which matters because an
// exact-selection request is compared in order. An empty list is stored as an empty array.
StorageResult<void> insert_scope_request(Database& db, const AgentScopeRequest& r) {
  core::json::JsonWriter blocks;
  blocks.begin_array();
  for (const std::string& id : r.block_ids) blocks.string(id);
  blocks.end_array();
  Statement insert =
      TRY(db.prepare("INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, "
                     "block_ids_json, anchor_block_id, "
                     "reason, status, child_task_id, created_at, resolved_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                     "?6, ?7, ?8, ?9, ?10, "
                     "?11)"));
  std::optional<std::string> resolved;
  if (r.resolved_at) resolved = format_timestamp(*r.resolved_at);
  TRY(insert.bind_all(r.id, r.task_id, scope_request_kind_column(r.kind), r.document_id, blocks.text(),
                      r.anchor_block_id, r.reason, scope_request_status_column(r.status), r.child_task_id,
                      format_timestamp(r.created_at), resolved));
  return insert.run();
}

// Returns the latest request of the task, or the latest pending one when pending_only is set. No
// matching row is an empty optional, while a row that cannot be decoded is an error, so callers
// can tell absence from damage.
StorageResult<std::optional<AgentScopeRequest>> load_scope_request_with_filter(Database& db,
                                                                               std::string_view task_id,
                                                                               bool pending_only) {
  // Only a fixed piece of SQL is formatted in; the task id stays a bound parameter. The highest
  // rowid decides which row is latest, not the created_at text.
  Statement query = TRY(db.prepare(fmt::format(
      "SELECT request_id, kind, document_id, block_ids_json, anchor_block_id, reason, status, child_task_id, "
      "created_at, resolved_at FROM task_scope_requests WHERE task_id = ?1{} ORDER BY rowid DESC LIMIT 1",
      pending_only ? " AND status = 'pending'" : "")));
  TRY(query.bind_all(task_id));
  if (!TRY(query.step())) return std::optional<AgentScopeRequest>();
  AgentScopeRequest r;
  // The column numbers below follow the SELECT list, so adding or moving a column there means
  // renumbering them here.
  r.id = TRY(query.column_text(0));
  r.task_id = std::string(task_id);
  const std::string kind = TRY(query.column_text(1));
  r.document_id = TRY(query.column_text(2));
  const std::string blocks = TRY(query.column_text(3));
  r.anchor_block_id = TRY(query.column_optional_text(4));
  r.reason = TRY(query.column_text(5));
  const std::string status = TRY(query.column_text(6));
  r.child_task_id = TRY(query.column_optional_text(7));
  const std::string created_at = TRY(query.column_text(8));
  const auto resolved_at = TRY(query.column_optional_text(9));

  r.kind = TRY(decode<core::task::AgentScopeRequestKind>(kind, kKindColumns, "scope request kind"));
  const core::json::Node list = TRY(from_json_result(core::json::parse(blocks)));
  r.block_ids = TRY(from_json_result(core::json::read_list(list, core::json::read_string)));
  r.status =
      TRY(decode<core::task::AgentScopeRequestStatus>(status, kRequestStatusColumns, "scope request status"));
  r.created_at = TRY(parse_timestamp(created_at));
  if (resolved_at) r.resolved_at = TRY(parse_timestamp(*resolved_at));
  // Runs last because it needs the complete request. It is the same check save_scope_request makes
  // before storing, so a row that no longer meets the rules fails to load.
  TRY(r.validate());
  return std::optional<AgentScopeRequest>(std::move(r));
}

// A route has two legal shapes: platform with none of the four detail fields, or the other kind
// with all four. A platform route that names a model is refused, and so is a byok route without a
// fallback reason. Attempts count from 1.
StorageResult<void> validate_model_route(const AgentModelRoute& r) {
  if (r.attempt < 1) return invalid_route();
  if (r.route == AgentModelRouteKind::Platform) {
    if (r.fallback_reason || r.endpoint_host || r.model || r.configuration_fingerprint)
      return invalid_route();
    return {};
  }
  // Each optional is tested before it is dereferenced, so the order within this condition matters.
  if (!r.fallback_reason || !r.endpoint_host || !valid_host(*r.endpoint_host) || !r.model ||
      !valid_model(*r.model) || !r.configuration_fingerprint ||
      !core::scope::is_lower_digest(*r.configuration_fingerprint)) {
    return invalid_route();
  }
  return {};
}

// Stores one row per task and attempt, and only for the task's current attempt. It checks the
// attempt and the change of route; the rules on the fields themselves are in validate_model_route.
StorageResult<void> upsert_model_route(Database& db, std::string_view task_id, const AgentModelRoute& r) {
  Statement attempt_query = TRY(db.prepare("SELECT attempt FROM tasks WHERE task_id = ?1"));
  TRY(attempt_query.bind_all(task_id));
  if (!TRY(attempt_query.step()))
    return std::unexpected(StorageError::not_found("task", std::string(task_id)));
  // The attempts must be equal: with the task at attempt 3, a route reported late for attempt 2 is
  // refused and cannot touch the older row.
  if (TRY(attempt_query.column_int64(0)) != r.attempt) {
    return std::unexpected(StorageError::invalid_data("task model route attempt is stale"));
  }
  // On a conflict the WHERE lets through two cases: the same route again, which in effect only
  // refreshes updated_at, and a move from platform to byok. IS is needed because the detail
  // columns may be NULL; with = a repeated platform route would compare as NULL and be refused.
  Statement upsert = TRY(db.prepare(
      "INSERT INTO task_model_routes (task_id, attempt, route, fallback_reason, endpoint_host, model, "
      "configuration_fingerprint, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "ON CONFLICT(task_id, attempt) DO UPDATE SET route = excluded.route, fallback_reason = "
      "excluded.fallback_reason, endpoint_host = excluded.endpoint_host, model = excluded.model, "
      "configuration_fingerprint = excluded.configuration_fingerprint, updated_at = excluded.updated_at "
      "WHERE (task_model_routes.route = excluded.route AND task_model_routes.fallback_reason IS "
      "excluded.fallback_reason AND task_model_routes.endpoint_host IS excluded.endpoint_host AND "
      "task_model_routes.model IS excluded.model AND task_model_routes.configuration_fingerprint IS "
      "excluded.configuration_fingerprint) OR (task_model_routes.route = 'platform' AND excluded.route = "
      "'byok')"));
  std::optional<std::string_view> reason;
  if (r.fallback_reason) reason = core::task::agent_model_fallback_reason_store_text(*r.fallback_reason);
  TRY(upsert.bind_all(task_id, r.attempt, core::task::agent_model_route_kind_text(r.route), reason,
                      r.endpoint_host, r.model, r.configuration_fingerprint, format_timestamp(r.updated_at)));
  TRY(upsert.run());
  // When the WHERE above is false the upsert succeeds without changing a row, so the count is the
  // only sign of a refused change, such as byok back to platform or byok with another model.
  if (db.last_changes() != 1) {
    return std::unexpected(StorageError::invalid_data("task model route transition is invalid"));
  }
  return {};
}

// Picks the highest attempt, not the latest updated_at. The task's current attempt may have no
// route yet, so a caller that needs the current one must compare the returned attempt.
StorageResult<std::optional<AgentModelRoute>> load_latest_model_route(Database& db,
                                                                      std::string_view task_id) {
  Statement query = TRY(db.prepare(
      "SELECT attempt, route, fallback_reason, endpoint_host, model, configuration_fingerprint, updated_at "
      "FROM task_model_routes WHERE task_id = ?1 ORDER BY attempt DESC LIMIT 1"));
  TRY(query.bind_all(task_id));
  if (!TRY(query.step())) return std::optional<AgentModelRoute>();
  AgentModelRoute r;
  r.attempt = TRY(query.column_int64(0));
  const std::string route = TRY(query.column_text(1));
  const auto reason = TRY(query.column_optional_text(2));
  r.endpoint_host = TRY(query.column_optional_text(3));
  r.model = TRY(query.column_optional_text(4));
  r.configuration_fingerprint = TRY(query.column_optional_text(5));
  const std::string updated_at = TRY(query.column_text(6));
  // These texts must stay equal to what agent_model_route_kind_text writes and to the literals in
  // the upsert's WHERE.
  if (route == "platform") {
    r.route = AgentModelRouteKind::Platform;
  } else if (route == "byok") {
    r.route = AgentModelRouteKind::Byok;
  } else {
    return invalid_route();
  }
  // One reason is known here and any other text is an error. A new reason needs its own case, or
  // rows that store it will stop loading.
  if (reason) {
    if (*reason != core::task::agent_model_fallback_reason_store_text(
                       core::task::AgentModelFallbackReason::PersonalDailyQuotaExhausted)) {
      return std::unexpected(StorageError::invalid_data("task model fallback reason is invalid"));
    }
    r.fallback_reason = core::task::AgentModelFallbackReason::PersonalDailyQuotaExhausted;
  }
  r.updated_at = TRY(parse_timestamp(updated_at));
  return std::optional<AgentModelRoute>(std::move(r));
}

}  // namespace orvo::storage
