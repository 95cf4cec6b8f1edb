#include "desktop/document_shares/share_publishing.h"

#include <utility>

#include "core/result.h"
#include "core/share/public_share_markdown.h"
#include "core/time/timestamp.h"
#include "desktop/account_client/account_client.h"
#include "desktop/state/lock_order.h"
#include "desktop/state/state_lock.h"
#include "desktop/workspace_commands/repository_access.h"
#include "desktop/workspace_sync/sync_command_error.h"
#include "storage/profile_store/profile_store.h"
#include "storage/shares/share_store.h"

namespace orvo::desktop::document_shares {
namespace {

// An upload whose answer never came is watched for as long as the transport
// waits for one.
static_assert(state::ShareUploadWatch::kLandingTimeout == account::kServiceTimeout);

using core::model::Document;
using core::model::DocumentStatus;
using workspace_commands::DocumentShareState;
using workspace_sync::WorkspaceSyncError;

CommandResult<Document> active_document(storage::ProfileStore& store, std::string_view document_id,
                                        std::string_view refusal) {
  Document document = TRY(store.get_document(document_id));
  if (document.status != DocumentStatus::Active)
    return std::unexpected(CommandError::make(kShareUpdateNotAllowedCode, refusal));
  return document;
}

}  // namespace

PublishFailure publish_failure_outcome(const WorkspaceSyncError& error) {
  using workspace_sync::WorkspaceSyncErrorKind;
  if (WorkspaceSyncError::public_share_publish_definitely_not_applied(error))
    return PublishFailure::NotApplied;
  switch (error.kind) {
    // No answer came: the connection broke, the time-out passed.
    case WorkspaceSyncErrorKind::Account: return PublishFailure::Unanswered;
    // A gateway's answer: the service behind it may not have had the request yet.
    case WorkspaceSyncErrorKind::RemoteRejected:
      return error.status == 502 || error.status == 504 ? PublishFailure::Unanswered
                                                        : PublishFailure::AnsweredUnknown;
    default: return PublishFailure::AnsweredUnknown;
  }
}

CommandResult<DocumentShareState> finalize_published_document_share(
    const ShareOperationContext& context, const workspace_sync::PublicSharePublishResult& result,
    const Document& document, std::int64_t expected_generation, std::string_view operation_id) {
  auto stored = [&]() -> CommandResult<DocumentShareState> {
    const auto published_at = core::Timestamp::parse_rfc3339(result.share.published_at);
    const auto updated_at = core::Timestamp::parse_rfc3339(result.share.updated_at);
    if (!published_at || !updated_at)
      return std::unexpected(workspace_sync::sync_command_error(WorkspaceSyncError::protocol()));
    const storage::DocumentShare share{
        .document_id = document.id,
        .workspace_id = document.workspace_id,
        .share_id = result.share.share_id,
        .share_url = result.url,
        .published_revision = result.share.published_revision,
        .published_at = *published_at,
        .status = result.share.status,
        .updated_at = *updated_at,
    };
    return state::with_active_account_repository_at_fence(
        context.state, context.fence, [&](storage::ProfileStore& store) -> CommandResult<DocumentShareState> {
          const Document current = TRY(active_document(store, document.id, kStatusChangedMessage));
          if (!TRY(store.shares().finalize_publish(share, expected_generation, operation_id)))
            return std::unexpected(CommandError::make(kShareUpdateConflictCode, kPublishConflictMessage));
          return workspace_commands::document_share_state(current.revision, share);
        });
  }();
  if (!stored) {
    // The service may now hold a share the store does not: withdraw it. The
    // clean-up's own outcome does not change the answer.
    const storage::PendingDocumentShareRevoke record{
        .document_id = document.id,
        .workspace_id = document.workspace_id,
        .expected_generation = expected_generation,
        .kind = storage::PendingShareOperationKind::PublishCleanup,
        .operation_id = std::string(operation_id),
    };
    (void)cleanup_pending_document_share_publish(context, record);
  }
  return stored;
}

CommandResult<DocumentShareState> publish_document_share(state::AppState& state, std::string_view document_id,
                                                         std::string_view expected_user_id) {
  auto operations =
      TRY(state::lock(state.document_share_operations(), state::kDocumentShareOperationsLockName));
  const ShareSession session = TRY(begin_share_session(state, expected_user_id));
  const ShareOperationContext context{state, session.engine, session.fence};
  const auto fenced = [&](auto&& step) {
    return state::with_active_account_repository_at_fence(state, session.fence, step);
  };

  (void)TRY(fenced([&](storage::ProfileStore& store) -> CommandResult<Document> {
    return active_document(store, document_id, kOnlyActiveDocumentsMessage);
  }));
  TRY(settle_pending_document_share_revoke(context, document_id));
  auto plan = session.engine.prepare_public_share_publish(document_id);
  if (!plan) return std::unexpected(workspace_sync::sync_command_error(std::move(plan).error()));

  struct Prepared {
    Document document;
    std::optional<storage::DocumentShare> share;
  };
  const Prepared prepared = TRY(fenced([&](storage::ProfileStore& store) -> CommandResult<Prepared> {
    Document document = TRY(active_document(store, document_id, kOnlyActiveDocumentsMessage));
    std::optional<storage::DocumentShare> share = TRY(store.shares().get(document_id));
    // A version the service serves that no active share here accounts for (an
    // upload that landed after its record ended, another device's publish):
    // kept on record, so that the window offers to turn it off, and turned
    // off before anything new is published over it.
    if (plan->current && plan->current->status == "active" && !(share && share->status == "active")) {
      TRY(store.shares().preserve_remote_unknown(document.id, document.workspace_id,
                                                 plan->current->generation, plan->current->operation_id));
      return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kUnconfirmedShareMessage));
    }
    TRY(store.shares().prepare_publish_cleanup(document.id, document.workspace_id, plan->generation,
                                               plan->operation_id));
    return Prepared{std::move(document), std::move(share)};
  }));
  const Document& document = prepared.document;
  std::optional<std::string> token;
  if (prepared.share && prepared.share->status == "active")
    token = workspace_sync::share_capability_token(prepared.share->share_url);

  auto published = session.engine.publish_public_share(
      session.fence.remote_workspace_id, document.id, document.revision,
      core::share::public_share_markdown(document), std::move(token), *plan);
  if (!published) {
    const PublishFailure failure = publish_failure_outcome(published.error());
    switch (failure) {
      case PublishFailure::NotApplied:
        (void)fenced([&](storage::ProfileStore& store) -> CommandResult<bool> {
          return TRY(store.shares().cancel(document.id, storage::PendingShareOperationKind::PublishCleanup,
                                           plan->generation, plan->operation_id));
        });
        break;
      case PublishFailure::AnsweredUnknown:
      case PublishFailure::Unanswered: {
        if (failure == PublishFailure::AnsweredUnknown) {
          state.share_uploads().answered(plan->operation_id);
        } else {
          // Whatever became of the request, it may still reach the service.
          state.share_uploads().ended_unanswered(plan->operation_id);
        }
        // What the service holds is read back at once and recorded: its
        // version withdrawn should it hold one, the record ended when it
        // holds none and the upload can no longer land. A failure here
        // leaves the record for the rounds.
        const storage::PendingDocumentShareRevoke record{
            .document_id = document.id,
            .workspace_id = document.workspace_id,
            .expected_generation = plan->generation,
            .kind = storage::PendingShareOperationKind::PublishCleanup,
            .operation_id = plan->operation_id,
        };
        (void)cleanup_pending_document_share_publish(context, record);
        break;
      }
    }
    return std::unexpected(workspace_sync::sync_command_error(std::move(published).error()));
  }
  state.share_uploads().answered(plan->operation_id);
  auto finalized =
      finalize_published_document_share(context, *published, document, plan->generation, plan->operation_id);
  // Stored: no record is left to settle. (A failure's clean-up forgets it
  // once it ends the record.)
  if (finalized) state.share_uploads().forget(plan->operation_id);
  return finalized;
}

}  // namespace orvo::desktop::document_shares
