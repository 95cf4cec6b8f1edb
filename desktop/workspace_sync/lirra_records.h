#pragma once
// The companion link service's four answers. Each is read strictly from a
// whole body (a key that is not a field, a key given twice, a missing or
// null required field, a wrong type, a negative, fractional or exponent
// count refuse it; a null optional is absent; only whitespace may follow),
// checked, and written back to the front-end compactly in its field order:
// the reply is the accepted answer itself, nulls dropped. Nothing of them is
// stored; `lastSyncedAt` is kept byte for byte, never turned into a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/workspace_sync/workspace_sync_error.h"

namespace orvo::desktop::workspace_sync {

// The header every companion call carries, and its one value.
inline constexpr std::string_view kLirraPreferenceVersionHeader = "x-orvo-lirra-preference-version";
inline constexpr std::string_view kLirraPreferenceVersion = "1";

// The two disclaimers an answer may carry, byte for byte.
inline constexpr std::string_view kLirraDisclaimer =
    "导入的是 Orvo·Lirra云端版本，可能不包含手机上的发言人改名和本地校对。";
inline constexpr std::string_view kLirraLegacyDisclaimer =
    "导入的是 Lirra 云端版本，可能不包含手机上的发言人改名和本地校对。";

inline constexpr std::uint64_t kMaxLirraCount = 10'000'000;
inline constexpr std::size_t kMaxLirraGrantBytes = 8192;

// The link state every answer shares besides `linked` and `status`.
struct LirraLinkFields {
  bool linked = false;
  std::string status;
  std::optional<bool> sync_enabled;
  std::optional<bool> preference_supported;
  std::optional<bool> automatic_sync_available;
  std::optional<std::string> last_synced_at;
  std::string disclaimer;
  friend bool operator==(const LirraLinkFields&, const LirraLinkFields&) = default;
};

struct LirraLinkResult {
  LirraLinkFields link;
  std::optional<std::string> workspace_id;
  std::optional<std::string> guide;
  friend bool operator==(const LirraLinkResult&, const LirraLinkResult&) = default;
};

struct LirraSyncResult {
  LirraLinkFields link;
  std::uint64_t imported = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t skipped = 0;
  bool has_more = false;
  friend bool operator==(const LirraSyncResult&, const LirraSyncResult&) = default;
};

struct LirraRevokeResult {
  bool revoked = false;
  LirraLinkFields link;
  friend bool operator==(const LirraRevokeResult&, const LirraRevokeResult&) = default;
};

struct LirraStatusResult {
  LirraLinkFields link;
  std::uint64_t imported_tasks = 0;
  friend bool operator==(const LirraStatusResult&, const LirraStatusResult&) = default;
};

// Readers of a whole body; nullopt when it is unreadable.
[[nodiscard]] std::optional<LirraLinkResult> read_lirra_link_result(std::string_view body);
[[nodiscard]] std::optional<LirraSyncResult> read_lirra_sync_result(std::string_view body);
[[nodiscard]] std::optional<LirraRevokeResult> read_lirra_revoke_result(std::string_view body);
[[nodiscard]] std::optional<LirraStatusResult> read_lirra_status_result(std::string_view body);

// The IPC replies: compact, keys in the record's field order, absent
// optionals left out.
[[nodiscard]] std::string lirra_link_result_json(const LirraLinkResult& result);
[[nodiscard]] std::string lirra_sync_result_json(const LirraSyncResult& result);
[[nodiscard]] std::string lirra_revoke_result_json(const LirraRevokeResult& result);
[[nodiscard]] std::string lirra_status_result_json(const LirraStatusResult& result);

// The checks every answer passes, in order: a known disclaimer; no
// preferenceSupported false; without it no syncEnabled, automaticSyncAvailable
// or lastSyncedAt; with it both flags, syncEnabled true only when linked, and
// a lastSyncedAt of at most 64 bytes that reads as RFC 3339. ProtocolViolation.
[[nodiscard]] SyncResult<void> validate_lirra_link_fields(const LirraLinkFields& link);
// The common checks, importedTasks at most 10,000,000, and "active" exactly
// when linked, "unlinked" or "revoked" exactly when not.
[[nodiscard]] SyncResult<void> validate_lirra_status_result(const LirraStatusResult& result);
// Linked "active" with a sync identifier and no guide, or not linked
// "lirra_account_not_found" with a bounded guide and no workspace id.
[[nodiscard]] SyncResult<void> validate_lirra_link_result(const LirraLinkResult& result);
// Linked "active", syncEnabled not false, each count at most 10,000,000.
[[nodiscard]] SyncResult<void> validate_lirra_sync_result(const LirraSyncResult& result);
// Not linked "revoked", syncEnabled not true.
[[nodiscard]] SyncResult<void> validate_lirra_revoke_result(const LirraRevokeResult& result);

// A grant the link call may carry: not blank, at most 8,192 bytes, no
// U+0000-U+001F or U+007F-U+009F. ProtocolViolation, before any request.
[[nodiscard]] SyncResult<void> validate_lirra_grant(std::string_view grant);

}  // namespace orvo::desktop::workspace_sync
