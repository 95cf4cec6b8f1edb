// Design note: the profile directory as a state machine.
//
// Invariants:
//  1. Every operation holds the profile lock from its first look at the disk
//     to its last change; no profile is handed out while a transition journal
//     is unfinished.
//  2. "installation.json" is created once, through a hard link that never
//     replaces an existing file, and then only read. A damaged one, or
//     anything there that is not a regular file, is moved aside (never
//     followed or deleted) and replaced by a new identity.
//  3. "guest" only ever appears by renaming a complete ".guest-creating"
//     (manifest written last, directory flushed) without replacing anything;
//     an existing "guest" is never deleted or re-created here.
//  4. Directories are created 0700 and files 0600.
//
// Guest transitions (ensure_guest_profile):
//  absent → ".guest-creating" assembled (sources, store, manifest last) →
//  "guest" (rename);
//  ".guest-creating" complete → "guest" (rename);
//  ".guest-creating" incomplete → removed → assembled again;
//  ".guest-creating" unsafe → refused, left for the person to remove.

#include "desktop/workspace_profiles/workspace_profiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/result.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "desktop/workspace_profiles/profile_hashing.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;

// Moves a damaged identity file aside under a fresh name, refusing to replace
// anything, and makes the move durable.
WorkspaceProfileResult<fs::path> quarantine_installation(const fs::path& app_data_dir, const fs::path& path) {
  fs::path target = app_data_dir / (std::string(kDamagedInstallationPrefix) + new_profile_id());
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(
        WorkspaceProfileError::io(errno, "cannot move a damaged installation identity aside"));
  }
  TRY(sync_directory(app_data_dir));
  return target;
}

// Creates "installation.json" without ever replacing one: a flushed temporary
// file is hard-linked to the final name.
WorkspaceProfileResult<InstallationIdentity> create_installation(const fs::path& app_data_dir,
                                                                 const fs::path& path) {
  InstallationIdentity identity{.schema_version = 1, .device_id = new_profile_id()};
  fs::path temporary = temporary_sibling(path);
  TRY(write_new_file(temporary, encode_installation(identity)));
  if (::link(temporary.c_str(), path.c_str()) == 0) {
    TRY(sync_directory(app_data_dir));
    TRY(remove_regular_file_if_exists(temporary));
    return identity;
  }
  const int link_error = errno;
  if (link_error == EEXIST) {
    TRY(remove_regular_file_if_exists(temporary));
    return read_installation(path);
  }
  (void)remove_regular_file_if_exists(temporary);
  return std::unexpected(WorkspaceProfileError::io(link_error, "cannot link the installation identity"));
}

struct InstallationOutcome {
  InstallationIdentity identity;
  std::optional<fs::path> quarantined;
};

WorkspaceProfileResult<InstallationOutcome> read_or_create_installation(const fs::path& app_data_dir) {
  fs::path path = app_data_dir / kInstallationFileName;
  std::optional<EntryType> found = TRY(lookup(path));
  std::optional<fs::path> quarantined;
  if (found) {
    WorkspaceProfileResult<InstallationIdentity> existing = read_installation(path);
    if (existing) return InstallationOutcome{std::move(*existing), std::nullopt};
    // Damaged content and anything that is not a regular file (a directory,
    // a link, a FIFO, a socket) get one treatment: moved aside, never
    // followed or deleted, and replaced. Only a failure to look or read stops
    // start-up.
    const bool not_a_file = existing.error().kind() == WorkspaceProfileErrc::UnsafeFilesystem &&
                            (existing.error().detail() == "managed file is not a regular file" ||
                             existing.error().detail() == "managed file is a symbolic link");
    if (existing.error().kind() != WorkspaceProfileErrc::InvalidMetadata && !not_a_file) {
      return std::unexpected(std::move(existing).error());
    }
    quarantined = TRY(quarantine_installation(app_data_dir, path));
  }
  InstallationIdentity identity = TRY(create_installation(app_data_dir, path));
  return InstallationOutcome{std::move(identity), std::move(quarantined)};
}

// Reads a journal that was seen a moment ago: gone meanwhile → nullopt.
WorkspaceProfileResult<std::optional<std::string>> read_journal(const fs::path& path) {
  bool still_there = TRY(path_exists(path));
  if (!still_there) return std::optional<std::string>();
  std::string text = TRY(read_json_file(path));
  return std::optional<std::string>(std::move(text));
}

// Assembles a new guest profile in `creating` and moves it to `guest`.
WorkspaceProfileResult<WorkspaceProfile> create_guest_profile(const fs::path& profiles_dir,
                                                              const fs::path& creating, const fs::path& guest,
                                                              const std::optional<std::string>& legacy_hash) {
  StoredProfileManifest manifest{.schema_version = 1,
                                 .profile_id = new_profile_id(),
                                 .kind = StoredProfileKind::Guest,
                                 .subject_hash = std::nullopt,
                                 .legacy_database_hash = legacy_hash};
  TRY(create_new_directory(creating));
  TRY(ensure_managed_directory(creating / kProfileSourcesDirectoryName));
  TRY(validate_profile_database(creating / kProfileDatabaseFileName));
  // Written last: a staging directory whose manifest reads back is complete.
  TRY(write_json_replace(creating / kProfileManifestFileName, encode_manifest(manifest)));
  TRY(sync_directory(creating));
  TRY(rename_new_directory(creating, guest));
  TRY(sync_directory(profiles_dir));
  return read_profile(guest, std::nullopt);
}

}  // namespace

WorkspaceProfiles::WorkspaceProfiles(fs::path app_data_dir, InstallationIdentity installation,
                                     std::optional<fs::path> quarantined_installation)
    : m_app_data_dir(std::move(app_data_dir)),
      m_profiles_dir(m_app_data_dir / kProfilesDirectoryName),
      m_installation(std::move(installation)),
      m_quarantined_installation(std::move(quarantined_installation)) {}

WorkspaceProfileResult<WorkspaceProfiles> WorkspaceProfiles::initialize(const fs::path& app_data_dir) {
  TRY(ensure_managed_directory(app_data_dir));
  ProfileLock lock = TRY(ProfileLock::acquire(app_data_dir));
  TRY(ensure_managed_directory(app_data_dir / kProfilesDirectoryName));
  InstallationOutcome installation = TRY(read_or_create_installation(app_data_dir));
  WorkspaceProfiles profiles(app_data_dir, std::move(installation.identity),
                             std::move(installation.quarantined));
  TRY(profiles.migrate_legacy_workspace());
  TRY(profiles.recover_pending_transition());
  TRY(ensure_guest_profile(profiles.m_profiles_dir));
  return profiles;
}

WorkspaceProfileResult<WorkspaceProfile> WorkspaceProfiles::guest_profile() const {
  ProfileLock lock = TRY(ProfileLock::acquire(m_app_data_dir));
  TRY(recover_pending_transition());
  return ensure_guest_profile(m_profiles_dir);
}

WorkspaceProfileResult<std::optional<WorkspaceProfile>> WorkspaceProfiles::account_profile(
    std::string_view account_subject) const {
  std::string subject_hash = TRY(hash_identifier(account_subject));
  ProfileLock lock = TRY(ProfileLock::acquire(m_app_data_dir));
  TRY(recover_pending_transition());
  fs::path directory = account_path(m_profiles_dir, subject_hash);
  std::optional<EntryType> found = TRY(lookup(directory));
  if (!found) return std::optional<WorkspaceProfile>();
  WorkspaceProfile profile = TRY(read_profile(directory, subject_hash));
  return std::optional<WorkspaceProfile>(std::move(profile));
}

fs::path WorkspaceProfiles::account_path(const fs::path& profiles_dir, std::string_view subject_hash) {
  return profiles_dir / ("account-" + std::string(subject_hash));
}

WorkspaceProfileResult<WorkspaceProfile> WorkspaceProfiles::ensure_guest_profile(
    const fs::path& profiles_dir, const std::optional<std::string>& legacy_database_hash) {
  const fs::path guest = profiles_dir / kGuestDirectoryName;
  std::optional<EntryType> existing = TRY(lookup(guest));
  if (existing) return read_profile(guest, std::nullopt);

  const fs::path creating = profiles_dir / kGuestCreatingDirectoryName;
  std::optional<EntryType> staged = TRY(lookup(creating));
  if (staged) {
    WorkspaceProfileResult<WorkspaceProfile> complete = read_profile(creating, std::nullopt);
    if (complete) {
      TRY(rename_new_directory(creating, guest));
      TRY(sync_directory(profiles_dir));
      return read_profile(guest, std::nullopt);
    }
    if (complete.error().kind() == WorkspaceProfileErrc::UnsafeFilesystem) {
      return std::unexpected(std::move(complete).error());
    }
    TRY(remove_regular_tree(creating));
  }
  return create_guest_profile(profiles_dir, creating, guest, legacy_database_hash);
}

WorkspaceProfileResult<void> WorkspaceProfiles::recover_pending_transition() const {
  const fs::path claim = m_app_data_dir / kClaimJournalFileName;
  const fs::path rotation = m_app_data_dir / kMergedGuestRotationJournalFileName;
  bool has_claim = TRY(path_exists(claim));
  bool has_rotation = TRY(path_exists(rotation));
  if (!has_claim && !has_rotation) return {};
  if (has_claim && has_rotation) {
    return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::ProfileClaimUnrecoverable));
  }
  std::optional<std::string> text = TRY(read_journal(has_claim ? claim : rotation));
  if (!text) return {};
  if (has_claim) {
    ClaimJournal journal = TRY(decode_claim_journal(*text));
    TRY(journal.validate());
    (void)TRY(finish_claim(journal));
  } else {
    MergedGuestRotationJournal journal = TRY(decode_merged_guest_rotation_journal(*text));
    TRY(journal.validate());
    (void)TRY(finish_merged_guest_rotation(journal));
  }
  return {};
}

WorkspaceProfileResult<void> validate_profile_database(const fs::path& database_path) {
  {
    storage::ProfileStore store =
        TRY(storage::ProfileStore::open_durable(database_path, storage::RecoverInterruptedWork::Yes));
    (void)TRY(store.schema_version());
  }
  return ensure_regular_file(database_path);
}

}  // namespace orvo::desktop::workspace_profiles
