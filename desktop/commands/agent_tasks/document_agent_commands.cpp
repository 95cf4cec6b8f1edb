/*
 * Decodes the JSON arguments of the document-agent commands and passes them to the task runtime.
 * The table at the end binds each handler to document_agent_context. A handler reads its arguments
 * first, then gives a closure to run_preflight or run_step, which runs it as a blocking job and
 * turns the result into an answer or a CommandFailure. The closures refer to the handler's locals,
 * which works because the runner returns the job's result itself, so the handler's frame is still
 * there while the job runs.
 */
#include "desktop/commands/agent_tasks/document_agent_commands.h"

#include <functional>
#include <string>

#include "core/agent_run/run_contract.h"
#include "core/json/json_reader.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/document_agent_tasks.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_jobs.h"
#include "desktop/task_runtime/task_starts.h"

namespace orvo::desktop::commands::agent_tasks {
namespace {

namespace json = core::json;
namespace rw = core::resource_workspace;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using task_runtime::DocumentAgentLoopResult;
using task_runtime::DocumentAgentResourcePreflight;

// Both members are references, so the context owns nothing and must not outlive the call it was
// built from.
struct DocumentAgentContext {
  state::AppState& state;
  platform::shell::Shell& shell;
};

// A failed lookup of the state returns from here, and since a handler needs the finished context,
// its own arguments are not read in that case.
ArgumentResult<DocumentAgentContext> document_agent_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  return DocumentAgentContext{*state, call.shell};
}

// Takes the outcome of a reader that has already run and ties its failure to the argument's key: a
// policy the reader refuses becomes an invalid "retrievalPolicy" with the reader's own message. On
// success the value is moved out rather than copied.
template <class T>
ArgumentResult<T> decoded(const CommandArguments& arguments, std::string_view key,
                          json::JsonResult<T> value) {
  if (!value) return std::unexpected(arguments.invalid_value(key, value.error().message));
  return *std::move(value);
}

// Arguments: "documentId", "instruction", "preferredAnchorBlockId"?,
// "sourceFileIds", "retrievalPolicy", "coverageSchema"?, "deliveryMode"?;
// the start reads its confirmed anchor itself.
ArgumentResult<task_runtime::DocumentAgentTaskRequest> request_arguments(const CommandArguments& arguments,
                                                                         bool start) {
  task_runtime::DocumentAgentTaskRequest request;
  request.document_id = TRY(arguments.text("documentId"));
  request.instruction = TRY(arguments.text("instruction"));
  if (!start) request.preferred_anchor_block_id = TRY(arguments.optional_text("preferredAnchorBlockId"));
  request.source_file_ids = TRY(arguments.text_list("sourceFileIds"));
  const json::Node* policy = TRY(arguments.value("retrievalPolicy"));
  request.retrieval_policy =
      TRY(decoded(arguments, "retrievalPolicy", rw::read_retrieval_policy_argument(policy)));
  // An absent schema comes back as a null pointer and is still handed to the reader, which takes
  // the pointer itself. The delivery mode below is dereferenced instead, so it has to be tested
  // for null first.
  const json::Node* schema = TRY(arguments.optional_value("coverageSchema"));
  request.coverage_schema =
      TRY(decoded(arguments, "coverageSchema", rw::read_coverage_schema_argument(schema)));
  const json::Node* delivery = TRY(arguments.optional_value("deliveryMode"));
  if (delivery != nullptr) {
    const auto mode = TRY(decoded(arguments, "deliveryMode", core::agent_run::read_delivery_mode(*delivery)));
    // Proposal gives true and another mode gives false; when the argument is absent this line is
    // skipped and the field keeps the default of the request type.
    request.proposal = mode == core::agent_run::DocumentAgentDeliveryMode::Proposal;
  }
  return request;
}

CommandOutcome failure(const CommandError& error) { return std::unexpected(CommandFailure(error)); }

// Answers for a step whose result could not be written as text. The writer's own error is dropped,
// and the caller gets this fixed code and message.
CommandOutcome runtime_error() {
  return failure(CommandError::make(task_runtime::texts::kAgentRuntimeErrorCode,
                                    task_runtime::texts::kAgentRuntimeErrorMessage));
}

// A preflight: one blocking job in the account wrapper, no run permit.
CommandOutcome run_preflight(
    const DocumentAgentContext& context,
    const std::function<CommandResult<DocumentAgentResourcePreflight>(account_runtime::GatewayContext&)>&
        body) {
  // An error from the access wrapper and one from the body come back in the same result, so the
  // single check below covers both.
  const CommandResult<DocumentAgentResourcePreflight> result =
      task_runtime::run_blocking_task_body<DocumentAgentResourcePreflight>(
          [&]() -> CommandResult<DocumentAgentResourcePreflight> {
            return task_runtime::with_agent_task_access(context.state, body);
          });
  if (!result) return failure(result.error());
  return task_runtime::document_agent_resource_preflight_json(*result);
}

// A step: one blocking job holding a run permit, then the account wrapper.
CommandOutcome run_step(
    const DocumentAgentContext& context,
    const std::function<CommandResult<DocumentAgentLoopResult>(
        account_runtime::GatewayContext&, const task_runtime::QuickRunEnvironment&)>& body) {
  const CommandResult<DocumentAgentLoopResult> result =
      task_runtime::run_blocking_task_body<DocumentAgentLoopResult>(
          [&]() -> CommandResult<DocumentAgentLoopResult> {
            return task_runtime::with_run_permit(
                context.state, [&](account_runtime::GatewayContext& gateway) {
                  // A named local, so that it lives until the body has returned, since the body
                  // works with the environment it hands out. It is built only when with_run_permit
                  // calls this lambda, not while the command is still waiting to get that far.
                  task_runtime::ShellRunEnvironment environment(context.shell);
                  return body(gateway, environment.environment());
                });
          });
  if (!result) return failure(result.error());
  // Writing can fail after the step itself has succeeded, so a runtime error from here does not
  // mean that the step did nothing.
  auto text = task_runtime::write_document_agent_loop_result(*result);
  if (!text) return runtime_error();
  return *std::move(text);
}

CommandOutcome preflight_document_agent_task(const DocumentAgentContext& context,
                                             const CommandArguments& arguments) {
  task_runtime::DocumentAgentTaskRequest request = TRY(request_arguments(arguments, false));
  // The closure moves the request out through its reference capture, so the body may run only once
  // per command: a wrapper that called it again would pass on a moved-from request. A by-value
  // capture would be const inside this lambda, and the move would no longer take the contents.
  return run_preflight(context, [&](account_runtime::GatewayContext& gateway) {
    return task_runtime::preflight_document_agent_task(context.state, gateway, std::move(request));
  });
}

// Arguments: "taskId".
CommandOutcome preflight_failed_document_agent_task(const DocumentAgentContext& context,
                                                    const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  return run_preflight(context, [&](account_runtime::GatewayContext& gateway) {
    return task_runtime::preflight_failed_document_agent_task(context.state, gateway, std::move(task_id));
  });
}

// Arguments, in this order: "proposedTaskId", "frozenAt" (RFC 3339),
// "documentId", "instruction", "expectedRevision" (integer), "anchorBlockId",
// "expectedAnchorHash", "sourceFileIds", "retrievalPolicy", "coverageSchema"?,
// "deliveryMode"?, "expectedScopeHash", "expectedSelectionHash",
// "expectedManifestHash".
CommandOutcome start_document_agent_resource_task(const DocumentAgentContext& context,
                                                  const CommandArguments& arguments) {
  task_runtime::DocumentAgentStartRequest start;
  start.proposed_task_id = TRY(arguments.text("proposedTaskId"));
  const std::string frozen_at = TRY(arguments.text("frozenAt"));
  // Parsed before the later keys are read, so with a malformed "frozenAt" and a missing
  // "expectedRevision" the answer names "frozenAt".
  auto parsed = core::Timestamp::parse_rfc3339(frozen_at);
  if (!parsed)
    return std::unexpected(
        CommandFailure(arguments.invalid_value("frozenAt", "expected an RFC 3339 date-time")));
  start.frozen_at = *parsed;
  // The request's own keys are read in their place in the order above.
  std::string document_id = TRY(arguments.text("documentId"));
  // Held in a local like the document id, not written into start.request, because the assignment
  // from request_arguments below replaces that whole record and would wipe an earlier value.
  std::string instruction = TRY(arguments.text("instruction"));
  start.expected_revision = TRY(arguments.integer("expectedRevision"));
  std::string anchor = TRY(arguments.text("anchorBlockId"));
  start.expected_anchor_hash = TRY(arguments.text("expectedAnchorHash"));
  start.request = TRY(request_arguments(arguments, true));
  start.request.document_id = std::move(document_id);
  start.request.instruction = std::move(instruction);
  // request_arguments was called with start set and so skipped the anchor; without this line the
  // confirmed anchor would not reach the runtime.
  start.request.preferred_anchor_block_id = std::move(anchor);
  start.expected_scope_hash = TRY(arguments.text("expectedScopeHash"));
  start.expected_selection_hash = TRY(arguments.text("expectedSelectionHash"));
  start.expected_manifest_hash = TRY(arguments.text("expectedManifestHash"));
  // The expected revision and hashes are not compared with anything here; they travel inside start
  // to the runtime. The record is moved out, so this body too can run only once.
  return run_step(context, [&](account_runtime::GatewayContext& gateway,
                               const task_runtime::QuickRunEnvironment& env) {
    return task_runtime::start_document_agent_resource_task(context.state, gateway, env, std::move(start));
  });
}

// Arguments: "taskId".
CommandOutcome resume_document_agent_task(const DocumentAgentContext& context,
                                          const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  return run_step(
      context, [&](account_runtime::GatewayContext& gateway, const task_runtime::QuickRunEnvironment& env) {
        return task_runtime::resume_document_agent_task(context.state, gateway, env, std::move(task_id));
      });
}

// Arguments: "action" (a tagged DocumentAgentLoopAction).
CommandOutcome drive_document_agent_loop_v1(const DocumentAgentContext& context,
                                            const CommandArguments& arguments) {
  // The key is required, so TRY has returned before the dereference below if it is missing.
  const json::Node* node = TRY(arguments.value("action"));
  const task_runtime::DocumentAgentLoopAction action =
      TRY(decoded(arguments, "action", task_runtime::read_document_agent_loop_action(*node)));
  return run_step(
      context, [&](account_runtime::GatewayContext& gateway, const task_runtime::QuickRunEnvironment& env) {
        // The action is passed as a const object and not moved, unlike the task id in
        // resume_document_agent_task.
        return task_runtime::drive_document_agent_loop_inner(context.state, gateway, env, action);
      });
}

}  // namespace

// The handlers have internal linkage, so a row here is what makes one reachable from outside. The
// rows agree in kind, window and body limit; a new handler that takes a DocumentAgentContext can
// reuse the same builder.
std::vector<ipc::CommandDefinition> document_agent_commands() {
  return {
      {"preflight_document_agent_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(document_agent_context, preflight_document_agent_task), kAgentTaskBodyLimit},
      {"preflight_failed_document_agent_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(document_agent_context, preflight_failed_document_agent_task), kAgentTaskBodyLimit},
      {"start_document_agent_resource_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(document_agent_context, start_document_agent_resource_task), kAgentTaskBodyLimit},
      {"resume_document_agent_task", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(document_agent_context, resume_document_agent_task), kAgentTaskBodyLimit},
      {"drive_document_agent_loop_v1", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(document_agent_context, drive_document_agent_loop_v1), kAgentTaskBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::agent_tasks
