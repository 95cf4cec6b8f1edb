#pragma once
// WorkspaceSyncError: the one error of sync code. Twelve kinds in a fixed
// order; three carry a value (the account client's error, the service's
// status and code, the envelope version that was too new), two carry a text
// or a store error. No sync code turns an error into text itself: the IPC
// layer maps the kind to a fixed code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/sealed/sealed_object.h"
#include "desktop/account_client/account_client_error.h"
#include "storage/storage_error.h"

namespace orvo::desktop::workspace_sync {

enum class WorkspaceSyncErrorKind : std::uint8_t {
  InvalidConfiguration,
  Account,
  RemoteRejected,
  ProtocolViolation,
  UpgradeRequired,
  IntegrityCheckFailed,
  DecryptionFailed,
  EncryptionFailed,
  Conflict,
  ProfileChanged,
  LocalStateUnavailable,
  Storage,
};

struct WorkspaceSyncError {
  WorkspaceSyncErrorKind kind = WorkspaceSyncErrorKind::ProtocolViolation;
  account::AccountClientError account = account::AccountClientError::InvalidConfiguration;  // Account
  std::uint16_t status = 0;                                                                 // RemoteRejected
  std::string code;           // RemoteRejected: the service's code; Conflict: the change id
  std::uint32_t version = 0;  // UpgradeRequired
  std::optional<storage::StorageError> storage;  // Storage

  [[nodiscard]] static WorkspaceSyncError of(WorkspaceSyncErrorKind kind) {
    WorkspaceSyncError out;
    out.kind = kind;
    return out;
  }
  [[nodiscard]] static WorkspaceSyncError protocol() { return of(WorkspaceSyncErrorKind::ProtocolViolation); }
  [[nodiscard]] static WorkspaceSyncError from_account(account::AccountClientError error);
  [[nodiscard]] static WorkspaceSyncError remote_rejected(std::uint16_t status, std::string code);
  [[nodiscard]] static WorkspaceSyncError upgrade_required(std::uint32_t version);
  [[nodiscard]] static WorkspaceSyncError from_storage(storage::StorageError error);
  [[nodiscard]] static WorkspaceSyncError from_seal(const core::sealed::SealError& error);

  // Whether a failed share publish certainly left the service unchanged:
  // nothing was sent, an upgrade was demanded, or the service refused with
  // one of the codes that mean it applied nothing whatever reached it. A
  // timeout, any other account failure, a protocol violation (the input
  // checks included) or any other code may have been applied; so may a
  // revision conflict or a reused operation id, which is how the service
  // answers the repeat of a publish it applied.
  [[nodiscard]] static bool public_share_publish_definitely_not_applied(const WorkspaceSyncError& error);

  friend bool operator==(const WorkspaceSyncError&, const WorkspaceSyncError&) = default;
};

template <typename T>
using SyncResult = std::expected<T, WorkspaceSyncError>;

// What a failure shows and records: the IPC code, the message, the event
// code of a command's diagnostic and the one of a background record. One row
// per kind, three for RemoteRejected (by the service's code, compared whole);
// the Account kind has none (the account error speaks for itself).
struct SyncErrorText {
  std::string_view code;
  std::string_view message;
  std::string_view command_event;
  std::string_view record_event;
};
[[nodiscard]] std::optional<SyncErrorText> sync_error_text(const WorkspaceSyncError& error);

// The IPC code of the kind: "SYNC_NOT_CONFIGURED", ..., "SYNC_LOCAL_STORAGE_ERROR";
// for Account, the account error's own code.
[[nodiscard]] std::string sync_error_code(const WorkspaceSyncError& error);
// "InvalidConfiguration", ... (for test messages and diagnostics).
[[nodiscard]] std::string_view sync_error_kind_name(WorkspaceSyncErrorKind kind);

}  // namespace orvo::desktop::workspace_sync
