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

// An upload whose answer never came is given as long again as the transport
// waits for one.
static_assert(state::ShareFollow::kLandingTimeout == account::kServiceTimeout);

using core::model::Document;
using core::model::DocumentStatus;
using storage::PendingDocumentShareRevoke;
using storage::PendingShareOperationKind;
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

CommandResult<DocumentShareState> finalize_published_document_share(
    const ShareOperationContext& context, const workspace_sync::PublicSharePublishResult& result,
    const Document& document, std::int64_t expected_generation, std::string_view operation_id) {
  const auto fenced = [&](auto&& step) {
    return state::with_active_account_repository_at_fence(context.state, context.fence, step);
  };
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
        .generation = result.share.generation,
        .operation_id = result.share.operation_id,
    };
    return fenced([&](storage::ProfileStore& store) -> CommandResult<DocumentShareState> {
      const Document current = TRY(active_document(store, document.id, kStatusChangedMessage));
      if (!TRY(store.shares().finalize_publish(share, expected_generation, operation_id)))
        return std::unexpected(CommandError::make(kShareUpdateConflictCode, kPublishConflictMessage));
      return workspace_commands::document_share_state(current.revision, share);
    });
  }();
  // The service holds a version the store did not keep: it is withdrawn.
  // That withdrawal's own outcome does not change the answer.
  if (!stored)
    (void)withdraw_unkept_version(context, document.id, document.workspace_id, result.share.generation,
                                  result.share.operation_id);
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
  const std::chrono::seconds landing = state.share_follow().landing_timeout();

  (void)TRY(fenced([&](storage::ProfileStore& store) -> CommandResult<Document> {
    return active_document(store, document_id, kOnlyActiveDocumentsMessage);
  }));
  TRY(settle_pending_document_share_revoke(context, document_id));
  auto plan = session.engine.prepare_public_share_publish(document_id);
  if (!plan) return std::unexpected(workspace_sync::sync_command_error(std::move(plan).error()));

  struct Prepared {
    Document document;
    std::optional<storage::DocumentShare> share;
    PendingDocumentShareRevoke record;
  };
  const Prepared prepared = TRY(fenced([&](storage::ProfileStore& store) -> CommandResult<Prepared> {
    Document document = TRY(active_document(store, document_id, kOnlyActiveDocumentsMessage));
    std::optional<storage::DocumentShare> share = TRY(store.shares().get(document_id));
    const bool active_here = share && share->status == "active";
    const bool active_there = plan->current && plan->current->status == "active";
    // A version the service serves that no active share here accounts for
    // (another device's publish, an upload that landed unrecorded): kept on
    // record, so that the window offers to turn it off, and turned off
    // before anything new is published over it.
    if (active_there && !is_recorded_share_version(share, *plan->current)) {
      TRY(store.shares().preserve_remote_unknown(document.id, document.workspace_id,
                                                 plan->current->generation, plan->current->operation_id));
      return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kUnconfirmedShareMessage));
    }
    // The share recorded here was withdrawn elsewhere: an update would make
    // a new link, which nobody asked for. Recorded as it stands; a publish
    // then makes the new link.
    if (active_here && !active_there) {
      TRY(store.shares().finalize_revoke(document.id));
      return std::unexpected(CommandError::make(kShareUpdateConflictCode, kPublishConflictMessage));
    }
    // Until the request's own time-out has passed and as long again for
    // whatever may hold it.
    PendingDocumentShareRevoke record{
        .document_id = document.id,
        .workspace_id = document.workspace_id,
        .expected_generation = plan->generation,
        .kind = PendingShareOperationKind::PublishCleanup,
        .operation_id = plan->operation_id,
        .landing_operation_id = std::nullopt,
        .landing_deadline = seconds_after(store.shares().now(), 2 * landing),
        .read_at = std::nullopt,
    };
    TRY(store.shares().prepare_publish_cleanup(document.id, document.workspace_id, plan->generation,
                                               plan->operation_id, record.landing_deadline));
    return Prepared{std::move(document), std::move(share), std::move(record)};
  }));
  const Document& document = prepared.document;
  std::optional<std::string> token;
  if (prepared.share && prepared.share->status == "active")
    token = workspace_sync::share_capability_token(prepared.share->share_url);

  auto published = session.engine.publish_public_share(
      session.fence.remote_workspace_id, document.id, document.revision,
      core::share::public_share_markdown(document), std::move(token), *plan);
  if (published)
    return finalize_published_document_share(context, *published, document, plan->generation,
                                             plan->operation_id);

  CommandError failure = workspace_sync::sync_command_error(published.error());
  // An answer that breaks the protocol names no version this store could
  // keep: the version the publish would have made is withdrawn, should the
  // service hold it (the rounds finish the withdrawal).
  if (published.error().kind == workspace_sync::WorkspaceSyncErrorKind::ProtocolViolation) {
    (void)withdraw_unkept_version(context, document.id, document.workspace_id, plan->generation,
                                  plan->operation_id);
    return std::unexpected(std::move(failure));
  }
  if (WorkspaceSyncError::public_share_publish_definitely_not_applied(published.error())) {
    (void)fenced([&](storage::ProfileStore& store) -> CommandResult<bool> {
      return TRY(store.shares().cancel(document.id, PendingShareOperationKind::PublishCleanup,
                                       plan->generation, plan->operation_id));
    });
    return std::unexpected(std::move(failure));
  }
  // Whatever became of the request, it may still reach the service for as
  // long again as a request waits. What the service holds is read back at
  // once; a read-back that fails leaves the record for the rounds.
  PendingDocumentShareRevoke record = prepared.record;
  const auto ended = fenced([&](storage::ProfileStore& store) -> CommandResult<void> {
    record.landing_deadline = seconds_after(store.shares().now(), landing);
    (void)TRY(store.shares().set_landing_deadline(record, record.landing_deadline));
    return {};
  });
  if (!ended) return std::unexpected(std::move(failure));
  const auto settled = cleanup_pending_document_share_publish(context, record);
  if (!settled || *settled != PublishCleanup::Adopted) return std::unexpected(std::move(failure));
  // The service holds the version this publish made: it is the share.
  auto shown = fenced([&](storage::ProfileStore& store) -> CommandResult<std::optional<DocumentShareState>> {
    return workspace_commands::stored_document_share(store, document.id);
  });
  if (!shown || !*shown) return std::unexpected(std::move(failure));
  return **shown;
}

}  // namespace orvo::desktop::document_shares
