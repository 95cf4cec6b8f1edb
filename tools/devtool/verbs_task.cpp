// The task model's verbs: `task-new` (a task created from a scope, then
// transitions applied), `task-message` and `scope-request` (a record built
// from its fields and validated) and `answer-record` (a document answer read
// and written back). Each answers the record's JSON and a line feed, or the
// error's text (for a DomainError, the message, a line feed and the debug
// form).

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <map>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/document_answer.h"
#include "core/tasks/task_message.h"
#include "tools/devtool/devtool.h"
#include "tools/devtool/task_verbs.h"
#include "tools/devtool/verb_results.h"

namespace orvo::devtool {
namespace {

using core::json::Node;
using core::json::ObjectReader;
using core::task::AgentTask;

// Joins both forms of the error because a verb can hand back only one string.
std::string error_text(const core::DomainError& error) {
  return fmt::format("{}\n{}", error.message(), error.debug_string());
}

// Changes the error type from DomainError to text, so that TRY can hand a domain failure on from
// functions whose error is a std::string. The result is taken by value, which lets a task be moved
// out instead of copied.
template <class T>
std::expected<T, std::string> or_domain(core::DomainResult<T> result) {
  if (!result) return std::unexpected(error_text(result.error()));
  // A void result has no value to dereference, so success is returned as an empty expected.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

// Builds the table of accepted names by asking `text` for the values 0 to N-1. The enum must
// therefore number its values from 0 without gaps, and N must be their count: with TaskPurpose and
// N = 2, the table holds the texts of values 0 and 1. An enumerator added later stays out of the
// table until N is raised at the call.
template <class Enum, std::size_t N>
core::json::JsonResult<Enum> read_named(const Node& node, std::string_view (*text)(Enum)) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = text(static_cast<Enum>(i));
  return core::json::read_enum<Enum>(node, names);
}

std::expected<core::Timestamp, std::string> parse_now(std::string_view text) {
  auto parsed = core::Timestamp::parse_rfc3339(text);
  // The prefix tells which argument was at fault, since the parser knows only the text.
  if (!parsed) return std::unexpected("NOW: " + parsed.error().message);
  return *parsed;
}

// One transition named on the command line: "begin", "queue", "resume",
// "await:PROPOSAL", "fail:TEXT", "fail-queued:TEXT", "pause:REASON",
// "complete", "complete-without-proposal", "finish-conversation", "cancel".
std::expected<core::DomainResult<void>, std::string> apply(AgentTask& task, std::string_view op,
                                                           core::Timestamp now) {
  // Only the first colon separates, so "fail:a:b" gives the name "fail" and the text "a:b".
  // Without a colon, substr takes the whole operation as the name.
  const std::size_t colon = op.find(':');
  const std::string_view name = op.substr(0, colon);
  const std::string text =
      colon == std::string_view::npos ? std::string() : std::string(op.substr(colon + 1));
  const bool takes_text = name == "await" || name == "fail" || name == "fail-queued" || name == "pause";
  // The colon must be there exactly when the name takes a text: "fail" and "begin:x" are both
  // refused, while "fail:" passes with an empty text.
  if (takes_text != (colon != std::string_view::npos))
    return std::unexpected(fmt::format("bad operation `{}`", op));
  // From here on the task's own answer becomes the value of the outer expected. A transition the
  // task refuses is thus still a value here, and the caller has to test the inner result as well;
  // the outer error is kept for operations that could not be read.
  if (name == "begin") return task.begin_attempt(now);
  if (name == "queue") return task.queue_attempt(now);
  if (name == "resume") return task.resume_attempt(now);
  if (name == "await") return task.await_review(text, now);
  if (name == "fail") return task.fail(text, now);
  if (name == "fail-queued") return task.fail_queued(text, now);
  if (name == "pause") return task.pause(text, now);
  if (name == "complete") return task.complete(now);
  if (name == "complete-without-proposal") return task.complete_without_proposal(now);
  if (name == "finish-conversation") return task.finish_conversation(now);
  if (name == "cancel") return task.cancel(now);
  // Reached only by names without a colon; an unknown name with one, such as "foo:x", has already
  // been answered as a bad operation.
  return std::unexpected(fmt::format("unknown operation `{}`", op));
}

}  // namespace

// Reads the fields one by one and returns at the first failure. `now` fixes the creation time and
// `default_workspace` stands in for an absent workspaceId; a workspaceId in the input wins over
// the default.
std::expected<AgentTask, std::string> build_task(std::string_view input, std::optional<core::Timestamp> now,
                                                 std::optional<std::string> default_workspace) {
  const Node root = TRY(or_message(core::json::parse(input)));
  auto reader = TRY(or_message(ObjectReader::open(root, "struct TaskNew", core::json::UnknownKeys::Refuse)));
  const auto workspace = TRY(or_message(reader.optional_string("workspaceId")));
  // Only absence is refused here. An empty workspaceId that is present goes on to the task's
  // constructor function.
  if (!workspace && !default_workspace) return std::unexpected(std::string("missing field `workspaceId`"));
  const auto primary = TRY(or_message(reader.optional_string("primaryDocumentId")));
  const Node* scope_node = TRY(or_message(reader.required("scope")));
  core::scope::TaskScope scope = TRY(or_message(core::scope::read_task_scope(*scope_node), "scope"));
  const Node* mode_node = TRY(or_message(reader.required("executionMode")));
  const auto mode = TRY(or_message(core::task::read_task_execution_mode(*mode_node), "executionMode"));
  const Node* purpose_node = TRY(or_message(reader.required("purpose")));
  const auto purpose = TRY(or_message(
      read_named<core::task::TaskPurpose, 2>(*purpose_node, core::task::task_purpose_text), "purpose"));
  std::optional<core::task::TaskOrigin> origin;
  // The origin's parser takes JSON text, not a node, so the node is written out again first.
  if (const Node* origin_node = TRY(or_message(reader.optional("origin")))) {
    core::json::JsonWriter text;
    text.value(core::json::to_value(*origin_node));
    origin = TRY(or_message(core::task::parse_task_origin(text.text()), "origin"));
  }
  // Comes after the last key has been asked for and before the task is made, so an error from the
  // reader leaves no task behind.
  TRY(or_message(reader.finish()));

  // Copied out before `scope` is moved into the call below. The clock passed there returns this
  // one instant however often it is asked.
  const core::Timestamp at = now.value_or(scope.read_scope.frozen_at);
  // The innermost "" is never used, because the case with neither workspace has returned above.
  AgentTask task = TRY(or_domain(AgentTask::new_with_execution_mode_and_purpose(
      workspace.value_or(default_workspace.value_or("")), primary, std::move(scope), mode, purpose,
      [at] { return at; })));
  // The origin is attached in a second step, which consumes the task and gives back another;
  // without an origin the first task is returned as it is.
  if (origin) task = TRY(or_domain(AgentTask::with_origin(std::move(task), *origin)));
  return task;
}

namespace {

// Accepts no arguments, NOW, "--then OP..." or both in that order. `out` is assigned only at the
// end, so a failing transition leaves no half-finished task in it.
VerbResult task_new(std::span<const std::string_view> args, std::string_view input, std::string& out) {
  std::optional<core::Timestamp> fixed;
  std::size_t i = 0;
  // A first argument other than "--then" must be NOW, and `i` steps past it. For NOW --then begin,
  // `i` goes from 0 to 1 here and to 2 on the next line, leaving "begin" as the only operation.
  if (i < args.size() && args[i] != "--then") fixed = TRY(parse_now(args[i++]));
  // The increment inside the test consumes "--then" itself. Having nothing after it is allowed and
  // means no transitions.
  if (i < args.size() && args[i++] != "--then") return std::unexpected(std::string("expected --then OP..."));
  const auto operations = args.subspan(i);

  // No default workspace is given, so for this verb workspaceId is required.
  AgentTask task = TRY(build_task(input, fixed, std::nullopt));
  // Held at NOW, or at the scope's freezing time; transition k runs k
  // seconds later.
  const core::Timestamp now = task.created_at;
  for (std::size_t k = 0; k < operations.size(); ++k) {
    // The first operation (k = 0) runs one second after creation and the third three seconds
    // after. The fraction of a second is carried over unchanged.
    const core::Timestamp at =
        core::Timestamp::from_unix(now.unix_seconds() + static_cast<std::int64_t>(k) + 1, now.subsec_nanos());
    // TRY deals with the outer error, an operation that could not be read; the next line deals
    // with the task's refusal and puts the operation's name before it. Operations are read one at
    // a time, so a misspelt one is reported only after those before it have been applied.
    auto applied = TRY(apply(task, operations[k], at));
    if (!applied) return std::unexpected(fmt::format("{}: {}", operations[k], error_text(applied.error())));
  }
  out = TRY(or_message(core::task::agent_task_json(task))) + "\n";
  return {};
}

VerbResult task_message(std::span<const std::string_view>, std::string_view input, std::string& out) {
  const Node root = TRY(or_message(core::json::parse(input)));
  auto reader =
      TRY(or_message(ObjectReader::open(root, "struct TaskMessage", core::json::UnknownKeys::Refuse)));
  core::task::TaskMessage m;
  const auto id = TRY(or_message(reader.optional_string("id")));
  // An omitted id or createdAt is filled with a fresh value, so input that must give the same
  // output on each run has to name both.
  m.id = id.value_or(core::new_id());
  m.task_id = TRY(or_message(reader.required_string("taskId")));
  m.sequence = TRY(or_message(reader.required_i64("sequence")));
  const Node* role = TRY(or_message(reader.required("role")));
  m.role =
      TRY(or_message(read_named<core::task::TaskMessageRole, 4>(*role, core::task::task_message_role_text)));
  m.content = TRY(or_message(reader.required_string("content")));
  m.created_at = TRY(or_message(reader.optional_timestamp("createdAt"))).value_or(core::Timestamp::now());
  TRY(or_message(reader.finish()));
  // Validation needs the completed record, so it follows the last field and comes before anything
  // is written.
  TRY(or_domain(m.validate()));
  out = core::task::task_message_json(m) + "\n";
  return {};
}

}  // namespace

// Builds the request without validating it; a caller has to call validate() itself, as
// scope_request does.
std::expected<core::task::AgentScopeRequest, std::string> read_scope_request(std::string_view input) {
  const Node root = TRY(or_message(core::json::parse(input)));
  auto reader =
      TRY(or_message(ObjectReader::open(root, "struct AgentScopeRequest", core::json::UnknownKeys::Refuse)));
  core::task::AgentScopeRequest r;
  r.id = TRY(or_message(reader.optional_string("id"))).value_or(core::new_id());
  r.task_id = TRY(or_message(reader.required_string("taskId")));
  const Node* kind = TRY(or_message(reader.required("kind")));
  r.kind = TRY(or_message(core::task::read_agent_scope_request_kind(*kind)));
  r.document_id = TRY(or_message(reader.required_string("documentId")));
  // Without blockIds the list stays as the record was constructed; the same holds for status
  // below.
  if (const Node* blocks = TRY(or_message(reader.optional("blockIds")))) {
    r.block_ids = TRY(or_message(core::json::read_list(*blocks, core::json::read_string)));
  }
  r.anchor_block_id = TRY(or_message(reader.optional_string("anchorBlockId")));
  r.reason = TRY(or_message(reader.required_string("reason")));
  if (const Node* status = TRY(or_message(reader.optional("status")))) {
    r.status = TRY(or_message(read_named<core::task::AgentScopeRequestStatus, 4>(
        *status, core::task::agent_scope_request_status_text)));
  }
  r.child_task_id = TRY(or_message(reader.optional_string("childTaskId")));
  r.created_at = TRY(or_message(reader.optional_timestamp("createdAt"))).value_or(core::Timestamp::now());
  // Unlike createdAt, this has no fallback to the present time: an absent resolvedAt stays absent.
  r.resolved_at = TRY(or_message(reader.optional_timestamp("resolvedAt")));
  TRY(or_message(reader.finish()));
  return r;
}

namespace {

VerbResult scope_request(std::span<const std::string_view>, std::string_view input, std::string& out) {
  const core::task::AgentScopeRequest r = TRY(read_scope_request(input));
  TRY(or_domain(r.validate()));
  out = core::task::agent_scope_request_json(r) + "\n";
  return {};
}

// The constructor of this object enters the verb in the registry during static initialisation, so
// no other line needs to name it.
const VerbRegistration kTaskNew{{"task-new", "[NOW] [--then OP...]",
                                 "{\"workspaceId\",\"primaryDocumentId\"?,\"scope\",\"executionMode\","
                                 "\"purpose\",\"origin\"?} in; the new "
                                 "task's JSON out, after the transitions OP (begin, queue, resume, await:ID, "
                                 "fail:TEXT, fail-queued:TEXT, "
                                 "pause:REASON, complete, complete-without-proposal, finish-conversation, "
                                 "cancel) applied one second apart "
                                 "from NOW (default the scope's frozenAt); else the error text",
                                 task_new}};

const VerbRegistration kTaskMessage{{"task-message", "",
                                     "{\"id\"?,\"taskId\",\"sequence\",\"role\",\"content\",\"createdAt\"?} "
                                     "in; the validated message's JSON out, "
                                     "or the error text",
                                     task_message}};

const VerbRegistration kScopeRequest{
    {"scope-request", "",
     "{\"id\"?,\"taskId\",\"kind\",\"documentId\",\"blockIds\"?,\"anchorBlockId\"?,\"reason\",\"status\"?,"
     "\"childTaskId\"?,\"createdAt\"?,\"resolvedAt\"?} in; the validated request's JSON out, or the error "
     "text",
     scope_request}};

const VerbRegistration kAnswerRecord{
    {"answer-record", "", "a document answer record as JSON in; its compact JSON out, or the reader's error",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       // The answer is rebuilt from the parsed record, not copied from the input, so it shows what
       // the record holds.
       const auto record = TRY(or_message(core::task::parse_document_agent_answer_result(input)));
       out = core::task::document_agent_answer_result_json(record) + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
