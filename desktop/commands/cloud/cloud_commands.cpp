/*
 * Connects the main window's cloud library commands to their bodies in cloud_integration. A
 * handler decodes its text arguments, calls the body with the application state and turns the
 * result into a command outcome. Bodies that already produce text go through text_answer, while
 * the two mirror commands serialise their typed results here.
 */
#include "desktop/commands/cloud/cloud_commands.h"
#include "desktop/commands/state_context.h"

#include <string>

#include "core/result.h"
#include "desktop/cloud_integration/cloud_library_commands.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"

namespace orvo::desktop::commands::cloud {
namespace {

namespace ci = desktop::cloud_integration;
using ipc::CommandArguments;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;

// Wraps a CommandError as a CommandFailure and moves the text out on success. The text is passed
// on as it is, so the body must already have put it in its final form.
CommandOutcome text_answer(CommandResult<std::string> result) {
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return *std::move(result);
}

CommandOutcome get_cloud_library_overview(const StateContext& context, const CommandArguments&) {
  return text_answer(ci::get_cloud_library_overview(context.state));
}

CommandOutcome provision_cloud_integration(const StateContext& context, const CommandArguments&) {
  return text_answer(ci::provision_cloud_integration(context.state));
}

// Arguments: "tenantId" (text).
CommandOutcome list_cloud_documents(const StateContext& context, const CommandArguments& arguments) {
  // A missing or mistyped argument ends the call here, before the cloud body runs.
  const std::string tenant_id = TRY(arguments.text("tenantId"));
  return text_answer(ci::list_cloud_documents(context.state, tenant_id));
}

// Arguments: "sourceFileId", "tenantId" (texts).
CommandOutcome queue_cloud_mirror_upload(const StateContext& context, const CommandArguments& arguments) {
  // The decoding order decides which error is seen: a call lacking both arguments is answered for
  // "sourceFileId".
  const std::string source_file_id = TRY(arguments.text("sourceFileId"));
  const std::string tenant_id = TRY(arguments.text("tenantId"));
  auto mirror = ci::queue_cloud_mirror_upload(context.state, source_file_id, tenant_id);
  if (!mirror) return std::unexpected(CommandFailure(std::move(mirror).error()));
  return storage::source_cloud_mirror_json(*mirror);
}

CommandOutcome process_cloud_mirror_outbox(const StateContext& context, const CommandArguments&) {
  // The answer carries the mirrors this call returned as changed, not the whole outbox.
  auto changed = ci::process_cloud_mirror_outbox(context.state);
  if (!changed) return std::unexpected(CommandFailure(std::move(changed).error()));
  return ci::source_cloud_mirrors_json(*changed);
}

}  // namespace

std::vector<ipc::CommandDefinition> cloud_commands() {
  // Queueing is the only entry registered as synchronous. The five share the 16 KiB account limit,
  // ample for the one or two ids they carry at most.
  constexpr auto kAsync = CommandKind::Asynchronous;
  return {
      {"get_cloud_library_overview", kAsync, ipc::kMainWindow,
       ipc::with_context(state_context, get_cloud_library_overview), kAccountBodyLimit},
      {"list_cloud_documents", kAsync, ipc::kMainWindow,
       ipc::with_context(state_context, list_cloud_documents), kAccountBodyLimit},
      {"process_cloud_mirror_outbox", kAsync, ipc::kMainWindow,
       ipc::with_context(state_context, process_cloud_mirror_outbox), kAccountBodyLimit},
      {"provision_cloud_integration", kAsync, ipc::kMainWindow,
       ipc::with_context(state_context, provision_cloud_integration), kAccountBodyLimit},
      {"queue_cloud_mirror_upload", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(state_context, queue_cloud_mirror_upload), kAccountBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::cloud
