#include "desktop/document_shares/share_operations.h"

#include <optional>
#include <set>
#include <utility>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/time/timestamp.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/state/lock_order.h"
#include "desktop/state/state_lock.h"
#include "desktop/workspace_commands/repository_access.h"
#include "desktop/workspace_sync/sync_access.h"
#include "desktop/workspace_sync/sync_client.h"
#include "desktop/workspace_sync/sync_command_error.h"
#include "storage/profile_store/profile_store.h"
#include "storage/shares/share_store.h"
#include "storage/sync/sync_store.h"

namespace orvo::desktop::document_shares {
namespace {

using storage::PendingDocumentShareRevoke;
using storage::PendingShareOperationKind;
using workspace_sync::PublicShareMetadata;
using workspace_sync::WorkspaceSyncError;

// One store step of the operation, run only while its fence still holds.
template <class Step>
auto fenced(const ShareOperationContext& context, Step&& step) {
  return state::with_active_account_repository_at_fence(context.state, context.fence,
                                                        std::forward<Step>(step));
}

CommandError sync_error(WorkspaceSyncError error) {
  return workspace_sync::sync_command_error(std::move(error));
}

CommandResult<std::optional<PublicShareMetadata>> read_remote_share(const ShareOperationContext& context,
                                                                    std::string_view document_id) {
  auto share = context.engine.get_public_share(document_id);
  if (!share) return std::unexpected(sync_error(std::move(share).error()));
  return std::move(*share);
}

// A missing share and any status but "active" count as not active.
bool is_active(const std::optional<PublicShareMetadata>& share) { return share && share->status == "active"; }

// What is sent to the service must be a sync identifier and a positive
// generation; anything else came from the service and is its protocol fault.
CommandResult<void> check_revoke_target(std::string_view document_id, std::string_view operation_id,
                                        std::int64_t generation) {
  if (!workspace_sync::is_sync_identifier(document_id) || !workspace_sync::is_sync_identifier(operation_id) ||
      generation <= 0)
    return std::unexpected(sync_error(WorkspaceSyncError::protocol()));
  return {};
}

CommandResult<bool> conditional_revoke(const ShareOperationContext& context, std::string_view document_id,
                                       std::int64_t generation, std::string_view operation_id) {
  auto revoked = context.engine.api()->revoke_public_share(document_id, generation, operation_id);
  if (!revoked) return std::unexpected(sync_error(std::move(revoked).error()));
  return *revoked;
}

// Withdraws exactly the version a pending record holds (its generation and
// operation), nothing newer: whether the service withdrew it.
CommandResult<bool> revoke_recorded_version(const ShareOperationContext& context,
                                            const PendingDocumentShareRevoke& record) {
  if (!record.expected_generation)
    return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kRecordWithoutGenerationMessage));
  if (!record.operation_id)
    return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kRecordWithoutOperationMessage));
  const std::int64_t generation = *record.expected_generation;
  const std::string& operation_id = *record.operation_id;
  TRY(check_revoke_target(record.document_id, operation_id, generation));
  return conditional_revoke(context, record.document_id, generation, operation_id);
}

// Whether `share` is the version a pending record holds (after
// revoke_recorded_version has checked the record names one).
bool is_recorded_version(const PublicShareMetadata& share, const PendingDocumentShareRevoke& record) {
  return share.generation == *record.expected_generation && share.operation_id == *record.operation_id;
}

CommandResult<void> finalize_revoke(const ShareOperationContext& context, std::string_view document_id) {
  return fenced(context, [&](storage::ProfileStore& store) -> CommandResult<void> {
    return store.shares().finalize_revoke(document_id);
  });
}

CommandResult<void> preserve_remote_unknown(const ShareOperationContext& context,
                                            std::string_view document_id, std::string_view workspace_id,
                                            const PublicShareMetadata& remote) {
  return fenced(context, [&](storage::ProfileStore& store) -> CommandResult<void> {
    return store.shares().preserve_remote_unknown(document_id, workspace_id, remote.generation,
                                                  remote.operation_id);
  });
}

// Whether a publish_cleanup record's publish left the service holding the
// version this store records as its active share, and if so ends the record
// with the share row kept. That publish was planned over the generation just
// below the record's; a version the store does not know (another device's
// publish) is never taken for the recorded one.
CommandResult<bool> keep_recorded_share(const ShareOperationContext& context,
                                        const PendingDocumentShareRevoke& record,
                                        const PublicShareMetadata& remote) {
  if (remote.generation != *record.expected_generation - 1) return false;
  const auto published_at = core::Timestamp::parse_rfc3339(remote.published_at);
  const auto updated_at = core::Timestamp::parse_rfc3339(remote.updated_at);
  if (!published_at || !updated_at) return false;
  const storage::ServiceShareVersion held{remote.share_id, remote.published_revision, *published_at,
                                          *updated_at};
  return fenced(context, [&](storage::ProfileStore& store) -> CommandResult<bool> {
    return TRY(store.shares().keep_recorded(record.document_id, held, *record.expected_generation,
                                            *record.operation_id));
  });
}

// Whether the document is in the trash here or purged: its share must not
// stay public, whatever recorded it.
CommandResult<bool> document_is_gone(const ShareOperationContext& context, std::string_view document_id) {
  return fenced(context, [&](storage::ProfileStore& store) -> CommandResult<bool> {
    if (TRY(store.sync().is_document_purged(document_id))) return true;
    auto document = store.get_document(document_id);
    if (!document) {
      if (document.error().code() == storage::StorageErrc::NotFound) return false;
      return std::unexpected(CommandError::from(document.error()));
    }
    return document->status == core::model::DocumentStatus::Deleted;
  });
}

}  // namespace

CommandResult<ShareSession> begin_share_session(state::AppState& state, std::string_view expected_user_id) {
  const auto& runtime = state.account_runtime();
  // A state without an account runtime is a build without an account client.
  if (!runtime)
    return std::unexpected(account::account_error(account::AccountClientError::InvalidConfiguration));
  auto sync_context = runtime->active_workspace_sync_context(expected_user_id);
  if (!sync_context) return std::unexpected(account::account_error(sync_context.error()));
  workspace_sync::WorkspaceSyncEngine engine =
      TRY(workspace_sync::workspace_sync_engine_from_context(*sync_context));
  state::WorkspaceSyncProfileFence fence =
      TRY(state::active_workspace_sync_profile_fence(state, expected_user_id));
  return ShareSession{std::move(engine), std::move(fence)};
}

CommandResult<void> revoke_document_share_with_retry(const ShareOperationContext& context,
                                                     std::string_view document_id,
                                                     std::string_view workspace_id) {
  // A publish whose outcome is unknown may put a version on the service
  // after the read below found none: settle it first, and report nothing
  // withdrawn while its upload may still arrive.
  const std::optional<PendingDocumentShareRevoke> pending = TRY(fenced(
      context, [&](storage::ProfileStore& store) -> CommandResult<std::optional<PendingDocumentShareRevoke>> {
        return store.shares().pending(document_id);
      }));
  if (pending && pending->kind == PendingShareOperationKind::PublishCleanup &&
      TRY(cleanup_pending_document_share_publish(context, *pending)) == PublishCleanup::MayStillLand)
    return std::unexpected(CommandError::make(kShareUpdateConflictCode, kCleanupConflictMessage));
  for (int attempts = 0;;) {
    const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, document_id));
    if (!is_active(remote)) return finalize_revoke(context, document_id);
    TRY(fenced(context, [&](storage::ProfileStore& store) -> CommandResult<void> {
      return store.shares().prepare_revoke(document_id, workspace_id, remote->generation,
                                           remote->operation_id);
    }));
    TRY(check_revoke_target(document_id, remote->operation_id, remote->generation));
    ++attempts;
    if (TRY(conditional_revoke(context, document_id, remote->generation, remote->operation_id))) {
      // Should it be an upload watched for a late landing, it is found.
      context.state.share_uploads().found_late(remote->operation_id);
      return finalize_revoke(context, document_id);
    }
    if (attempts >= kMaxRevokeAttempts)
      return std::unexpected(CommandError::make(kShareUpdateConflictCode, kRevokeConflictMessage));
  }
}

CommandResult<RecordedRevoke> finish_recorded_document_share_revoke(
    const ShareOperationContext& context, const PendingDocumentShareRevoke& record) {
  if (TRY(revoke_recorded_version(context, record))) {
    TRY(finalize_revoke(context, record.document_id));
    return RecordedRevoke::Withdrawn;
  }
  const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, record.document_id));
  // The version is still there, yet the service would not withdraw it just now.
  if (is_active(remote) && is_recorded_version(*remote, record))
    return std::unexpected(CommandError::make(kShareUpdateConflictCode, kRevokeConflictMessage));
  // The version is gone (this revoke took effect, its answer lost, or it was
  // withdrawn since). Whatever the service serves now was published after it
  // and is not this revoke's to withdraw, yet it is public: kept on record, so
  // that the window shows it and offers to turn it off.
  if (is_active(remote)) {
    TRY(preserve_remote_unknown(context, record.document_id, record.workspace_id, *remote));
    return RecordedRevoke::LaterVersionKept;
  }
  TRY(finalize_revoke(context, record.document_id));
  return RecordedRevoke::Withdrawn;
}

CommandResult<PublishCleanup> cleanup_pending_document_share_publish(
    const ShareOperationContext& context, const PendingDocumentShareRevoke& record) {
  state::ShareUploadWatch& uploads = context.state.share_uploads();
  const auto ended = [&](PublishCleanup outcome) {
    uploads.forget(*record.operation_id);
    return outcome;
  };
  if (TRY(revoke_recorded_version(context, record))) {
    TRY(finalize_revoke(context, record.document_id));
    return ended(PublishCleanup::Ended);
  }
  const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, record.document_id));
  if (!is_active(remote)) {
    // Not there: either it never took effect, or its upload is still on its
    // way (held by a relay its client gave up on) and lands later.
    if (uploads.may_still_land(*record.operation_id)) {
      uploads.seen_absent(*record.operation_id);
      return PublishCleanup::MayStillLand;
    }
    // An upload never answered may land later still: the rounds of this run
    // keep reading for it once its record is gone.
    const bool answered = uploads.was_answered(*record.operation_id);
    TRY(finalize_revoke(context, record.document_id));
    if (!answered) uploads.watch_late({record.document_id, record.workspace_id, *record.operation_id});
    return ended(PublishCleanup::Ended);
  }
  // The publish took effect, yet the service would not withdraw it just now.
  if (is_recorded_version(*remote, record))
    return std::unexpected(CommandError::make(kShareUpdateConflictCode, kCleanupConflictMessage));
  // An update that never reached the service: the share stays as recorded,
  // public under its link, and the next update replaces it. (Should the
  // update still land, it is the next version of that same share.)
  if (TRY(keep_recorded_share(context, record, *remote))) return ended(PublishCleanup::Ended);
  TRY(preserve_remote_unknown(context, record.document_id, record.workspace_id, *remote));
  return ended(PublishCleanup::ProducedElsewhere);
}

CommandResult<void> settle_pending_document_share_revoke(const ShareOperationContext& context,
                                                         std::string_view document_id) {
  const std::optional<PendingDocumentShareRevoke> record = TRY(fenced(
      context, [&](storage::ProfileStore& store) -> CommandResult<std::optional<PendingDocumentShareRevoke>> {
        return store.shares().pending(document_id);
      }));
  if (!record) return {};
  switch (record->kind) {
    case PendingShareOperationKind::Legacy:
    case PendingShareOperationKind::RemoteUnknown: {
      const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, document_id));
      if (!is_active(remote)) return finalize_revoke(context, document_id);
      TRY(preserve_remote_unknown(context, document_id, record->workspace_id, *remote));
      return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kUnconfirmedShareMessage));
    }
    case PendingShareOperationKind::PublishCleanup:
      switch (TRY(cleanup_pending_document_share_publish(context, *record))) {
        case PublishCleanup::Ended: return {};
        case PublishCleanup::ProducedElsewhere:
          return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kProducedElsewhereMessage));
        case PublishCleanup::MayStillLand:
          // A new publish now would race the earlier upload for the same version.
          return std::unexpected(CommandError::make(kShareUpdateConflictCode, kCleanupConflictMessage));
      }
      return {};
    case PendingShareOperationKind::Revoke:
      // A later version the service serves is kept on record and turned off
      // before anything new is published over it.
      if (TRY(finish_recorded_document_share_revoke(context, *record)) == RecordedRevoke::LaterVersionKept)
        return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kUnconfirmedShareMessage));
      return {};
  }
  return {};
}

CommandResult<bool> recover_pending_document_share_operations(const ShareOperationContext& context) {
  const std::vector<PendingDocumentShareRevoke> records = TRY(fenced(
      context, [&](storage::ProfileStore& store) -> CommandResult<std::vector<PendingDocumentShareRevoke>> {
        return store.shares().list_pending(store.bootstrap_state().workspace_id);
      }));
  bool acted = false;
  for (const PendingDocumentShareRevoke& record : records) {
    switch (record.kind) {
      case PendingShareOperationKind::PublishCleanup:
        // A record kept for an upload still on its way changed nothing.
        if (TRY(cleanup_pending_document_share_publish(context, record)) != PublishCleanup::MayStillLand)
          acted = true;
        break;
      case PendingShareOperationKind::Revoke:
        (void)TRY(finish_recorded_document_share_revoke(context, record));
        acted = true;
        break;
      case PendingShareOperationKind::Legacy:
      case PendingShareOperationKind::RemoteUnknown: {
        // A share of a document deleted or purged here must end: kept as
        // "remote_unknown" it would stay public with nothing left to turn
        // it off from.
        if (TRY(document_is_gone(context, record.document_id))) {
          TRY(revoke_document_share_with_retry(context, record.document_id, record.workspace_id));
          acted = true;
          break;
        }
        const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, record.document_id));
        if (!is_active(remote)) {
          TRY(finalize_revoke(context, record.document_id));
          acted = true;
        } else if (record.kind == PendingShareOperationKind::RemoteUnknown &&
                   record.expected_generation == remote->generation &&
                   record.operation_id == remote->operation_id) {
          // Already recorded as it stands on the service.
        } else {
          TRY(preserve_remote_unknown(context, record.document_id, record.workspace_id, *remote));
          acted = true;
        }
        break;
      }
    }
  }
  if (TRY(withdraw_late_uploads(context))) acted = true;
  return acted;
}

CommandResult<bool> withdraw_late_uploads(const ShareOperationContext& context) {
  state::ShareUploadWatch& uploads = context.state.share_uploads();
  bool acted = false;
  for (const state::ShareUploadWatch::LateUpload& late : uploads.late_uploads()) {
    const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, late.document_id));
    if (!is_active(remote) || remote->operation_id != late.operation_id) continue;
    // It landed after its record ended: recorded as being withdrawn (the
    // window shows it public until it is), then withdrawn.
    TRY(fenced(context, [&](storage::ProfileStore& store) -> CommandResult<void> {
      return store.shares().prepare_revoke(late.document_id, late.workspace_id, remote->generation,
                                           remote->operation_id);
    }));
    uploads.found_late(late.operation_id);
    acted = true;
    const PendingDocumentShareRevoke record{
        .document_id = late.document_id,
        .workspace_id = late.workspace_id,
        .expected_generation = remote->generation,
        .kind = PendingShareOperationKind::Revoke,
        .operation_id = remote->operation_id,
    };
    (void)TRY(finish_recorded_document_share_revoke(context, record));
  }
  return acted;
}

std::string share_revoke_batch_result_json(const ShareRevokeBatchResult& result) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("documentIds").begin_array();
  for (const std::string& id : result.document_ids) out.string(id);
  out.end_array();
  out.end_object();
  return out.take();
}

CommandResult<ShareRevokeBatchResult> revoke_document_shares(state::AppState& state,
                                                             const std::vector<std::string>& document_ids,
                                                             std::string_view expected_user_id) {
  auto operations =
      TRY(state::lock(state.document_share_operations(), state::kDocumentShareOperationsLockName));
  const std::set<std::string_view> distinct(document_ids.begin(), document_ids.end());
  if (document_ids.empty() || distinct.size() != document_ids.size())
    return std::unexpected(CommandError::make(kInvalidChangeCode, kInvalidRevokeListMessage));
  const ShareSession session = TRY(begin_share_session(state, expected_user_id));
  const ShareOperationContext context{state, session.engine, session.fence};

  struct Target {
    std::string document_id;
    std::string workspace_id;
  };
  // Every document is read before any network call: one missing refuses the
  // whole list with nothing revoked.
  const std::vector<Target> found =
      TRY(fenced(context, [&](storage::ProfileStore& store) -> CommandResult<std::vector<Target>> {
        std::vector<Target> targets;
        for (const std::string& id : document_ids) {
          const core::model::Document document = TRY(store.get_document(id));
          // An upload watched for a late landing may be public by now: read.
          if (TRY(store.shares().requires_revoke(id)) || state.share_uploads().watches_late(id))
            targets.push_back({id, document.workspace_id});
        }
        return targets;
      }));
  ShareRevokeBatchResult result;
  for (const Target& target : found) {
    TRY(revoke_document_share_with_retry(context, target.document_id, target.workspace_id));
    result.document_ids.push_back(target.document_id);
  }
  return result;
}

CommandResult<void> revoke_document_share(state::AppState& state, std::string_view document_id,
                                          std::string_view expected_user_id) {
  TRY(revoke_document_shares(state, {std::string(document_id)}, expected_user_id));
  return {};
}

}  // namespace orvo::desktop::document_shares
