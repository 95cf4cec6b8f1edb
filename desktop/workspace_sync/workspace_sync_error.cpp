/*
 * Builds sync errors and translates them for the rest of the program. The factories start from a
 * bare kind and fill in only the value that belongs to it, while the functions below them switch
 * on the kind to choose a fixed text, a code or a name. For a rejection by the service, the stored
 * code also takes part in the choice. Account errors have no text row here and are answered from
 * the account error they carry.
 */
#include "desktop/workspace_sync/workspace_sync_error.h"

#include <algorithm>
#include <array>

namespace orvo::desktop::workspace_sync {

// Fields of other kinds keep their defaults. Equality compares all fields, so a stray value in one
// of them would make two errors of the same kind unequal.
WorkspaceSyncError WorkspaceSyncError::from_account(account::AccountClientError error) {
  WorkspaceSyncError out = of(WorkspaceSyncErrorKind::Account);
  out.account = error;
  return out;
}

// The service's code is stored unchanged, because the text table and the publish check compare it
// whole and with exact case.
WorkspaceSyncError WorkspaceSyncError::remote_rejected(std::uint16_t status, std::string code) {
  WorkspaceSyncError out = of(WorkspaceSyncErrorKind::RemoteRejected);
  out.status = status;
  out.code = std::move(code);
  return out;
}

WorkspaceSyncError WorkspaceSyncError::upgrade_required(std::uint32_t version) {
  WorkspaceSyncError out = of(WorkspaceSyncErrorKind::UpgradeRequired);
  out.version = version;
  return out;
}

WorkspaceSyncError WorkspaceSyncError::from_storage(storage::StorageError error) {
  WorkspaceSyncError out = of(WorkspaceSyncErrorKind::Storage);
  out.storage = std::move(error);
  return out;
}

// Sealing failures map one to one onto sync kinds, and only UpgradeRequired carries a value
// across, the version. The switch has no default, so a compiler that warns about unhandled
// enumerators can point out a new seal kind.
WorkspaceSyncError WorkspaceSyncError::from_seal(const core::sealed::SealError& error) {
  using core::sealed::SealErrorKind;
  switch (error.kind) {
    case SealErrorKind::ProtocolViolation: return protocol();
    case SealErrorKind::UpgradeRequired: return upgrade_required(error.version);
    case SealErrorKind::IntegrityCheckFailed: return of(WorkspaceSyncErrorKind::IntegrityCheckFailed);
    case SealErrorKind::DecryptionFailed: return of(WorkspaceSyncErrorKind::DecryptionFailed);
    case SealErrorKind::EncryptionFailed: return of(WorkspaceSyncErrorKind::EncryptionFailed);
  }
  // Reached only by a value outside the listed enumerators; it is treated as malformed data.
  return protocol();
}

// The answer leans towards false: true is given only for two kinds and for rejections with a
// listed code. Add a code only if the service can never send it after applying the publish.
bool WorkspaceSyncError::public_share_publish_definitely_not_applied(const WorkspaceSyncError& error) {
  // A conflict of revision or a reused operation id is left out: a publish
  // delivered twice (a relay repeating it) is applied once and answered with
  // one of them on the repeat, so they do not say that nothing was applied.
  static constexpr std::array<std::string_view, 15> kNotApplied = {
      "INVALID_REQUEST",         "SHARE_TOO_LARGE",           "REQUEST_TOO_LARGE",
      "INVALID_SHARE_TOKEN",     "WORKSPACE_NOT_FOUND",       "SHARE_TOKEN_MISMATCH",
      "ACCOUNT_TOKEN_INVALID",   "PUBLIC_SHARE_DISABLED",     "DOCUMENT_NOT_SHAREABLE",
      "INVALID_SHARE_MARKDOWN",  "UNSUPPORTED_MEDIA_TYPE",    "CLIENT_UPGRADE_REQUIRED",
      "SHARE_SNAPSHOT_CONFLICT", "SHARE_OPERATION_CANCELLED", "PUBLIC_SHARE_UPGRADE_REQUIRED"};
  switch (error.kind) {
    case WorkspaceSyncErrorKind::InvalidConfiguration:
    case WorkspaceSyncErrorKind::UpgradeRequired: return true;
    case WorkspaceSyncErrorKind::RemoteRejected:
      // The whole code must match. A rejection with an empty or unlisted code gives false, so the
      // publish counts as possibly applied.
      return std::find(kNotApplied.begin(), kNotApplied.end(), error.code) != kNotApplied.end();
    // Kinds added later land here too and count as possibly applied until someone decides
    // otherwise.
    default: return false;
  }
}

// The views in a row point at string literals, so a caller may keep them after the error is gone.
std::optional<SyncErrorText> sync_error_text(const WorkspaceSyncError& error) {
  using K = WorkspaceSyncErrorKind;
  // Shared by the integrity and decryption rows, so the user reads the same message for both.
  static constexpr std::string_view kIntegrityMessage = "云端文稿完整性校验失败，未应用可疑数据。";
  switch (error.kind) {
    case K::InvalidConfiguration:
      return SyncErrorText{"SYNC_NOT_CONFIGURED", "个人云同步配置无效，请联系管理员。",
                           "sync_configuration_invalid", "sync_configuration_invalid"};
    case K::Account: return std::nullopt;
    case K::RemoteRejected:
      // The command event names this case, but the background record files it with the ordinary
      // rejections. The specific codes must be tested before the general row below, which takes
      // every other code.
      if (error.code == "LIRRA_SYNC_DISABLED")
        return SyncErrorText{"LIRRA_SYNC_DISABLED", "Orvo·Lirra同步已暂停。", "lirra_sync_disabled",
                             "sync_remote_rejected"};
      if (error.code == "PUBLIC_SHARE_UPGRADE_REQUIRED")
        return SyncErrorText{"PUBLIC_SHARE_UPGRADE_REQUIRED",
                             "公开共享需要更新版本的 Orvo Plen，请升级后重试。",
                             "public_share_upgrade_required", "public_share_upgrade_required"};
      return SyncErrorText{"SYNC_REQUEST_REJECTED", "云端同步请求被拒绝，请稍后重试或联系管理员。",
                           "sync_remote_rejected", "sync_remote_rejected"};
    case K::ProtocolViolation:
      return SyncErrorText{"SYNC_PROTOCOL_ERROR", "云端同步返回了无法识别的数据。", "sync_protocol_invalid",
                           "sync_protocol_invalid"};
    case K::UpgradeRequired:
      return SyncErrorText{"SYNC_UPGRADE_REQUIRED",
                           "云端数据由更新版本创建。请升级 Orvo Plen；本地内容已保留。",
                           "sync_upgrade_required", "sync_upgrade_required"};
    case K::IntegrityCheckFailed:
      return SyncErrorText{"SYNC_INTEGRITY_ERROR", kIntegrityMessage, "sync_integrity_failed",
                           "sync_integrity_failed"};
    // Differs from the integrity row only in the record event, so background records are the one
    // place where the two failures can be told apart.
    case K::DecryptionFailed:
      return SyncErrorText{"SYNC_INTEGRITY_ERROR", kIntegrityMessage, "sync_integrity_failed",
                           "sync_decryption_failed"};
    case K::EncryptionFailed:
      return SyncErrorText{"SYNC_ENCRYPTION_ERROR", "本地文稿加密未完成，未上传任何明文。",
                           "sync_encryption_failed", "sync_encryption_failed"};
    // The change id held in the error's code is not part of the row; a caller that needs it must
    // read it from the error.
    case K::Conflict:
      return SyncErrorText{"SYNC_CONFLICT", "检测到无法自动合并的云端修改。", "sync_conflict",
                           "sync_conflict"};
    case K::ProfileChanged:
      return SyncErrorText{"ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。",
                           "sync_profile_changed", "sync_profile_changed"};
    case K::LocalStateUnavailable:
      return SyncErrorText{"LOCAL_STATE_UNAVAILABLE", "本地同步运行状态暂时不可用。",
                           "sync_local_state_unavailable", "sync_local_state_unavailable"};
    case K::Storage:
      return SyncErrorText{"SYNC_LOCAL_STORAGE_ERROR", "本地同步状态暂时不可用。", "sync_storage_failed",
                           "sync_storage_failed"};
  }
  // Only a kind outside the enumeration gets here. sync_error_code would then answer with the
  // account code, as it does for Account.
  return std::nullopt;
}

// A missing row is taken to mean an account error, so a new kind without a row would be reported
// under the code of whatever the account field holds, by default InvalidConfiguration.
std::string sync_error_code(const WorkspaceSyncError& error) {
  if (auto text = sync_error_text(error)) return std::string(text->code);
  return std::string(account::code(error.account));
}

// The names are indexed by the enumerator's value, so they must stand in the enum's order:
// RemoteRejected is 2 and picks the third name. A new kind needs its name at the same position and
// a larger array size.
std::string_view sync_error_kind_name(WorkspaceSyncErrorKind kind) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "InvalidConfiguration",  "Account",          "RemoteRejected",   "ProtocolViolation", "UpgradeRequired",
      "IntegrityCheckFailed",  "DecryptionFailed", "EncryptionFailed", "Conflict",          "ProfileChanged",
      "LocalStateUnavailable", "Storage"};
  // There is no range check, so the kind must be one of the declared enumerators.
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace orvo::desktop::workspace_sync
