#include "desktop/workspace_sync/workspace_sync_error.h"

#include <array>

namespace orvo::desktop::workspace_sync {

WorkspaceSyncError WorkspaceSyncError::from_account(account::AccountClientError error) {
  WorkspaceSyncError out = of(WorkspaceSyncErrorKind::Account);
  out.account = error;
  return out;
}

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

WorkspaceSyncError WorkspaceSyncError::from_seal(const core::sealed::SealError& error) {
  using core::sealed::SealErrorKind;
  switch (error.kind) {
    case SealErrorKind::ProtocolViolation: return protocol();
    case SealErrorKind::UpgradeRequired: return upgrade_required(error.version);
    case SealErrorKind::IntegrityCheckFailed: return of(WorkspaceSyncErrorKind::IntegrityCheckFailed);
    case SealErrorKind::DecryptionFailed: return of(WorkspaceSyncErrorKind::DecryptionFailed);
    case SealErrorKind::EncryptionFailed: return of(WorkspaceSyncErrorKind::EncryptionFailed);
  }
  return protocol();
}

std::string sync_error_code(const WorkspaceSyncError& error) {
  switch (error.kind) {
    case WorkspaceSyncErrorKind::InvalidConfiguration: return "SYNC_NOT_CONFIGURED";
    case WorkspaceSyncErrorKind::Account: return std::string(account::code(error.account));
    case WorkspaceSyncErrorKind::RemoteRejected:
      if (error.code == "LIRRA_SYNC_DISABLED" || error.code == "PUBLIC_SHARE_UPGRADE_REQUIRED")
        return error.code;
      return "SYNC_REQUEST_REJECTED";
    case WorkspaceSyncErrorKind::ProtocolViolation: return "SYNC_PROTOCOL_ERROR";
    case WorkspaceSyncErrorKind::UpgradeRequired: return "SYNC_UPGRADE_REQUIRED";
    case WorkspaceSyncErrorKind::IntegrityCheckFailed:
    case WorkspaceSyncErrorKind::DecryptionFailed: return "SYNC_INTEGRITY_ERROR";
    case WorkspaceSyncErrorKind::EncryptionFailed: return "SYNC_ENCRYPTION_ERROR";
    case WorkspaceSyncErrorKind::Conflict: return "SYNC_CONFLICT";
    case WorkspaceSyncErrorKind::ProfileChanged: return "ACCOUNT_SESSION_CHANGED";
    case WorkspaceSyncErrorKind::LocalStateUnavailable: return "LOCAL_STATE_UNAVAILABLE";
    case WorkspaceSyncErrorKind::Storage: return "SYNC_LOCAL_STORAGE_ERROR";
  }
  return "SYNC_PROTOCOL_ERROR";
}

std::string_view sync_error_kind_name(WorkspaceSyncErrorKind kind) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "InvalidConfiguration",  "Account",          "RemoteRejected",   "ProtocolViolation", "UpgradeRequired",
      "IntegrityCheckFailed",  "DecryptionFailed", "EncryptionFailed", "Conflict",          "ProfileChanged",
      "LocalStateUnavailable", "Storage"};
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace orvo::desktop::workspace_sync
