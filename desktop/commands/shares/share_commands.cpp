/*
 * Connects the page to the operations that publish and revoke public document shares. Each handler
 * takes the application state from the shared state context, reads its document argument and then
 * the expected user, runs one operation and turns its result into JSON text. The expected user id
 * is not compared with anything here; it goes to the operation together with the documents.
 */
#include "desktop/commands/shares/share_commands.h"
#include "desktop/commands/state_context.h"

#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/document_shares/share_operations.h"
#include "desktop/document_shares/share_publishing.h"
#include "desktop/ipc/command_table.h"

namespace orvo::desktop::commands::shares {
namespace {

using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using state::AppState;

// A bad argument ends the call before the operation starts, so nothing is published on a partial
// request.
CommandOutcome publish_document_share(const StateContext& context, const CommandArguments& arguments) {
  const std::string document_id = TRY(arguments.text("documentId"));
  const std::string expected_user_id = TRY(arguments.text("expectedUserId"));
  auto share = document_shares::publish_document_share(context.state, document_id, expected_user_id);
  if (!share) return std::unexpected(CommandFailure(std::move(share).error()));
  return workspace_commands::document_share_state_json(*share);
}

CommandOutcome revoke_document_share(const StateContext& context, const CommandArguments& arguments) {
  const std::string document_id = TRY(arguments.text("documentId"));
  const std::string expected_user_id = TRY(arguments.text("expectedUserId"));
  auto revoked = document_shares::revoke_document_share(context.state, document_id, expected_user_id);
  if (!revoked) return std::unexpected(CommandFailure(std::move(revoked).error()));
  // Success is answered with the JSON text null; whatever the result may hold is not shown to the
  // page.
  return std::string("null");
}

CommandOutcome revoke_document_shares(const StateContext& context, const CommandArguments& arguments) {
  const std::vector<std::string> document_ids = TRY(arguments.text_list("documentIds"));
  const std::string expected_user_id = TRY(arguments.text("expectedUserId"));
  // The list goes over whole, in the order given and with duplicates kept. The batch has one
  // result: if it is an error, the page gets that error and no list of documents.
  auto revoked = document_shares::revoke_document_shares(context.state, document_ids, expected_user_id);
  if (!revoked) return std::unexpected(CommandFailure(std::move(revoked).error()));
  return document_shares::share_revoke_batch_result_json(*revoked);
}

}  // namespace

// The single-document commands have a request of two texts and keep the account limit.
std::vector<ipc::CommandDefinition> share_commands() {
  // A revoke list has no bound of its own: the body limit of documents.
  return {
      {"publish_document_share", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(state_context, publish_document_share), kAccountBodyLimit},
      {"revoke_document_share", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(state_context, revoke_document_share), kAccountBodyLimit},
      {"revoke_document_shares", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(state_context, revoke_document_shares), kDocumentBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::shares
