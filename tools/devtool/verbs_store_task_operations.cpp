// The task store's write operations driven from a shell, each answering the
// task's detail (or the operation's own result) as JSON, so that their rows
// can be read and broken with the sqlite3 CLI: attempts, conversations and
// their sessions, write-scope requests, local-agent integrations and the
// external agents' writes.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/document.h"
#include "core/patch/patch_preview.h"
#include "core/result.h"
#include "core/tasks/local_agent.h"
#include "core/tasks/task_detail.h"
#include "core/tasks/task_message.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/local_agent_repository.h"
#include "storage/tasks/task_store.h"
#include "tools/devtool/task_operation_verbs.h"
#include "tools/devtool/task_verbs.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

using Args = std::span<const std::string_view>;
using core::json::Node;

// Shared ending of the branches that answer with a task's detail. A store error, or a failure to
// build the body, returns its text through TRY before out is assigned, so out is written only on
// success.
VerbResult detail_out(storage::StorageResult<core::task::AgentTaskDetail> detail, std::string& out) {
  const auto value = TRY(or_message(std::move(detail)));
  out = TRY(or_message(value.body())) + "\n";
  return {};
}

// The list form of detail_out, with the same two points of failure: the store's result first, then
// building the JSON body.
VerbResult details_out(storage::StorageResult<std::vector<core::task::AgentTaskDetail>> details,
                       std::string& out) {
  const auto value = TRY(or_message(std::move(details)));
  out = TRY(or_message(core::task::agent_task_details_body(value))) + "\n";
  return {};
}

// Both bounds are inclusive and count the arguments after PATH. For 1 and 2, one or two arguments
// pass, while none or three return the usage text.
std::expected<void, std::string> arity(Args args, std::size_t low, std::size_t high, std::string_view usage) {
  if (args.size() < low || args.size() > high) return std::unexpected(std::string(usage));
  return {};
}

// Tells a missing argument from an empty one: with one argument, index 1 gives nullopt, while an
// empty string passed as the second argument gives an engaged, empty value.
std::optional<std::string> optional_arg(Args args, std::size_t index) {
  if (args.size() <= index) return std::nullopt;
  return std::string(args[index]);
}

// A new task from the task input, its first message the scope's instruction.
std::expected<std::pair<core::task::AgentTask, core::task::TaskMessage>, std::string> new_task(
    storage::ProfileStore& store, std::string_view input) {
  // clock() returns a callable and the second pair of parentheses reads it. The time is read once
  // and reused below, so the task and its message are built from the same instant.
  const core::Timestamp now = store.clock()();
  core::task::AgentTask task = TRY(build_task(input, now, store.bootstrap_state().workspace_id));
  // The message needs the task's id and instruction, so the task is built first. create expects a
  // clock rather than a time, hence the lambda that keeps returning the captured now.
  auto message = core::task::TaskMessage::create(task.id, 0, core::task::TaskMessageRole::User,
                                                 task.scope.instruction, [now] { return now; });
  if (!message) return std::unexpected(message.error().message());
  // The task can be moved only now, because making the message still read its id and scope.
  return std::pair{std::move(task), *std::move(message)};
}

std::string integration_out(const core::task::LocalAgentIntegration& integration) {
  return core::task::local_agent_integration_json(integration) + "\n";
}

std::string draft_out(const core::task::LocalAgentDraftOutcome& outcome) {
  core::json::JsonWriter json;
  json.begin_object();
  // document_json already returns serialized JSON, so raw() puts it in place as it is; string()
  // would turn the document into quoted text.
  json.key("document").raw(core::model::document_json(outcome.document));
  json.key("replayed").boolean(outcome.replayed);
  json.end_object();
  return json.take() + "\n";
}

// Accepts only a complete unsigned decimal number. For "10x", from_chars stops at the x, so end
// falls short of the text's end and the value is refused. Empty text, "-1" and
// 18446744073709551616, one above the 64-bit maximum, fail through ec.
std::expected<std::uint64_t, std::string> parse_limit(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(fmt::format("bad LIMIT {}", text));
  return value;
}

// {"task": the task input, "proposal", "note", "integrationId", "requestId",
// "requestHash"}.
std::expected<storage::ExternalTaskProposalInput, std::string> read_external_input(
    storage::ProfileStore& store, std::string_view input) {
  // Reads the request strictly: the listed keys are required and unknown ones are refused. The
  // workspace and the current time are not part of the request; new_task takes them from the
  // store.
  const Node root = TRY(or_message(core::json::parse(input)));
  auto reader = TRY(or_message(core::json::ObjectReader::open(root, "struct ExternalTaskProposalInput",
                                                              core::json::UnknownKeys::Refuse)));
  // Both pointers refer to nodes inside root, so root has to stay alive until they have been
  // serialized below.
  const Node* task_node = TRY(or_message(reader.required("task")));
  const Node* proposal_node = TRY(or_message(reader.required("proposal")));
  storage::ExternalTaskProposalInput result{};
  result.note = TRY(or_message(reader.required_string("note")));
  result.integration_id = TRY(or_message(reader.required_string("integrationId")));
  result.request_id = TRY(or_message(reader.required_string("requestId")));
  result.request_hash = TRY(or_message(reader.required_string("requestHash")));
  // finish() comes after the last field has been read and before the task is built, so a problem
  // with the request's keys is reported ahead of one inside the task or the proposal.
  TRY(or_message(reader.finish()));
  // new_task takes text, as it does when the task is the whole of stdin, so the nested node is
  // serialized again before it is handed over.
  auto [task, message] = TRY(new_task(store, core::json::to_value(*task_node).dump()));
  result.task = std::move(task);
  result.message = std::move(message);
  result.proposal = TRY(
      or_message(core::patch::parse_patch_proposal(core::json::to_value(*proposal_node).dump()), "proposal"));
  return result;
}

}  // namespace

// Runs the one branch that matches verb. A branch checks its argument count before it indexes
// args, and parses any structured input before it calls a store, so malformed input ends the verb
// without a write. Each branch returns, and a name that matches none reaches the error at the end.
// The task and local-agent stores are both obtained up front, though most branches use one of
// them.
VerbResult store_task_operation_verb(storage::ProfileStore& store, std::string_view verb, Args args,
                                     std::string_view input, std::string& out) {
  storage::TaskStore tasks = store.tasks();
  storage::LocalAgentStore agents = store.local_agents();
  if (verb == "create-task") {
    TRY(arity(args, 0, 0, "create-task takes PATH and the task on stdin"));
    auto [task, message] = TRY(new_task(store, input));
    return detail_out(tasks.create_task(task, message), out);
  }
  // Related verbs share a branch when their arguments and answers have the same form. The
  // conditional below evaluates only the selected call, so just one of the two operations runs.
  if (verb == "begin-attempt" || verb == "queue-attempt") {
    TRY(arity(args, 1, 2, fmt::format("{} takes PATH TASK_ID [TURN]", verb)));
    // Without TURN this is empty, and the store is told that no turn was given rather than
    // receiving an empty string.
    const auto turn = optional_arg(args, 1);
    return detail_out(verb == "begin-attempt" ? tasks.begin_task_attempt(args[0], turn)
                                              : tasks.queue_task_attempt(args[0], turn),
                      out);
  }
  if (verb == "fail-task" || verb == "fail-queued") {
    TRY(arity(args, 2, 2, fmt::format("{} takes PATH TASK_ID ERROR", verb)));
    return detail_out(
        verb == "fail-task" ? tasks.fail_task(args[0], args[1]) : tasks.fail_queued_task(args[0], args[1]),
        out);
  }
  if (verb == "cancel-task") {
    TRY(arity(args, 1, 1, "cancel-task takes PATH TASK_ID"));
    return detail_out(tasks.cancel_task(args[0]), out);
  }
  if (verb == "save-answer") {
    TRY(arity(args, 1, 1, "save-answer takes PATH TASK_ID and the answer on stdin"));
    // The answer is stdin exactly as received; it is not parsed as JSON, so a trailing newline
    // from the shell is part of it. The last argument is left empty.
    return detail_out(tasks.save_conversation_answer(args[0], input, {}), out);
  }
  if (verb == "finish-conversation") {
    TRY(arity(args, 1, 1, "finish-conversation takes PATH TASK_ID"));
    return detail_out(tasks.finish_conversation_task(args[0]), out);
  }
  if (verb == "delete-session") {
    TRY(arity(args, 1, 2, "delete-session takes PATH ROOT_ID [WORKSPACE_ID]"));
    // The command line gives ROOT_ID first and the workspace second, but the store call below
    // takes them the other way round. With no second argument, the store's bootstrap workspace is
    // used.
    const std::string workspace = optional_arg(args, 1).value_or(store.bootstrap_state().workspace_id);
    const auto deleted = TRY(or_message(tasks.delete_conversation_session(workspace, args[0])));
    core::json::JsonWriter json;
    json.begin_object();
    // Both arrays are written even when they have no elements, so a reader of the output can rely
    // on the two keys being present.
    json.key("taskIds").begin_array();
    for (const std::string& id : deleted.task_ids) json.string(id);
    json.end_array();
    json.key("removedSourceFileIds").begin_array();
    for (const std::string& id : deleted.removed_source_file_ids) json.string(id);
    json.end_array();
    json.end_object();
    out = json.take() + "\n";
    return {};
  }
  if (verb == "save-scope-request") {
    TRY(arity(args, 0, 0, "save-scope-request takes PATH and the request on stdin"));
    const core::task::AgentScopeRequest request = TRY(read_scope_request(input));
    return detail_out(tasks.save_scope_request(request), out);
  }
  if (verb == "answer-scope-request" || verb == "cancel-scope-request") {
    TRY(arity(args, 1, 1, fmt::format("{} takes PATH TASK_ID", verb)));
    return detail_out(verb == "answer-scope-request" ? tasks.answer_scope_request(args[0])
                                                     : tasks.cancel_scope_request(args[0]),
                      out);
  }
  if (verb == "approve-scope-request") {
    TRY(arity(args, 1, 1, "approve-scope-request takes PATH PARENT_ID and the child task on stdin"));
    // stdin describes only the child; the parent is named by args[0]. The child gets its own id
    // and first message from new_task before the store is asked to attach it to the parent.
    auto [child, message] = TRY(new_task(store, input));
    return detail_out(tasks.create_scope_request_child_task(args[0], child, message), out);
  }
  if (verb == "workspace-draft-task") {
    TRY(arity(args, 0, 0, "workspace-draft-task takes PATH and {\"draft\",\"task\"} on stdin"));
    const Node root = TRY(or_message(core::json::parse(input)));
    // Exactly the keys draft and task are accepted. Both are fetched and finish() is called before
    // either is interpreted, so a missing or extra key is reported first.
    auto reader = TRY(or_message(
        core::json::ObjectReader::open(root, "struct WorkspaceDraftTask", core::json::UnknownKeys::Refuse)));
    const Node* draft_node = TRY(or_message(reader.required("draft")));
    const Node* task_node = TRY(or_message(reader.required("task")));
    TRY(or_message(reader.finish()));
    // The draft is read before the task is built, so when both are invalid the error is about the
    // draft. The "draft" argument goes to or_message with the error, as "document" and "proposal"
    // do elsewhere.
    const core::model::Document draft = TRY(or_message(core::model::read_document(*draft_node), "draft"));
    auto [task, message] = TRY(new_task(store, core::json::to_value(*task_node).dump()));
    return detail_out(tasks.create_workspace_draft_task(draft, task, message), out);
  }
  if (verb == "agent-create") {
    TRY(arity(args, 5, 5, "agent-create takes PATH ID PROFILE_ID LABEL PERMISSION HASH"));
    // PERMISSION is the fourth argument after PATH, hence args[3]. It is converted to its enum
    // value first, so an unknown word is refused before an integration is created.
    const auto permission = core::task::local_agent_permission_from_text(args[3]);
    if (!permission) return std::unexpected(fmt::format("unknown permission {}", args[3]));
    out = integration_out(TRY(
        or_message(agents.create_local_agent_integration(args[0], args[1], args[2], *permission, args[4]))));
    return {};
  }
  if (verb == "agent-get") {
    TRY(arity(args, 1, 1, "agent-get takes PATH ID"));
    out = integration_out(TRY(or_message(agents.get_local_agent_integration(args[0]))));
    return {};
  }
  if (verb == "agent-list") {
    TRY(arity(args, 1, 1, "agent-list takes PATH PROFILE_ID"));
    const auto listed = TRY(or_message(agents.list_local_agent_integrations(args[0])));
    // The array is joined by hand from elements that are already serialized. A comma precedes
    // every element but the first, so no integrations give [] and two give [a,b].
    std::string body = "[";
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (i != 0) body += ",";
      body += core::task::local_agent_integration_json(listed[i]);
    }
    out = body + "]\n";
    return {};
  }
  if (verb == "agent-revoke") {
    TRY(arity(args, 2, 2, "agent-revoke takes PATH ID PROFILE_ID"));
    // The call's result is only checked for an error. Success is answered with an empty object, so
    // the output is still valid JSON.
    TRY(or_message(agents.revoke_local_agent_integration(args[0], args[1])));
    out = "{}\n";
    return {};
  }
  if (verb == "agent-auth") {
    TRY(arity(args, 3, 3, "agent-auth takes PATH ID PROFILE_ID HASH"));
    out = integration_out(
        TRY(or_message(agents.authenticate_local_agent_integration(args[0], args[1], args[2]))));
    return {};
  }
  if (verb == "agent-documents") {
    TRY(arity(args, 1, 3, "agent-documents takes PATH WORKSPACE_ID [CURSOR|- [LIMIT]]"));
    std::optional<std::string_view> cursor;
    // The dash holds the cursor's place so that a LIMIT can follow it: "W - 10" means no cursor
    // and a limit of 10, while "W" alone leaves both unset.
    if (args.size() > 1 && args[1] != "-") cursor = args[1];
    std::optional<std::uint64_t> limit;
    if (args.size() > 2) limit = TRY(parse_limit(args[2]));
    out = core::task::local_agent_document_page_json(
              TRY(or_message(agents.list_local_agent_document_summaries(args[0], cursor, limit)))) +
          "\n";
    return {};
  }
  if (verb == "agent-draft") {
    TRY(arity(args, 3, 3, "agent-draft takes PATH INTEGRATION_ID REQUEST_ID HASH and a Document on stdin"));
    // The document is parsed in full before the store is called. The integration id, request id
    // and hash come from the command line, in the same order that agent-draft-replay expects.
    const core::model::Document document = TRY(or_message(core::model::parse_document(input), "document"));
    out = draft_out(TRY(or_message(agents.create_local_agent_draft(args[0], args[1], args[2], document))));
    return {};
  }
  if (verb == "agent-draft-replay" || verb == "agent-propose-replay") {
    // Replaying takes the request's three identifying values and reads nothing from stdin, so it
    // can be asked without resending the document or the proposal.
    TRY(arity(args, 3, 3, fmt::format("{} takes PATH INTEGRATION_ID REQUEST_ID HASH", verb)));
    if (verb == "agent-draft-replay") {
      const auto earlier = TRY(or_message(agents.replay_local_agent_draft(args[0], args[1], args[2])));
      // Finding no earlier result is a success that prints null, which lets a script tell it apart
      // from a store error.
      out = earlier ? draft_out(*earlier) : "null\n";
      return {};
    }
    const auto earlier = TRY(or_message(tasks.replay_external_task_proposal(args[0], args[1], args[2])));
    // body() is called only when an earlier task was found, and its own failure is still returned
    // as an error.
    out = earlier ? TRY(or_message(earlier->body())) + "\n" : "null\n";
    return {};
  }
  if (verb == "agent-propose") {
    TRY(arity(args, 0, 0, "agent-propose takes PATH and the proposal request on stdin"));
    // Unlike agent-draft, this verb takes the integration id, request id and hash from stdin,
    // together with the task and the proposal, so it accepts no arguments after PATH.
    const storage::ExternalTaskProposalInput request = TRY(read_external_input(store, input));
    return detail_out(tasks.create_external_task_proposal(request), out);
  }
  if (verb == "agent-tasks") {
    TRY(arity(args, 0, 2, "agent-tasks takes PATH [WORKSPACE_ID [DOCUMENT_ID]]"));
    const std::string workspace = optional_arg(args, 0).value_or(store.bootstrap_state().workspace_id);
    std::optional<std::string_view> document;
    // The document filter is positional, so it can be given only after an explicit workspace. With
    // one argument the filter stays empty; with none, the workspace falls back to the bootstrap
    // one as well.
    if (args.size() == 2) document = args[1];
    return details_out(agents.list_external_agent_tasks(workspace, document), out);
  }
  // Reached when no branch matched. A new verb routed to this function needs its own branch above,
  // or it ends here.
  return std::unexpected(fmt::format("unknown store verb {}", verb));
}

}  // namespace orvo::devtool
