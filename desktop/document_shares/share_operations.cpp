#include "desktop/document_shares/share_operations.h"

#include <algorithm>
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
#include "desktop/workspace_commands/document_share.h"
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

void count_request(const ShareOperationContext& context) {
  if (context.requests != nullptr) ++*context.requests;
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

// Asks the service to withdraw exactly the version (g, o): whether it did.
CommandResult<bool> conditional_revoke(const ShareOperationContext& context, std::string_view document_id,
                                       std::int64_t generation, std::string_view operation_id) {
  TRY(check_revoke_target(document_id, operation_id, generation));
  count_request(context);
  auto revoked = context.engine.api()->revoke_public_share(document_id, generation, operation_id);
  if (!revoked) return std::unexpected(sync_error(std::move(revoked).error()));
  return *revoked;
}

CommandResult<bool> conditional_revoke(const ShareOperationContext& context, std::string_view document_id,
                                       const PublicShareMetadata& remote) {
  return conditional_revoke(context, document_id, remote.generation, remote.operation_id);
}

// A pending record names its version; one that does not cannot be settled.
CommandResult<void> check_named(const PendingDocumentShareRevoke& record) {
  if (!record.expected_generation)
    return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kRecordWithoutGenerationMessage));
  if (!record.operation_id)
    return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kRecordWithoutOperationMessage));
  return check_revoke_target(record.document_id, *record.operation_id, *record.expected_generation);
}

// What the store holds of a document's share, and the store's time.
struct StoredShare {
  std::optional<storage::DocumentShare> row;
  std::optional<PendingDocumentShareRevoke> pending;
  core::Timestamp now;
  [[nodiscard]] bool active_row() const { return row && row->status == "active"; }
};

CommandResult<StoredShare> read_stored(const ShareOperationContext& context, std::string_view document_id) {
  return fenced(context, [&](storage::ProfileStore& store) -> CommandResult<StoredShare> {
    StoredShare stored;
    stored.row = TRY(store.shares().get(document_id));
    stored.pending = TRY(store.shares().pending(document_id));
    stored.now = store.shares().now();
    return stored;
  });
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

CommandResult<void> mark_read(const ShareOperationContext& context,
                              const PendingDocumentShareRevoke& record) {
  return fenced(context, [&](storage::ProfileStore& store) -> CommandResult<void> {
    (void)TRY(store.shares().mark_read(record));
    return {};
  });
}

// The fields a stored share keeps of a version the service reports.
std::optional<storage::ServiceShareVersion> service_version(const PublicShareMetadata& remote) {
  const auto published_at = core::Timestamp::parse_rfc3339(remote.published_at);
  const auto updated_at = core::Timestamp::parse_rfc3339(remote.updated_at);
  if (!published_at || !updated_at) return std::nullopt;
  return storage::ServiceShareVersion{remote.share_id, remote.published_revision, *published_at,
                                      *updated_at,     remote.generation,         remote.operation_id};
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

// Whether the withdrawal `record` is about the version made by `operation_id`:
// its own, or the upload of this device it names as possibly landing.
bool names_operation(const PendingDocumentShareRevoke& record, std::string_view operation_id) {
  return record.operation_id == operation_id || record.landing_operation_id == operation_id;
}

// Whether, with the service serving nothing now (`remote` none or not
// active), an upload of this device may still make a version the
// withdrawal is about: its deadline not passed, and its version not seen
// withdrawn already.
bool may_yet_be_served(const PendingDocumentShareRevoke& record,
                       const std::optional<PublicShareMetadata>& remote, core::Timestamp now) {
  if (!record.landing_deadline || !(now < *record.landing_deadline)) return false;
  return !(remote && names_operation(record, remote->operation_id));
}

// The withdrawal the person asks for, of what this device knows the service
// may serve: a withdrawal already recorded, a version served under a link
// not known here, the recorded share's version, or a publish whose upload
// may still land (over the recorded share, as the upload it names). None
// when no version is known here: the service is read first then.
std::optional<PendingDocumentShareRevoke> asked_withdrawal(const StoredShare& stored,
                                                           std::string_view document_id,
                                                           std::string_view workspace_id) {
  const auto withdrawal = [&](std::int64_t generation, const std::string& operation_id,
                              std::optional<std::string> landing_operation_id,
                              std::optional<core::Timestamp> landing_deadline) {
    return PendingDocumentShareRevoke{
        .document_id = std::string(document_id),
        .workspace_id = std::string(workspace_id),
        .expected_generation = generation,
        .kind = PendingShareOperationKind::Revoke,
        .operation_id = operation_id,
        .landing_operation_id = std::move(landing_operation_id),
        .landing_deadline = landing_deadline,
        .read_at = std::nullopt,
    };
  };
  const bool row_version = stored.active_row() && stored.row->generation && stored.row->operation_id;
  if (stored.pending && stored.pending->expected_generation && stored.pending->operation_id) {
    const PendingDocumentShareRevoke& pending = *stored.pending;
    switch (pending.kind) {
      case PendingShareOperationKind::Revoke: return pending;
      case PendingShareOperationKind::RemoteUnknown:
        return withdrawal(*pending.expected_generation, *pending.operation_id, std::nullopt, std::nullopt);
      case PendingShareOperationKind::PublishCleanup:
        if (!upload_may_still_land(pending, stored.now)) break;
        if (row_version)
          return withdrawal(*stored.row->generation, *stored.row->operation_id, pending.operation_id,
                            pending.landing_deadline);
        return withdrawal(*pending.expected_generation, *pending.operation_id, std::nullopt,
                          pending.landing_deadline);
      case PendingShareOperationKind::Legacy: break;
    }
  }
  if (row_version)
    return withdrawal(*stored.row->generation, *stored.row->operation_id, std::nullopt, std::nullopt);
  return std::nullopt;
}

// The service holds the version a publish of this device made: the share
// is that version. An update keeps its link (the service keeps the link of
// a share it updates, which is what the capability token proves); a first
// publish's link never came, so it stands as a version served under a link
// not known here, public, to turn off.
CommandResult<PublishCleanup> adopt_own_version(const ShareOperationContext& context,
                                                const PendingDocumentShareRevoke& record,
                                                const PublicShareMetadata& remote) {
  const auto held = service_version(remote);
  if (!held) return std::unexpected(sync_error(WorkspaceSyncError::protocol()));
  return fenced(context, [&](storage::ProfileStore& store) -> CommandResult<PublishCleanup> {
    const std::optional<storage::DocumentShare> row = TRY(store.shares().get(record.document_id));
    if (row && row->status == "active") {
      const storage::DocumentShare share{
          .document_id = record.document_id,
          .workspace_id = record.workspace_id,
          .share_id = remote.share_id,
          .share_url = row->share_url,
          .published_revision = remote.published_revision,
          .published_at = held->published_at,
          .status = "active",
          .updated_at = held->updated_at,
          .generation = remote.generation,
          .operation_id = remote.operation_id,
      };
      (void)TRY(store.shares().finalize_publish(share, *record.expected_generation, *record.operation_id));
      return PublishCleanup::Adopted;
    }
    TRY(store.shares().preserve_remote_unknown(record.document_id, record.workspace_id, remote.generation,
                                               remote.operation_id));
    return PublishCleanup::Adopted;
  });
}

// A "publish_cleanup" record against what the service was just read holding.
CommandResult<PublishCleanup> settle_publish(const ShareOperationContext& context,
                                             const PendingDocumentShareRevoke& record,
                                             const std::optional<PublicShareMetadata>& remote) {
  if (is_active(remote) && remote->operation_id == *record.operation_id)
    return adopt_own_version(context, record, *remote);
  const StoredShare stored = TRY(read_stored(context, record.document_id));
  if (upload_may_still_land(record, stored.now)) {
    TRY(mark_read(context, record));
    return PublishCleanup::MayStillLand;
  }
  if (is_active(remote)) {
    // An update that never took effect: the share stays as recorded, public
    // under its link, and the record stays should the upload land after all.
    if (is_recorded_share_version(stored.row, *remote)) {
      TRY(mark_read(context, record));
      return PublishCleanup::Settled;
    }
    TRY(preserve_remote_unknown(context, record.document_id, record.workspace_id, *remote));
    return PublishCleanup::ProducedElsewhere;
  }
  // Nothing served: a share recorded active was withdrawn elsewhere.
  if (stored.active_row()) {
    TRY(finalize_revoke(context, record.document_id));
    return PublishCleanup::Ended;
  }
  TRY(mark_read(context, record));
  return PublishCleanup::Settled;
}

// Whether a read of the service is due for the record: never read since it
// was written, or not since its upload could last land.
bool read_due(const PendingDocumentShareRevoke& record, core::Timestamp now) {
  if (record.kind != PendingShareOperationKind::PublishCleanup &&
      record.kind != PendingShareOperationKind::Revoke)
    return false;
  if (!record.read_at) return true;
  const auto& deadline = record.landing_deadline;
  return deadline && *deadline <= now && *record.read_at < *deadline;
}

CommandResult<std::optional<workspace_commands::DocumentShareState>> shown_share(
    const ShareOperationContext& context, std::string_view document_id) {
  return fenced(context,
                [&](storage::ProfileStore& store)
                    -> CommandResult<std::optional<workspace_commands::DocumentShareState>> {
                  return workspace_commands::stored_document_share(store, document_id);
                });
}

// One followed document, read and reconciled with what the service holds.
CommandResult<void> follow_document_share(const ShareOperationContext& context, std::string_view document_id,
                                          std::string_view store_workspace_id) {
  const StoredShare stored = TRY(read_stored(context, document_id));
  if (TRY(document_is_gone(context, document_id))) {
    // In the trash or purged here: nothing of it may stay public, whatever
    // recorded it (a pulled deletion's "legacy" record, a late landing).
    const std::string workspace_id = stored.pending ? stored.pending->workspace_id
                                     : stored.row   ? stored.row->workspace_id
                                                    : std::string(store_workspace_id);
    (void)TRY(revoke_document_share_with_retry(context, document_id, workspace_id));
    return {};
  }
  if (stored.pending) {
    const PendingDocumentShareRevoke& record = *stored.pending;
    switch (record.kind) {
      case PendingShareOperationKind::PublishCleanup:
        (void)TRY(cleanup_pending_document_share_publish(context, record));
        return {};
      case PendingShareOperationKind::Revoke:
        (void)TRY(finish_recorded_document_share_revoke(context, record));
        return {};
      case PendingShareOperationKind::Legacy:
      case PendingShareOperationKind::RemoteUnknown: {
        const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, document_id));
        if (!is_active(remote)) return finalize_revoke(context, document_id);
        // Already recorded as it stands on the service.
        if (record.kind == PendingShareOperationKind::RemoteUnknown &&
            record.expected_generation == remote->generation && record.operation_id == remote->operation_id)
          return {};
        return preserve_remote_unknown(context, document_id, record.workspace_id, *remote);
      }
    }
    return {};
  }
  // No record: an active row, or a document the window shows.
  const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, document_id));
  if (is_active(remote)) {
    // Its version noted on a row kept before versions were, so that a
    // withdrawal can name it before its first request.
    if (is_recorded_share_version(stored.row, *remote))
      return fenced(context, [&](storage::ProfileStore& store) -> CommandResult<void> {
        (void)TRY(store.shares().note_version(document_id, remote->generation, remote->operation_id));
        return {};
      });
    // Another device's version (over a share withdrawn elsewhere, or none here).
    const std::string workspace_id = stored.row ? stored.row->workspace_id : std::string(store_workspace_id);
    return preserve_remote_unknown(context, document_id, workspace_id, *remote);
  }
  // Withdrawn elsewhere.
  if (stored.active_row()) return finalize_revoke(context, document_id);
  return {};
}

}  // namespace

CommandResult<void> withdraw_unkept_version(const ShareOperationContext& context,
                                            std::string_view document_id, std::string_view workspace_id,
                                            std::int64_t generation, std::string_view operation_id) {
  TRY(fenced(context, [&](storage::ProfileStore& store) -> CommandResult<void> {
    return store.shares().prepare_revoke(document_id, workspace_id, generation, operation_id);
  }));
  if (TRY(conditional_revoke(context, document_id, generation, operation_id)))
    return finalize_revoke(context, document_id);
  return {};
}

bool is_recorded_share_version(const std::optional<storage::DocumentShare>& row,
                               const PublicShareMetadata& remote) {
  const auto held = service_version(remote);
  return row && held && storage::names_service_share_version(*row, *held);
}

core::Timestamp seconds_after(core::Timestamp time, std::chrono::seconds seconds) {
  return core::Timestamp::from_unix(time.unix_seconds() + seconds.count(), time.subsec_nanos());
}

bool upload_may_still_land(const PendingDocumentShareRevoke& operation, core::Timestamp now) {
  return operation.landing_deadline && now < *operation.landing_deadline;
}

CommandResult<std::optional<PublicShareMetadata>> read_remote_share(const ShareOperationContext& context,
                                                                    std::string_view document_id) {
  count_request(context);
  auto share = context.engine.get_public_share(document_id);
  if (!share) return std::unexpected(sync_error(std::move(share).error()));
  return std::move(*share);
}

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

CommandResult<Withdrawal> revoke_document_share_with_retry(const ShareOperationContext& context,
                                                           std::string_view document_id,
                                                           std::string_view workspace_id) {
  const StoredShare stored = TRY(read_stored(context, document_id));
  // Recorded before any request, so that the rounds see it through should
  // the service be out of reach.
  const std::optional<PendingDocumentShareRevoke> asked = asked_withdrawal(stored, document_id, workspace_id);
  if (asked && stored.pending != asked) {
    TRY(fenced(context, [&](storage::ProfileStore& store) -> CommandResult<void> {
      return store.shares().prepare_revoke(document_id, workspace_id, *asked->expected_generation,
                                           *asked->operation_id, asked->landing_deadline,
                                           asked->landing_operation_id);
    }));
  }
  for (int attempts = 0;;) {
    const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, document_id));
    if (!is_active(remote)) {
      if (asked && may_yet_be_served(*asked, remote, stored.now)) {
        TRY(mark_read(context, *asked));
        return Withdrawal::StillLanding;
      }
      TRY(finalize_revoke(context, document_id));
      return Withdrawal::Done;
    }
    // Whatever is served goes: the person asks it now. Once it is withdrawn,
    // nothing of this device is on its way (an update planned over it can
    // no longer land).
    TRY(fenced(context, [&](storage::ProfileStore& store) -> CommandResult<void> {
      return store.shares().prepare_revoke(document_id, workspace_id, remote->generation,
                                           remote->operation_id);
    }));
    ++attempts;
    if (TRY(conditional_revoke(context, document_id, *remote))) {
      TRY(finalize_revoke(context, document_id));
      return Withdrawal::Done;
    }
    if (attempts >= kMaxRevokeAttempts)
      return std::unexpected(CommandError::make(kShareUpdateConflictCode, kRevokeConflictMessage));
  }
}

CommandResult<RecordedRevoke> finish_recorded_document_share_revoke(
    const ShareOperationContext& context, const PendingDocumentShareRevoke& record) {
  TRY(check_named(record));
  const std::string& document_id = record.document_id;
  const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, document_id));
  if (is_active(remote)) {
    // Its version (an upload it names may have landed at another generation).
    if (names_operation(record, remote->operation_id)) {
      // Still there, yet the service would not withdraw it just now.
      if (!TRY(conditional_revoke(context, document_id, *remote)))
        return std::unexpected(CommandError::make(kShareUpdateConflictCode, kRevokeConflictMessage));
      TRY(finalize_revoke(context, document_id));
      return RecordedRevoke::Withdrawn;
    }
    // Its version is gone (this revoke took effect, its answer lost, or it
    // was withdrawn since). Whatever the service serves now was published
    // after it and is not this revoke's to withdraw, yet it is public: kept
    // on record, so that the window shows it and offers to turn it off.
    TRY(preserve_remote_unknown(context, document_id, record.workspace_id, *remote));
    return RecordedRevoke::LaterVersionKept;
  }
  if (may_yet_be_served(record, remote, TRY(read_stored(context, document_id)).now)) {
    TRY(mark_read(context, record));
    return RecordedRevoke::StillLanding;
  }
  TRY(finalize_revoke(context, document_id));
  return RecordedRevoke::Withdrawn;
}

CommandResult<PublishCleanup> cleanup_pending_document_share_publish(
    const ShareOperationContext& context, const PendingDocumentShareRevoke& record) {
  TRY(check_named(record));
  const std::optional<PublicShareMetadata> remote = TRY(read_remote_share(context, record.document_id));
  return settle_publish(context, record, remote);
}

CommandResult<void> settle_pending_document_share_revoke(const ShareOperationContext& context,
                                                         std::string_view document_id) {
  const std::optional<PendingDocumentShareRevoke> record = TRY(read_stored(context, document_id)).pending;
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
        case PublishCleanup::Adopted:
        case PublishCleanup::Settled:
        case PublishCleanup::Ended: return {};
        case PublishCleanup::ProducedElsewhere:
          return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kProducedElsewhereMessage));
        case PublishCleanup::MayStillLand:
          // A new publish now would race the earlier upload for the same version.
          return std::unexpected(CommandError::make(kShareUpdateConflictCode, kCleanupConflictMessage));
      }
      return {};
    case PendingShareOperationKind::Revoke:
      switch (TRY(finish_recorded_document_share_revoke(context, *record))) {
        case RecordedRevoke::Withdrawn: return {};
        // A later version the service serves is kept on record and turned
        // off before anything new is published over it.
        case RecordedRevoke::LaterVersionKept:
          return std::unexpected(CommandError::make(kShareRecoveryRequiredCode, kUnconfirmedShareMessage));
        case RecordedRevoke::StillLanding:
          return std::unexpected(CommandError::make(kShareUpdateConflictCode, kCleanupConflictMessage));
      }
      return {};
  }
  return {};
}

CommandResult<bool> recover_pending_document_share_operations(const ShareOperationContext& context) {
  struct Followed {
    std::string workspace_id;
    std::vector<PendingDocumentShareRevoke> records;
    std::vector<std::string> active_rows;
    core::Timestamp now;
  };
  const Followed followed = TRY(fenced(context, [&](storage::ProfileStore& store) -> CommandResult<Followed> {
    Followed out;
    out.workspace_id = store.bootstrap_state().workspace_id;
    out.records = TRY(store.shares().list_pending(out.workspace_id));
    out.active_rows = TRY(store.shares().list_active_rows(out.workspace_id));
    out.now = store.shares().now();
    return out;
  }));
  state::ShareFollow& follow = context.state.share_follow();
  const std::string& workspace_id = followed.workspace_id;
  std::vector<std::string> order;
  std::set<std::string, std::less<>> taken;
  const auto take = [&](const std::string& id) {
    if (taken.insert(id).second) order.push_back(id);
  };
  // Least lately read first, so that one document whose read keeps failing
  // does not hold the others back round after round.
  const auto least_lately_read = [&](std::vector<std::string> ids) {
    std::ranges::stable_sort(ids, {},
                             [&](const std::string& id) { return follow.last_read(workspace_id, id); });
    for (const std::string& id : ids) take(id);
  };
  std::vector<std::string> due;
  for (const PendingDocumentShareRevoke& record : followed.records)
    if (read_due(record, followed.now)) due.push_back(record.document_id);
  least_lately_read(std::move(due));
  for (const std::string& id : follow.shown_documents(workspace_id)) take(id);
  std::vector<std::string> rest;
  for (const PendingDocumentShareRevoke& record : followed.records) rest.push_back(record.document_id);
  rest.insert(rest.end(), followed.active_rows.begin(), followed.active_rows.end());
  least_lately_read(std::move(rest));

  int own_count = 0;
  const ShareOperationContext counted{context.state, context.engine, context.fence,
                                      context.requests != nullptr ? context.requests : &own_count};
  const int start = *counted.requests;
  bool changed = false;
  for (const std::string& id : order) {
    if (*counted.requests - start >= kShareRequestsPerRound) break;
    const auto before = TRY(shown_share(counted, id));
    const auto reconciled = follow_document_share(counted, id, workspace_id);
    follow.read(workspace_id, id);
    if (!reconciled) return std::unexpected(reconciled.error());
    if (TRY(shown_share(counted, id)) != before) changed = true;
  }
  return changed;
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
          if (TRY(store.shares().requires_revoke(id))) targets.push_back({id, document.workspace_id});
        }
        return targets;
      }));
  ShareRevokeBatchResult result;
  for (const Target& target : found) {
    // Nothing served now, yet an upload may still land: not done until it no longer can.
    if (TRY(revoke_document_share_with_retry(context, target.document_id, target.workspace_id)) ==
        Withdrawal::StillLanding)
      return std::unexpected(CommandError::make(kShareUpdateConflictCode, kCleanupConflictMessage));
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
