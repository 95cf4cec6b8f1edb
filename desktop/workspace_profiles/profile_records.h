#pragma once
// The small JSON state files of the workspace profiles and the in-memory
// profile record. Every file is one compact JSON object with snake_case keys
// in the order declared below, read strictly (unknown or repeated keys, wrong
// types and trailing text are "metadata JSON is invalid") and only when it is
// 1 to 16,384 bytes long. Readers never repair, move or delete a file.
// Plain values; the functions are blocking file I/O on the caller's thread,
// called while the caller holds the profile lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/workspace_profiles/workspace_profile_error.h"

namespace orvo::desktop::workspace_profiles {

inline constexpr std::string_view kProfileManifestFileName = "profile.json";
inline constexpr std::string_view kProfileDatabaseFileName = "workspace.sqlite3";
inline constexpr std::string_view kProfileSourcesDirectoryName = "sources";
inline constexpr std::string_view kClaimReceiptsDirectoryName = ".claim-receipts";
inline constexpr std::string_view kMergedGuestRotationReceiptsDirectoryName =
    ".merged-guest-rotation-receipts";

// True for exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_lowercase_sha256(std::string_view text);
// True for a UUID in a usual textual form: hyphenated, 32 digits, braced or
// "urn:uuid:"-prefixed, in either case.
[[nodiscard]] bool is_uuid_in_any_form(std::string_view text);

enum class StoredProfileKind : std::uint8_t { Guest, Account };

// "profile.json": schema_version, profile_id, kind, then subject_hash and
// legacy_database_hash, each written only when present.
struct StoredProfileManifest {
  std::uint32_t schema_version = 1;
  std::string profile_id;
  StoredProfileKind kind = StoredProfileKind::Guest;
  std::optional<std::string> subject_hash;
  std::optional<std::string> legacy_database_hash;
  friend bool operator==(const StoredProfileManifest&, const StoredProfileManifest&) = default;
};

// "installation.json": {"schema_version":1,"device_id":...}.
struct InstallationIdentity {
  std::uint32_t schema_version = 1;
  std::string device_id;  // kept exactly as stored
  friend bool operator==(const InstallationIdentity&, const InstallationIdentity&) = default;
};

// ".claim-receipts/<claim key>.json" in an account profile.
struct ClaimReceipt {
  std::uint32_t schema_version = 1;
  std::string claim_key;
  std::string source_profile_id;
  // "unsupported claim receipt version", "expected a lowercase SHA-256
  // value", "expected a UUID"; all InvalidMetadata.
  [[nodiscard]] WorkspaceProfileResult<void> validate() const;
  friend bool operator==(const ClaimReceipt&, const ClaimReceipt&) = default;
};

// ".merged-guest-rotation-receipts/<claim key>.json" in an account profile.
struct MergedGuestRotationReceipt {
  std::uint32_t schema_version = 1;
  std::string claim_key;
  std::string account_profile_id;
  std::string source_guest_profile_id;
  // "unsupported merged guest rotation receipt version", then the forms of
  // the key and of both ids.
  [[nodiscard]] WorkspaceProfileResult<void> validate() const;
  friend bool operator==(const MergedGuestRotationReceipt&, const MergedGuestRotationReceipt&) = default;
};

// "claim-transition.json": a claim of the guest into a new account profile
// in progress. Never changed while it exists.
struct ClaimJournal {
  std::uint32_t schema_version = 1;
  std::string subject_hash;
  std::string claim_key;
  std::string source_profile_id;
  // "unsupported claim journal version", then the hash and UUID forms.
  [[nodiscard]] WorkspaceProfileResult<void> validate() const;
  friend bool operator==(const ClaimJournal&, const ClaimJournal&) = default;
};

// "merged-guest-rotation.json": the merged guest being replaced by a new one.
struct MergedGuestRotationJournal {
  std::uint32_t schema_version = 1;
  std::string subject_hash;
  std::string claim_key;
  std::string account_profile_id;
  std::string source_guest_profile_id;
  // "unsupported merged guest rotation journal version", then the forms.
  [[nodiscard]] WorkspaceProfileResult<void> validate() const;
  friend bool operator==(const MergedGuestRotationJournal&, const MergedGuestRotationJournal&) = default;
};

// What the recovery of a changed legacy workspace did with one archive.
enum class LegacyRecoveryDisposition : std::uint8_t { Merged, PreservedConflict, PreservedUnreadable };
// "merged", "preserved_conflict", "preserved_unreadable".
[[nodiscard]] std::string_view legacy_recovery_disposition_text(LegacyRecoveryDisposition disposition);

// "legacy-recovery.json" inside a legacy recovery archive.
struct LegacyRecoveryReceipt {
  std::uint32_t schema_version = 1;
  std::string legacy_workspace_fingerprint;
  std::string target_profile_id;
  LegacyRecoveryDisposition disposition = LegacyRecoveryDisposition::Merged;
  // "unsupported legacy recovery receipt version", then the forms.
  [[nodiscard]] WorkspaceProfileResult<void> validate() const;
  friend bool operator==(const LegacyRecoveryReceipt&, const LegacyRecoveryReceipt&) = default;
};

// One readable profile. It is an account profile exactly when subject_hash
// is present; copies are independent.
struct WorkspaceProfile {
  std::string profile_id;
  std::filesystem::path directory;
  std::filesystem::path database_path;     // directory / "workspace.sqlite3"
  std::filesystem::path source_directory;  // directory / "sources"
  std::optional<std::string> subject_hash;

  bool is_account() const { return subject_hash.has_value(); }
  WorkspaceProfile clone() const { return *this; }
  friend bool operator==(const WorkspaceProfile&, const WorkspaceProfile&) = default;
};

// Compact JSON of each record, keys in declared order, absent options left out.
[[nodiscard]] std::string encode_manifest(const StoredProfileManifest& manifest);
[[nodiscard]] std::string encode_installation(const InstallationIdentity& identity);
[[nodiscard]] std::string encode_claim_receipt(const ClaimReceipt& receipt);
[[nodiscard]] std::string encode_merged_guest_rotation_receipt(const MergedGuestRotationReceipt& receipt);
[[nodiscard]] std::string encode_claim_journal(const ClaimJournal& journal);
[[nodiscard]] std::string encode_merged_guest_rotation_journal(const MergedGuestRotationJournal& journal);
[[nodiscard]] std::string encode_legacy_recovery_receipt(const LegacyRecoveryReceipt& receipt);

// Strict decoding of a state file's text ("metadata JSON is invalid").
[[nodiscard]] WorkspaceProfileResult<StoredProfileManifest> decode_manifest(std::string_view text);
[[nodiscard]] WorkspaceProfileResult<InstallationIdentity> decode_installation(std::string_view text);
[[nodiscard]] WorkspaceProfileResult<ClaimReceipt> decode_claim_receipt(std::string_view text);
[[nodiscard]] WorkspaceProfileResult<MergedGuestRotationReceipt> decode_merged_guest_rotation_receipt(
    std::string_view text);
[[nodiscard]] WorkspaceProfileResult<ClaimJournal> decode_claim_journal(std::string_view text);
[[nodiscard]] WorkspaceProfileResult<MergedGuestRotationJournal> decode_merged_guest_rotation_journal(
    std::string_view text);
// A disposition outside the three texts is "metadata JSON is invalid".
[[nodiscard]] WorkspaceProfileResult<LegacyRecoveryReceipt> decode_legacy_recovery_receipt(
    std::string_view text);

// The manifest rules read_stored_manifest applies (messages below).
[[nodiscard]] WorkspaceProfileResult<void> validate_manifest(const StoredProfileManifest& manifest);

// "profile.json" of `directory`, read and checked: "unsupported profile
// manifest version", "expected a UUID"; account: "account profile is missing
// its subject hash", "expected a lowercase SHA-256 value", "account profile
// contains legacy migration state"; guest: "guest profile contains an account
// subject", "expected a lowercase SHA-256 value".
[[nodiscard]] WorkspaceProfileResult<StoredProfileManifest> read_stored_manifest(
    const std::filesystem::path& directory);

// Reads a profile directory: a real directory whose whole tree passes the
// tree rule, a valid manifest bound as expected (no subject hash: a guest;
// otherwise an account with exactly that hash, else "profile kind or account
// binding does not match its directory"), a regular "workspace.sqlite3"
// (missing: Io not-found) and a valid "sources" tree; a "sources" directory
// that is missing altogether (removed by hand) counts as empty.
[[nodiscard]] WorkspaceProfileResult<WorkspaceProfile> read_profile(
    const std::filesystem::path& directory, const std::optional<std::string>& expected_subject_hash);

// "installation.json": "unsupported installation metadata version", "expected
// a UUID"; missing is Io not-found.
[[nodiscard]] WorkspaceProfileResult<InstallationIdentity> read_installation(
    const std::filesystem::path& path);

// The receipt of `claim_key`, nullopt when its directory or file is missing.
// The key is checked first ("expected a lowercase SHA-256 value"); a receipt
// filed under another key is "claim receipt filename does not match its payload".
[[nodiscard]] WorkspaceProfileResult<std::optional<ClaimReceipt>> read_claim_receipt(
    const std::filesystem::path& profile_directory, std::string_view claim_key);
// Validates, makes sure ".claim-receipts" exists (flushing the profile
// directory when it had to be created, so the new directory survives a power
// cut), replaces "<claim key>.json" and flushes the receipts directory.
[[nodiscard]] WorkspaceProfileResult<void> write_claim_receipt(const std::filesystem::path& profile_directory,
                                                               const ClaimReceipt& receipt);
[[nodiscard]] WorkspaceProfileResult<std::optional<MergedGuestRotationReceipt>>
read_merged_guest_rotation_receipt(const std::filesystem::path& profile_directory,
                                   std::string_view claim_key);
[[nodiscard]] WorkspaceProfileResult<void> write_merged_guest_rotation_receipt(
    const std::filesystem::path& profile_directory, const MergedGuestRotationReceipt& receipt);

}  // namespace orvo::desktop::workspace_profiles
