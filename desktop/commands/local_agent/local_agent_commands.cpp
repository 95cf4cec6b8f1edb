/*
 * Turns page calls about local-agent integrations and external-agent tasks into calls of the
 * local-agent bodies, and their results into JSON text. For each call local_agent_context finds
 * the application state and picks a platform; the handler then reads its arguments, runs one body
 * and writes the answer. The integration handlers hand on both state and platform, the task
 * handlers the state alone. Apart from the fallback platform nothing is kept here between calls.
 */
#include "desktop/commands/local_agent/local_agent_commands.h"

#include "core/json/json_reader.h"
#include "core/result.h"
#include "core/tasks/local_agent.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/local_agent/local_agent_integrations.h"
#include "desktop/state/app_state.h"
#include "storage/storage_error.h"

namespace orvo::desktop::commands::local_agent {
namespace {

namespace bodies = desktop::local_agent;
using core::task::AgentTaskDetail;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using state::AppState;

// Built for one call and made of references, so it must not be kept past the handler that receives
// it.
struct LocalAgentContext {
  AppState& state;
  const bodies::LocalAgentPlatform& platform;
};

// The platform the set-up step installed; a state without one (tools) has no
// keyring, and the running executable is read as usual.
const bodies::LocalAgentPlatform& platform_of(const AppState& state) {
  // Static because the caller gets a reference that goes into the context: a local object would be
  // gone before the handler reads it.
  static const bodies::LocalAgentPlatform kWithoutKeyring;
  return state.local_agent_platform() ? *state.local_agent_platform() : kWithoutKeyring;
}

// Fails when the shell does not manage the application state, so a handler that runs can rely on
// both references.
ArgumentResult<LocalAgentContext> local_agent_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  return LocalAgentContext{*state, platform_of(*state)};
}

// For errors that come from a body. Argument errors do not pass here: TRY returns them as they
// are, or the handler wraps them itself.
CommandFailure failure(CommandError error) { return CommandFailure(std::move(error)); }

// A detail that does not write (a text that is not UTF-8) is a serialisation
// failure of the store's record.
CommandOutcome written(core::json::JsonResult<std::string> text) {
  // Just the writer's message is kept. It is rebuilt as a storage error, so the page is told of a
  // store failure and not of a JSON one.
  if (!text)
    return std::unexpected(
        failure(CommandError::from(storage::StorageError::serialization(text.error().message))));
  // The text is moved out, not copied, which counts for a long list of tasks.
  return *std::move(text);
}

// Can fail at two stages: the body's own error is passed on, while a detail that was found but
// cannot be written becomes the serialisation error of written().
CommandOutcome detail_answer(CommandResult<AgentTaskDetail> result) {
  if (!result) return std::unexpected(failure(std::move(result).error()));
  return written(result->body());
}

// No arguments. Answers the active profile's integrations, newest first.
CommandOutcome list_local_agent_integrations(const LocalAgentContext& context, const CommandArguments&) {
  auto views = bodies::list_local_agent_integrations(context.state, context.platform);
  if (!views) return std::unexpected(failure(std::move(views).error()));
  // The view writer gives its text with no result to check, so written() is not needed here as it
  // is for task records.
  return bodies::local_agent_integration_views_json(*views);
}

// Arguments: "label" (text), "permission" ("read_only" or
// "read_review_write"). Answers the new integration's view.
CommandOutcome create_local_agent_integration(const LocalAgentContext& context,
                                              const CommandArguments& arguments) {
  std::string label = TRY(arguments.text("label"));
  const core::json::Node* node = TRY(arguments.value("permission"));
  // Parsed before the body runs, so an unknown word is an argument error under "permission" and no
  // integration is created. The label is read first: a call with both wrong is told about the
  // label.
  auto permission = core::task::read_local_agent_permission(*node);
  if (!permission)
    return std::unexpected(CommandFailure(arguments.invalid_value("permission", permission.error().message)));
  auto view = bodies::create_local_agent_integration(context.state, context.platform, label, *permission);
  if (!view) return std::unexpected(failure(std::move(view).error()));
  return bodies::local_agent_integration_view_json(*view);
}

// Arguments: "integrationId" (text). Answers null.
CommandOutcome revoke_local_agent_integration(const LocalAgentContext& context,
                                              const CommandArguments& arguments) {
  std::string integration_id = TRY(arguments.text("integrationId"));
  return ipc::null_or_error(
      bodies::revoke_local_agent_integration(context.state, context.platform, integration_id));
}

// Arguments: "documentId" (text, optional; absent or null: every task).
CommandOutcome list_external_agent_tasks(const LocalAgentContext& context,
                                         const CommandArguments& arguments) {
  std::optional<std::string> document_id = TRY(arguments.optional_text("documentId"));
  // An empty list still goes to the writer as a success; the failure below is for an error of the
  // body itself.
  auto tasks = bodies::list_external_agent_tasks(context.state, document_id);
  if (!tasks) return std::unexpected(failure(std::move(tasks).error()));
  return written(core::task::agent_task_details_body(*tasks));
}

// Arguments: "taskId" (text).
CommandOutcome get_external_agent_task(const LocalAgentContext& context, const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  return detail_answer(bodies::get_external_agent_task(context.state, task_id));
}

// Arguments: "taskId", "proposalId" (texts). Answers {document, changeId, task}.
CommandOutcome accept_external_agent_proposal(const LocalAgentContext& context,
                                              const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  std::string proposal_id = TRY(arguments.text("proposalId"));
  // The body has already run when the answer is written, so a serialisation error from the last
  // line does not show that the proposal was left unaccepted.
  auto accepted = bodies::accept_external_agent_proposal(context.state, task_id, proposal_id);
  if (!accepted) return std::unexpected(failure(std::move(accepted).error()));
  return written(task_mutation_result_json(*accepted));
}

// Arguments: "taskId", "proposalId" (texts). Answers the task's detail.
CommandOutcome reject_external_agent_proposal(const LocalAgentContext& context,
                                              const CommandArguments& arguments) {
  std::string task_id = TRY(arguments.text("taskId"));
  std::string proposal_id = TRY(arguments.text("proposalId"));
  return detail_answer(bodies::reject_external_agent_proposal(context.state, task_id, proposal_id));
}

}  // namespace

std::vector<ipc::CommandDefinition> local_agent_commands() {
  // Fixes the kind, window, context and body limit for the whole table. A command that needs
  // another value for one of them has to be written out in full.
  const auto command = [](std::string_view name, auto handler) {
    return ipc::CommandDefinition{name, CommandKind::Synchronous, ipc::kMainWindow,
                                  ipc::with_context(local_agent_context, handler), kLocalAgentBodyLimit};
  };
  return {
      command("list_local_agent_integrations", list_local_agent_integrations),
      command("create_local_agent_integration", create_local_agent_integration),
      command("revoke_local_agent_integration", revoke_local_agent_integration),
      command("list_external_agent_tasks", list_external_agent_tasks),
      command("get_external_agent_task", get_external_agent_task),
      command("accept_external_agent_proposal", accept_external_agent_proposal),
      command("reject_external_agent_proposal", reject_external_agent_proposal),
  };
}

}  // namespace orvo::desktop::commands::local_agent
