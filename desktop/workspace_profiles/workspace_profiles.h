#pragma once
// WorkspaceProfiles: the manager of the profile directory. Made once at
// start-up by initialize() and kept for the life of the process; it holds
// three values and no open file. Every operation takes the profile lock
// (".workspace-profiles.lock" in the application data directory) for its own
// duration and releases it before returning, so processes and threads are
// serialised by the lock alone; any thread may call it.
//
// Layout under the application data directory: ".workspace-profiles.lock",
// "installation.json", the transition journals "claim-transition.json" and
// "merged-guest-rotation.json" (present only while a transition is
// unfinished) and "profiles", which holds "guest", "account-<subject hash>"
// and the staging directory ".guest-creating". Directories are 0700, files 0600.
// Transitions add, each only while unfinished: ".account-<hash>.claiming"
// (the account copy being built), ".guest-<id>.claimed" and
// ".guest-<id>.merged" (a retired guest), ".guest-migrating" (the legacy
// workspace being copied) and ".legacy-recovering"; ".legacy-recovered"
// keeps every archive of a changed legacy workspace for good.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_records.h"
#include "desktop/workspace_profiles/profile_copy.h"
#include "desktop/workspace_profiles/profile_records.h"
#include "desktop/workspace_profiles/workspace_profile_error.h"

namespace orvo::desktop::workspace_profiles {

inline constexpr std::string_view kProfilesDirectoryName = "profiles";
inline constexpr std::string_view kInstallationFileName = "installation.json";
inline constexpr std::string_view kGuestDirectoryName = "guest";
inline constexpr std::string_view kGuestCreatingDirectoryName = ".guest-creating";
inline constexpr std::string_view kClaimJournalFileName = "claim-transition.json";
inline constexpr std::string_view kMergedGuestRotationJournalFileName = "merged-guest-rotation.json";
inline constexpr std::string_view kGuestMigratingDirectoryName = ".guest-migrating";
inline constexpr std::string_view kLegacyRecoveringDirectoryName = ".legacy-recovering";
inline constexpr std::string_view kLegacyRecoveredDirectoryName = ".legacy-recovered";

struct GuestClaimOutcome {
  WorkspaceProfile account_profile;
  WorkspaceProfile guest_profile;  // the guest in "guest" afterwards
};

struct MergedGuestRotationOutcome {
  WorkspaceProfile account_profile;
  WorkspaceProfile guest_profile;
};
// A damaged "installation.json" is moved aside under this prefix followed by
// a fresh UUID version 7, never deleted.
inline constexpr std::string_view kDamagedInstallationPrefix = "installation.json.damaged-";

class WorkspaceProfiles {
 public:
  // Start-up, under the profile lock: the data directory (a real directory,
  // created when absent), "profiles", "installation.json" read or created
  // once, recovery of an interrupted transition, the guest profile. A damaged
  // "installation.json" (unreadable content, bad size or values) is moved
  // aside as "installation.json.damaged-<uuid>" and a new identity is
  // created; a link or another file type there still stops start-up.
  // Errors: every WorkspaceProfileError of the steps.
  [[nodiscard]] static WorkspaceProfileResult<WorkspaceProfiles> initialize(
      const std::filesystem::path& app_data_dir);

  // Claims the guest into the account of `subject`, which has no profile
  // here yet: journal, copy, move into "account-<hash>", new guest, receipt.
  // The same claim id again hands the profiles back without writing; an
  // account profile this claim did not make is AccountProfileMergeRequired.
  // The caller has closed the guest's database.
  [[nodiscard]] WorkspaceProfileResult<GuestClaimOutcome> claim_guest(std::string_view subject,
                                                                      std::string_view claim_id) const;

  // Verified copies of the guest's source (attachment) files in the account
  // profile's "sources", kept only once marked committed. The guest must be
  // `source_guest_profile_id` (SourceGuestProfileMismatch); the account
  // profile must exist (AccountProfileMissing).
  [[nodiscard]] WorkspaceProfileResult<PreparedGuestSourceMerge> prepare_merged_guest_sources(
      std::string_view subject, std::string_view source_guest_profile_id,
      std::span<const core::source::SourceFile> sources) const;
  [[nodiscard]] WorkspaceProfileResult<PreparedGuestSourceMerge> prepare_merged_guest_attachments(
      std::string_view subject, std::string_view source_guest_profile_id,
      std::span<const storage::DocumentAttachment> attachments) const;

  // After a store merge of the guest into the account profile: retires the
  // merged guest and puts a new one in its place, journaled; repeated with
  // the same claim id it only hands the profiles back.
  [[nodiscard]] WorkspaceProfileResult<MergedGuestRotationOutcome> commit_merged_guest_rotation(
      std::string_view subject, std::string_view claim_id, std::string_view source_guest_profile_id) const;

  // The guest profile, created when missing, after finishing any
  // interrupted transition. An existing guest that cannot be read is an
  // error and is never replaced.
  [[nodiscard]] WorkspaceProfileResult<WorkspaceProfile> guest_profile() const;

  // The account's profile when its directory exists, nullopt when it does
  // not; never creates one. An invalid subject is InvalidIdentifier before
  // the disk is touched.
  [[nodiscard]] WorkspaceProfileResult<std::optional<WorkspaceProfile>> account_profile(
      std::string_view account_subject) const;

  // profiles_dir / ("account-" + subject_hash); does not look at the disk.
  [[nodiscard]] static std::filesystem::path account_path(const std::filesystem::path& profiles_dir,
                                                          std::string_view subject_hash);

  // The guest profile of `profiles_dir`: read when "guest" exists (never
  // replaced); otherwise a complete ".guest-creating" is moved into place or
  // an incomplete one removed, and a new guest is assembled in
  // ".guest-creating" (sources, store, manifest last), flushed and renamed to
  // "guest" without replacing anything. A new guest carries
  // `legacy_database_hash` when given. REQUIRES: the profile lock is held.
  [[nodiscard]] static WorkspaceProfileResult<WorkspaceProfile> ensure_guest_profile(
      const std::filesystem::path& profiles_dir,
      const std::optional<std::string>& legacy_database_hash = std::nullopt);

  const std::filesystem::path& app_data_dir() const { return m_app_data_dir; }
  const std::filesystem::path& profiles_dir() const { return m_profiles_dir; }
  const InstallationIdentity& installation() const { return m_installation; }
  // Where initialize() moved a damaged "installation.json", if it did.
  const std::optional<std::filesystem::path>& quarantined_installation() const {
    return m_quarantined_installation;
  }

 private:
  WorkspaceProfiles(std::filesystem::path app_data_dir, InstallationIdentity installation,
                    std::optional<std::filesystem::path> quarantined_installation);

  // Finishes a claim or merged-guest rotation a crash interrupted.
  // REQUIRES (all below): the profile lock is held.
  [[nodiscard]] WorkspaceProfileResult<void> recover_pending_transition() const;

  [[nodiscard]] WorkspaceProfileResult<GuestClaimOutcome> finish_claim(const ClaimJournal& journal) const;
  [[nodiscard]] static WorkspaceProfileResult<std::filesystem::path> claim_source_path(
      const std::filesystem::path& profiles_dir, std::string_view source_profile_id,
      const std::filesystem::path& retired);
  [[nodiscard]] static WorkspaceProfileResult<void> rotate_claimed_guest(
      const std::filesystem::path& profiles_dir, std::string_view source_profile_id,
      const std::filesystem::path& retired);

  // The account profile and the current guest for a merge preparation.
  [[nodiscard]] WorkspaceProfileResult<WorkspaceProfile> merge_target(
      std::string_view subject_hash, std::string_view source_guest_profile_id) const;
  [[nodiscard]] WorkspaceProfileResult<MergedGuestRotationOutcome> finish_merged_guest_rotation(
      const MergedGuestRotationJournal& journal) const;
  [[nodiscard]] static WorkspaceProfileResult<MergedGuestRotationOutcome> replay_merged_guest_rotation(
      const std::filesystem::path& profiles_dir, const WorkspaceProfile& account_profile,
      const MergedGuestRotationReceipt& receipt);
  [[nodiscard]] static WorkspaceProfileResult<void> validate_merged_guest_backup(
      const std::filesystem::path& backup, std::string_view source_guest_profile_id);
  [[nodiscard]] static WorkspaceProfileResult<std::filesystem::path> merged_guest_backup_path(
      const std::filesystem::path& profiles_dir, std::string_view source_guest_profile_id);

  // The legacy single-database workspace becomes the guest once; later
  // changes of it are archived and merged into the guest.
  [[nodiscard]] WorkspaceProfileResult<void> migrate_legacy_workspace() const;
  [[nodiscard]] WorkspaceProfileResult<void> recover_changed_legacy_workspace(
      const WorkspaceProfile& target) const;
  [[nodiscard]] WorkspaceProfileResult<std::vector<std::filesystem::path>> legacy_recovery_archive_paths()
      const;
  [[nodiscard]] WorkspaceProfileResult<void> finalize_legacy_recovery_archive(
      const std::filesystem::path& archive, const std::string& fingerprint,
      const WorkspaceProfile& target) const;

  std::filesystem::path m_app_data_dir;
  std::filesystem::path m_profiles_dir;
  InstallationIdentity m_installation;
  std::optional<std::filesystem::path> m_quarantined_installation;
};

// Creates (or opens), migrates and checks a profile store the way start-up
// opens it, then closes it; the file must be a regular file afterwards.
// Errors: Storage; the file check.
[[nodiscard]] WorkspaceProfileResult<void> validate_profile_database(
    const std::filesystem::path& database_path);

}  // namespace orvo::desktop::workspace_profiles
