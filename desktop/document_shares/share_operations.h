#pragma once
// Withdrawing public shares and settling share operations an earlier run left
// pending. A share lives on two sides: the store's row and the version the
// sync service holds. A pending record is written before every network call
// that may change the service's side and removed in the transaction that
// records the outcome, so a crash or a lost answer leaves a record to finish.
//
// Every operation here runs under the share-operations mutex its caller
// holds, and each store step is fenced: it runs only while the account
// profile captured at the start is still the active one. The store mutex is
// never held across a network call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_error.h"
#include "desktop/state/account_repository.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_sync/sync_engine.h"
#include "storage/shares/document_shares.h"

namespace orvo::desktop::document_shares {

inline constexpr std::string_view kShareUpdateConflictCode = "SHARE_UPDATE_CONFLICT";
inline constexpr std::string_view kShareRecoveryRequiredCode = "SHARE_RECOVERY_REQUIRED";
inline constexpr std::string_view kInvalidChangeCode = "INVALID_CHANGE";
inline constexpr std::string_view kInvalidRevokeListMessage = "共享撤销列表无效。";
inline constexpr std::string_view kRevokeConflictMessage = "共享状态正在其他设备更新，请稍后重试。";
inline constexpr std::string_view kCleanupConflictMessage = "共享状态正在更新，请稍后重试。";
inline constexpr std::string_view kUnconfirmedShareMessage =
    "检测到尚未完成确认的共享，请先关闭共享后再重新发布。";
inline constexpr std::string_view kProducedElsewhereMessage =
    "共享状态已由其他设备更新，请先关闭共享后再重新发布。";
inline constexpr std::string_view kRecordWithoutGenerationMessage = "共享恢复记录缺少版本信息。";
inline constexpr std::string_view kRecordWithoutOperationMessage = "共享恢复记录缺少操作标识。";

// A conditional revoke is tried at most this often, each after a fresh read
// of the service's share, back to back.
inline constexpr int kMaxRevokeAttempts = 3;

// What one share operation runs with: the state, an engine for the signed-in
// account and the fence captured when the operation began.
struct ShareOperationContext {
  state::AppState& state;
  const workspace_sync::WorkspaceSyncEngine& engine;
  const state::WorkspaceSyncProfileFence& fence;
};

// The engine and the fence of a share command for `expected_user_id`: the
// account's sync context (account errors through account_error), an engine
// over it (sync_command_error) and the fence of the active account profile.
struct ShareSession {
  workspace_sync::WorkspaceSyncEngine engine;
  state::WorkspaceSyncProfileFence fence;
};
[[nodiscard]] CommandResult<ShareSession> begin_share_session(state::AppState& state,
                                                              std::string_view expected_user_id);

// Withdraws the document's share: reads the service's share; when it is not
// active marks the local share revoked; otherwise records a "revoke" of that
// version and asks the service to withdraw exactly that version. A version
// that changed in between is read again, at most kMaxRevokeAttempts times,
// then SHARE_UPDATE_CONFLICT with the "revoke" record kept. A publish of the
// document still pending is settled first (its version withdrawn should it
// have landed); while its upload may still land it is SHARE_UPDATE_CONFLICT
// with its record kept, for the rounds to withdraw it should it arrive.
[[nodiscard]] CommandResult<void> revoke_document_share_with_retry(const ShareOperationContext& context,
                                                                   std::string_view document_id,
                                                                   std::string_view workspace_id);

// What finishing a recorded revoke found.
enum class RecordedRevoke : std::uint8_t {
  Withdrawn,         // the version is gone and nothing else is served
  LaterVersionKept,  // a later version is served, now on record as "remote_unknown"
};

// A "revoke" record an earlier run left behind: withdraws exactly the version
// it names (its generation and operation id), never another. When that
// version is gone the record ends with the share row revoked; when the
// service now serves a later one (another device published since), that one
// stays public and is recorded as "remote_unknown", so that the window shows
// it and offers to turn it off. A version the service still holds but would
// not withdraw is SHARE_UPDATE_CONFLICT with the record kept.
[[nodiscard]] CommandResult<RecordedRevoke> finish_recorded_document_share_revoke(
    const ShareOperationContext& context, const storage::PendingDocumentShareRevoke& record);

// Before a publish: completes or classifies what the document's pending
// record says; answers nothing when the publish may go on.
[[nodiscard]] CommandResult<void> settle_pending_document_share_revoke(const ShareOperationContext& context,
                                                                       std::string_view document_id);

// What settling a pending publish found.
enum class PublishCleanup : std::uint8_t {
  Ended,              // withdrawn, never took effect, or the share is as recorded
  ProducedElsewhere,  // the service shows a version made elsewhere, now "remote_unknown"
  MayStillLand,       // not on the service, but its upload may still arrive: the record stays
};

// Withdraws the version a "publish_cleanup" record's publish would have made.
// When the service still holds the version this store records as its active
// share (an update that never took effect), the record ends and the share
// stays active with its link. The service showing no version ends the record
// only once the publish's upload can no longer arrive (the application
// state's ShareUploadWatch); until then the record stays, so that a late
// upload is withdrawn by a later round.
[[nodiscard]] CommandResult<PublishCleanup> cleanup_pending_document_share_publish(
    const ShareOperationContext& context, const storage::PendingDocumentShareRevoke& record);

// Every pending record of the store's workspace, oldest first, then the
// uploads watched for a late landing; the first failure stops it. True when
// some record or upload was acted on.
[[nodiscard]] CommandResult<bool> recover_pending_document_share_operations(
    const ShareOperationContext& context);

// The uploads whose record ended with their wait, never answered (the
// application state's ShareUploadWatch): one found served is recorded as a
// "revoke" of its version and withdrawn. True when one was found.
[[nodiscard]] CommandResult<bool> withdraw_late_uploads(const ShareOperationContext& context);

// The answer of "revoke_document_shares": the documents whose share this
// call withdrew, in request order. JSON {"documentIds":[...]}.
struct ShareRevokeBatchResult {
  std::vector<std::string> document_ids;
  friend bool operator==(const ShareRevokeBatchResult&, const ShareRevokeBatchResult&) = default;
};
[[nodiscard]] std::string share_revoke_batch_result_json(const ShareRevokeBatchResult& result);

// The body of both revoke commands: under the share-operations mutex, an
// empty or repeating list is INVALID_CHANGE before anything else; every
// document is read first (one missing: NOT_FOUND, nothing revoked); those
// with an active share, a pending record or an upload watched for a late
// landing are revoked in order, the first failure ending the call.
[[nodiscard]] CommandResult<ShareRevokeBatchResult> revoke_document_shares(
    state::AppState& state, const std::vector<std::string>& document_ids, std::string_view expected_user_id);
[[nodiscard]] CommandResult<void> revoke_document_share(state::AppState& state, std::string_view document_id,
                                                        std::string_view expected_user_id);

}  // namespace orvo::desktop::document_shares
