#pragma once
// The workspace of the old single-database layout, as the profile manager
// reads it: "orvo-plen.sqlite3" with its optional "-wal" and "-journal"
// companions and an optional "sources" tree, directly in the application
// data directory. These files are only ever read. Blocking work on the
// caller's thread, under the profile lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/workspace_profiles/profile_records.h"
#include "desktop/workspace_profiles/workspace_profile_error.h"

namespace orvo::desktop::workspace_profiles {

inline constexpr std::string_view kLegacyDatabaseFileName = "orvo-plen.sqlite3";
inline constexpr std::string_view kLegacyRecoveryReceiptFileName = "legacy-recovery.json";
// The fingerprint stream starts with these 29 bytes and one zero byte. Stored
// fingerprints are compared with fresh ones, so this never changes.
inline constexpr std::string_view kLegacyFingerprintLabel = "orvo-plen-legacy-workspace-v1";

// SHA-256 (64 lower-case hex digits) of: the label and a zero byte; for the
// database, "-wal" and "-journal" in that order the named file (tag 'f') or,
// when absent, an 'm' header with its name; then the "sources" tree or an 'm'
// header "sources". nullopt when there is no legacy database. Errors: the
// file and directory checks; Io; the tree walk's refusals.
[[nodiscard]] WorkspaceProfileResult<std::optional<std::string>> legacy_workspace_fingerprint(
    const std::filesystem::path& legacy_directory);

// Builds a complete profile directory `stage` (which must not exist) from the
// legacy files: "workspace.sqlite3" and the companions that exist, "sources"
// (copied or empty) and `manifest` written last; then flushes the stage and
// its parent. A failure leaves the partial stage. The manifest is checked
// first (the rules of read_stored_manifest), before anything is created.
[[nodiscard]] WorkspaceProfileResult<void> create_legacy_migration_stage(
    const std::filesystem::path& legacy_directory, const std::filesystem::path& stage,
    const StoredProfileManifest& manifest);

// "legacy-recovery.json" of `directory`, nullopt when absent; read with the
// rules of every state file, then validated.
[[nodiscard]] WorkspaceProfileResult<std::optional<LegacyRecoveryReceipt>> read_legacy_recovery_receipt(
    const std::filesystem::path& directory);

}  // namespace orvo::desktop::workspace_profiles
