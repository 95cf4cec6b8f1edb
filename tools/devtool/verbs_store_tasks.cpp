// `store get-task`, `list-tasks`, `record-route`, `recover` and
// `insert-task` (task_verbs.h): the task store driven from a shell, so that
// its rows can be read and broken with the sqlite3 CLI.

#include <fmt/format.h>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/tasks/task_detail.h"
#include "core/tasks/task_message.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"
#include "tools/devtool/task_verbs.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

using Args = std::span<const std::string_view>;
using core::json::Node;

// Turns stdin into a route under strict rules: unknown keys are refused, and the two enumerated
// texts must match exactly. Errors stay JsonError here, and the caller converts them to text with
// or_message.
core::json::JsonResult<core::task::AgentModelRoute> read_route(std::string_view text) {
  const Node root = TRY(core::json::parse(text));
  auto reader =
      TRY(core::json::ObjectReader::open(root, "struct AgentModelRoute", core::json::UnknownKeys::Refuse));
  core::task::AgentModelRoute route;
  route.attempt = TRY(reader.required_i64("attempt"));
  const std::string kind = TRY(reader.required_string("route"));
  // Only "byok" assigns the kind. "platform" is accepted but leaves the field as AgentModelRoute
  // initializes it, so changing that default would change what "platform" means here. Any other
  // text is an error.
  if (kind == "byok") {
    route.route = core::task::AgentModelRouteKind::Byok;
  } else if (kind != "platform") {
    return std::unexpected(core::json::JsonError{fmt::format("unknown route `{}`", kind)});
  }
  // An absent reason skips the block and leaves the field unset. A reason that is present must be
  // the one known text; anything else is refused rather than dropped.
  if (const auto reason = TRY(reader.optional_string("fallbackReason"))) {
    if (*reason != "personalDailyQuotaExhausted") {
      return std::unexpected(core::json::JsonError{fmt::format("unknown fallback reason `{}`", *reason)});
    }
    route.fallback_reason = core::task::AgentModelFallbackReason::PersonalDailyQuotaExhausted;
  }
  // These three may be absent, unlike attempt, route and updatedAt, whose absence is an error.
  route.endpoint_host = TRY(reader.optional_string("endpointHost"));
  route.model = TRY(reader.optional_string("model"));
  route.configuration_fingerprint = TRY(reader.optional_string("configurationFingerprint"));
  route.updated_at = TRY(reader.required_timestamp("updatedAt"));
  // Called once every known key has been read; a failure here refuses the whole route, so the
  // caller never gets a partly accepted one.
  TRY(reader.finish());
  return route;
}

// Both the store's result and the building of the JSON body can fail. Either error leaves through
// TRY before out is assigned.
VerbResult answer_detail(storage::StorageResult<core::task::AgentTaskDetail> detail, std::string& out) {
  const auto value = TRY(or_message(std::move(detail)));
  out = TRY(or_message(value.body())) + "\n";
  return {};
}

}  // namespace

VerbResult store_get_task_verb(storage::ProfileStore& store, Args args, std::string_view, std::string& out) {
  if (args.size() != 1) return std::unexpected(std::string("get-task takes PATH TASK_ID"));
  return answer_detail(store.tasks().get_task(args[0]), out);
}

// Zero arguments list the bootstrap workspace, one selects a workspace, and two also narrow the
// list to a document. A document therefore cannot be given without its workspace.
VerbResult store_list_tasks_verb(storage::ProfileStore& store, Args args, std::string_view,
                                 std::string& out) {
  if (args.size() > 2)
    return std::unexpected(std::string("list-tasks takes PATH [WORKSPACE_ID [DOCUMENT_ID]]"));
  const std::string workspace = args.empty() ? store.bootstrap_state().workspace_id : std::string(args[0]);
  std::optional<std::string_view> document;
  if (args.size() == 2) document = args[1];
  const auto details = TRY(or_message(store.tasks().list_tasks(workspace, document)));
  out = TRY(or_message(core::task::agent_task_details_body(details))) + "\n";
  return {};
}

VerbResult store_record_route_verb(storage::ProfileStore& store, Args args, std::string_view input,
                                   std::string& out) {
  if (args.size() != 1)
    return std::unexpected(std::string("record-route takes PATH TASK_ID and a route on stdin"));
  // The route is parsed before the store is called, so invalid stdin records nothing.
  const auto route = TRY(or_message(read_route(input)));
  TRY(or_message(store.tasks().record_task_model_route(args[0], route)));
  // Printed only after recording has succeeded. The payload is built from the task id and the
  // parsed route, not read back from the store; use get-task to see what was stored.
  out = core::task::agent_model_route_changed_payload(args[0], route) + "\n";
  return {};
}

// Recovery takes no workspace or task id, so it is asked of the task store as a whole. Tasks that
// could not be loaded are listed by id in the report instead of failing the verb, so a script
// should check that array as well as the exit result.
VerbResult store_recover_tasks_verb(storage::ProfileStore& store, Args args, std::string_view,
                                    std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("recover takes PATH"));
  const auto report = TRY(or_message(store.tasks().recover_interrupted_tasks()));
  core::json::JsonWriter json;
  json.begin_object();
  json.key("paused").integer(report.paused);
  json.key("unloadableTaskIds").begin_array();
  for (const std::string& id : report.unloadable_task_ids) json.string(id);
  json.end_array();
  json.end_object();
  out = json.take() + "\n";
  return {};
}

VerbResult store_insert_task_verb(storage::ProfileStore& store, Args args, std::string_view input,
                                  std::string& out) {
  if (!args.empty()) return std::unexpected(std::string("insert-task takes PATH and the task on stdin"));
  // One reading of the clock serves both the task and its first message, so their times cannot
  // differ. The lambda below hands that same instant to create.
  const core::Timestamp now = store.clock()();
  const core::task::AgentTask task = TRY(build_task(input, now, store.bootstrap_state().workspace_id));
  auto message = core::task::TaskMessage::create(task.id, 0, core::task::TaskMessageRole::User,
                                                 task.scope.instruction, [now] { return now; });
  if (!message) return std::unexpected(message.error().message());
  // The stored message comes from the task's own instruction, so stdin carries only the task. This
  // goes through insert_new_task, whereas the create-task verb calls create_task.
  return answer_detail(store.tasks().insert_new_task(task, *message), out);
}

}  // namespace orvo::devtool
