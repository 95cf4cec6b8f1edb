#pragma once
// Public shares reconciled with the sync service. A share lives on two
// sides: the store's records and the version the service holds. Per
// document the store keeps the share as this device last confirmed it (its
// row, with the link) and, while the person's last request is not seen
// through, a pending record of it written before the request: a publish
// ("publish_cleanup", the version it would make) or a withdrawal ("revoke",
// the version it withdraws), with until when an upload whose answer never
// came may still land and when the service was last read for it. A version
// the service serves under a link this store does not know stands as
// "remote_unknown".
//
// Whatever the service answers that does not say for certain what it holds
// (a 5xx, a cut, a repeat, a conflict, a late answer) leaves the record, and
// the service's share is read back: at once by the command, then by the
// sync rounds, until the record is confirmed. A version the person asked
// for that the service holds is recorded, never withdrawn; only the person's
// withdrawal (or the bin and purge, which withdraw first) withdraws, and it
// is retried until the service confirms it.
//
// Every operation here runs under the share-operations mutex its caller
// holds, and each store step is fenced: it runs only while the account
// profile captured at the start is still the active one. The store mutex is
// never held across a network call.

#include <chrono>
#include <cstdint>
#include <optional>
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
// The share requests one sync round sends before it stops taking another
// document (the one it is at finishes: a read and a withdrawal, tried at
// most kMaxRevokeAttempts times).
inline constexpr int kShareRequestsPerRound = 8;

// What one share operation runs with: the state, an engine for the signed-in
// account and the fence captured when the operation began. `requests`, when
// given, counts the share requests sent.
struct ShareOperationContext {
  state::AppState& state;
  const workspace_sync::WorkspaceSyncEngine& engine;
  const state::WorkspaceSyncProfileFence& fence;
  int* requests = nullptr;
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

// What a withdrawal the person asked for came to.
enum class Withdrawal : std::uint8_t {
  Done,          // nothing of the document is served
  StillLanding,  // nothing is served, but an upload of this device may still land:
                 // recorded as a "revoke" of its version, which the rounds withdraw should it land
};

// Withdraws the document's share, as the person asks it: first records the
// withdrawal of what this device knows the service may serve (so that the
// rounds see it through should the service be out of reach), then reads the
// service's share; when it is not active marks the local share revoked;
// otherwise records a "revoke" of that version and asks the service to
// withdraw exactly that version. A version that changed in between is read
// again, at most kMaxRevokeAttempts times, then SHARE_UPDATE_CONFLICT with
// the "revoke" record kept. An upload of this device that may still land (a
// publish not confirmed yet) is withdrawn too should it have landed, and
// otherwise is StillLanding.
[[nodiscard]] CommandResult<Withdrawal> revoke_document_share_with_retry(const ShareOperationContext& context,
                                                                         std::string_view document_id,
                                                                         std::string_view workspace_id);

// What finishing a recorded revoke found.
enum class RecordedRevoke : std::uint8_t {
  Withdrawn,         // the version is gone and nothing else is served
  LaterVersionKept,  // a later version is served, now on record as "remote_unknown"
  StillLanding,      // not served, but the upload it names may still land: the record stays
};

// A "revoke" record: withdraws exactly the version it names (its generation
// and operation id, or its operation landed at another generation), never
// another. When that version is gone the record ends with the share row
// revoked; when the service now serves a later one (another device published
// since), that one stays public and is recorded as "remote_unknown", so that
// the window shows it and offers to turn it off. A version the service still
// holds but would not withdraw is SHARE_UPDATE_CONFLICT with the record kept.
[[nodiscard]] CommandResult<RecordedRevoke> finish_recorded_document_share_revoke(
    const ShareOperationContext& context, const storage::PendingDocumentShareRevoke& record);

// Before a publish: completes or classifies what the document's pending
// record says; answers nothing when the publish may go on.
[[nodiscard]] CommandResult<void> settle_pending_document_share_revoke(const ShareOperationContext& context,
                                                                       std::string_view document_id);

// What reading the service back for a "publish_cleanup" record found.
enum class PublishCleanup : std::uint8_t {
  Adopted,            // the service holds the publish's own version: recorded as the share
  Settled,            // nothing of it is served and it can no longer land: the share stays as
                      // recorded, and the record stays so that a later landing is still known
  MayStillLand,       // nothing of it is served yet, but its upload may still land
  Ended,              // nothing is served: the share was withdrawn elsewhere, now recorded so
  ProducedElsewhere,  // the service shows a version made elsewhere, now "remote_unknown"
};

// Reads the service's share and records what it holds for a
// "publish_cleanup" record's publish: its own version as the share (an
// update at the new revision under its link; a first publish, whose link
// never came, as "remote_unknown": public, to turn off). Never withdraws.
[[nodiscard]] CommandResult<PublishCleanup> cleanup_pending_document_share_publish(
    const ShareOperationContext& context, const storage::PendingDocumentShareRevoke& record);

// The share pass of a sync round, bounded to kShareRequestsPerRound
// requests: the records with a read due first, then the
// documents the window shows, then every other followed document (a pending
// record or an active row), least lately read first. Each is read and
// reconciled with what the service holds; a document in the trash or purged
// here whose share the service serves is withdrawn. The first failure stops
// it; the documents not visited wait for the next round. True when what a
// window shows of some share changed.
[[nodiscard]] CommandResult<bool> recover_pending_document_share_operations(
    const ShareOperationContext& context);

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
// with an active share or a pending record are revoked in order, the first
// failure ending the call. A withdrawal that must wait for an upload that
// may still land is SHARE_UPDATE_CONFLICT "共享状态正在更新，请稍后重试。", its
// record kept for the rounds.
[[nodiscard]] CommandResult<ShareRevokeBatchResult> revoke_document_shares(
    state::AppState& state, const std::vector<std::string>& document_ids, std::string_view expected_user_id);
[[nodiscard]] CommandResult<void> revoke_document_share(state::AppState& state, std::string_view document_id,
                                                        std::string_view expected_user_id);

// Internal helpers shared with the publish.

// Withdraws exactly the version (g, o) the service made for a publish whose
// answer this store cannot keep (an answer that breaks the protocol, a
// document no longer active): recorded as a "revoke" of it first, which the
// rounds finish should this withdrawal not go through now.
[[nodiscard]] CommandResult<void> withdraw_unkept_version(const ShareOperationContext& context,
                                                          std::string_view document_id,
                                                          std::string_view workspace_id,
                                                          std::int64_t generation,
                                                          std::string_view operation_id);

// `time` moved on by `seconds`.
[[nodiscard]] core::Timestamp seconds_after(core::Timestamp time, std::chrono::seconds seconds);
// Whether an upload of the operation may still land at the store's `now`.
[[nodiscard]] bool upload_may_still_land(const storage::PendingDocumentShareRevoke& operation,
                                         core::Timestamp now);
// Whether `row` is the active share this store records of the version the
// service reports: by its generation and operation, or, on a row kept before
// versions were, by what it keeps of the service's answer.
[[nodiscard]] bool is_recorded_share_version(const std::optional<storage::DocumentShare>& row,
                                             const workspace_sync::PublicShareMetadata& remote);
// The service's share of the document (sync_command_error), counted.
[[nodiscard]] CommandResult<std::optional<workspace_sync::PublicShareMetadata>> read_remote_share(
    const ShareOperationContext& context, std::string_view document_id);

}  // namespace orvo::desktop::document_shares
