// Claiming the guest into a new account profile and retiring a guest merged
// into an existing one. Both are journaled in the application data directory
// before the first change to a profile directory; every later step can be
// repeated, so finishing from any state a crash left reaches the same end.
//
// Claim, states on disk → what finish_claim does next:
//  journal only → copy "guest" into ".account-<hash>.claiming";
//  partial copy (no manifest) → remove it, copy again;
//  complete copy → rebase its database again (idempotent), move to target;
//  target → check it, retire "guest" to ".guest-<id>.claimed", new guest,
//  receipt, remove the retired guest, remove the journal.
// Rotation: journal → "guest" to ".guest-<id>.merged" → new guest → receipt
// → backup removed → journal removed.

#include <utility>

#include "core/result.h"
#include "desktop/workspace_profiles/failpoint.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "desktop/workspace_profiles/profile_hashing.h"
#include "desktop/workspace_profiles/workspace_profiles.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;

// Returned when profile ids or directories on disk contradict the journal or receipt being
// finished. In the finish functions it is returned before the journal is removed, so the journal
// stays on disk.
WorkspaceProfileError unrecoverable() {
  return WorkspaceProfileError::of_kind(WorkspaceProfileErrc::ProfileClaimUnrecoverable);
}

// Checks the form, not the identity. Ids are later compared as plain text, so a caller has to pass
// the id spelled as the guest's manifest stores it; the same UUID in another case passes here and
// then counts as a different profile.
WorkspaceProfileResult<void> require_uuid_text(std::string_view text) {
  if (!is_uuid_in_any_form(text))
    return std::unexpected(WorkspaceProfileError::invalid_metadata("expected a UUID"));
  return {};
}

// The legacy state a retired guest was made from, which the guest replacing
// it carries on, so that an unchanged legacy workspace is not captured into
// the new guest again.
std::optional<std::string> retired_legacy_hash(const fs::path& retired) {
  WorkspaceProfileResult<StoredProfileManifest> manifest = read_stored_manifest(retired);
  // The read error is dropped on purpose of the result type: a retired guest with an unreadable
  // manifest counts as one without legacy state, and the replacement guest can still be made.
  if (!manifest) return std::nullopt;
  return manifest->legacy_database_hash;
}

// The guest in "guest", a new one (carrying the retired guest's legacy
// state) when "guest" is missing.
WorkspaceProfileResult<WorkspaceProfile> replacement_guest(const fs::path& profiles_dir,
                                                           const fs::path& retired) {
  // The retired guest is consulted only while "guest" is missing. Once a replacement exists, a
  // repeated call passes no hash and does not need the retired directory, which may already be
  // gone.
  bool has_guest = TRY(path_exists(profiles_dir / kGuestDirectoryName));
  std::optional<std::string> legacy_hash;
  if (!has_guest) {
    bool has_retired = TRY(path_exists(retired));
    if (has_retired) legacy_hash = retired_legacy_hash(retired);
  }
  return WorkspaceProfiles::ensure_guest_profile(profiles_dir, legacy_hash);
}

// The name depends on nothing but the subject hash, so a claim resumed from its journal finds the
// copy that an interrupted run left behind.
fs::path claim_staging_path(const fs::path& profiles_dir, std::string_view subject_hash) {
  return profiles_dir / (".account-" + std::string(subject_hash) + ".claiming");
}

// Built from the journal's source id, so a resumed claim looks for the retired guest under the
// same name that the first run gave it.
fs::path claim_retired_path(const fs::path& profiles_dir, std::string_view source_profile_id) {
  return profiles_dir / (".guest-" + std::string(source_profile_id) + ".claimed");
}

}  // namespace

// ---- claim ----------------------------------------------------------------

WorkspaceProfileResult<GuestClaimOutcome> WorkspaceProfiles::claim_guest(std::string_view subject,
                                                                         std::string_view claim_id) const {
  // Both identifiers are hashed before the lock is taken, so a rejected one returns without
  // waiting for the lock or touching a profile.
  std::string subject_hash = TRY(hash_identifier(subject));
  std::string claim_key = TRY(hash_identifier(claim_id));
  ProfileLock lock = TRY(ProfileLock::acquire(m_app_data_dir));
  // An interrupted claim or rotation has to be settled before the account is looked up. Otherwise
  // the checks below could see a half-moved state, and the journal written further down could
  // replace one that is still needed.
  TRY(recover_pending_transition());
  const fs::path target = account_path(m_profiles_dir, subject_hash);
  bool exists = TRY(path_exists(target));
  if (exists) {
    WorkspaceProfile account = TRY(read_profile(target, subject_hash));
    std::optional<ClaimReceipt> receipt = TRY(read_claim_receipt(target, claim_key));
    // The account exists but was not created under this claim id. Example: claim id A created the
    // account; repeating A finds its receipt and returns the account again, while claim id B finds
    // none and gets AccountProfileMergeRequired.
    if (!receipt) {
      return std::unexpected(
          WorkspaceProfileError::of_kind(WorkspaceProfileErrc::AccountProfileMergeRequired));
    }
    // A claimed account keeps the profile id of the guest it was copied from, so the receipt's
    // source id and the account's own id must be equal.
    if (receipt->source_profile_id != account.profile_id) {
      return std::unexpected(
          WorkspaceProfileError::invalid_metadata("claim receipt does not match account profile"));
    }
    WorkspaceProfile guest = TRY(ensure_guest_profile(m_profiles_dir));
    return GuestClaimOutcome{std::move(account), std::move(guest)};
  }
  WorkspaceProfile guest = TRY(ensure_guest_profile(m_profiles_dir));
  // finish_claim works from these fields alone, which is why they are enough to resume after a
  // restart. The subject and claim id are stored as hashes, not as the caller passed them.
  ClaimJournal journal{.schema_version = 1,
                       .subject_hash = subject_hash,
                       .claim_key = claim_key,
                       .source_profile_id = guest.profile_id};
  TRY(write_json_replace(m_app_data_dir / kClaimJournalFileName, encode_claim_journal(journal)));
  // The journal's directory entry must be on disk before finish_claim changes any profile
  // directory; otherwise a power cut could leave moved directories with no record of what to
  // finish.
  TRY(sync_directory(m_app_data_dir));
  profile_failpoint("claim.journal_written");
  return finish_claim(journal);
}

// Works out the next step from the directories it finds, since the journal holds no progress
// field. Any early return leaves the journal in place, so the call can be repeated. The caller
// must already hold the profile lock.
WorkspaceProfileResult<GuestClaimOutcome> WorkspaceProfiles::finish_claim(const ClaimJournal& journal) const {
  // The hash and the id become parts of directory names below, so their forms are checked before
  // any path is built.
  TRY(journal.validate());
  const fs::path target = account_path(m_profiles_dir, journal.subject_hash);
  const fs::path staging = claim_staging_path(m_profiles_dir, journal.subject_hash);
  const fs::path retired = claim_retired_path(m_profiles_dir, journal.source_profile_id);
  // These two are the old and new prefixes for the database's source paths. They name "guest" and
  // the final target even when the copy is read from the retired directory or still sits in
  // staging, because the copy is used only after its move to target.
  const fs::path guest_sources = m_profiles_dir / kGuestDirectoryName / kProfileSourcesDirectoryName;
  const fs::path target_sources = target / kProfileSourcesDirectoryName;

  std::optional<EntryType> target_found = TRY(lookup(target));
  if (target_found) {
    WorkspaceProfile existing = TRY(read_profile(target, journal.subject_hash));
    // The copy carries the guest's id, so a target with another id came from somewhere else and
    // must not be taken as this claim's result.
    if (existing.profile_id != journal.source_profile_id) return std::unexpected(unrecoverable());
  } else {
    std::optional<EntryType> staged = TRY(lookup(staging));
    bool complete = false;
    if (staged) {
      WorkspaceProfileResult<WorkspaceProfile> copy = read_profile(staging, journal.subject_hash);
      if (copy) {
        if (copy->profile_id != journal.source_profile_id) return std::unexpected(unrecoverable());
        // The copy's manifest is written before its database is rebased: a
        // crash between the two leaves the guest's paths in the copy, so the
        // (idempotent) rebase runs again before the copy is used.
        TRY(prepare_copied_profile_database(copy->database_path, guest_sources, target_sources,
                                            PurgeLocalAgentData::Yes));
        complete = true;
      } else if (copy.error().kind() == WorkspaceProfileErrc::UnsafeFilesystem) {
        // An unsafe tree is reported and left as it is; the removal below is for copies that are
        // merely incomplete or unreadable.
        return std::unexpected(std::move(copy).error());
      } else {
        // Any other read failure means the copy cannot be used. The guest still holds the data, so
        // the copy is dropped and, with complete still false, made again below.
        TRY(remove_regular_tree(staging));
      }
    }
    if (!complete) {
      // Looked up again instead of assuming "guest", because the profile with the journal's id may
      // already have been moved to the retired name.
      fs::path source = TRY(claim_source_path(m_profiles_dir, journal.source_profile_id, retired));
      TRY(copy_profile_for_account(source, staging, guest_sources, target_sources, journal.source_profile_id,
                                   journal.subject_hash));
      profile_failpoint("claim.staging_copied");
    }
    TRY(rename_new_directory(staging, target));
    // The move is flushed before the guest is retired, so the account is in place on disk before
    // its source is moved away and later deleted.
    TRY(sync_directory(m_profiles_dir));
    profile_failpoint("claim.staging_moved");
  }
  // Runs for a target just moved and for one found on entry alike. Profile and database must both
  // pass before the guest, the other copy of this data, is retired and removed.
  WorkspaceProfile account = TRY(read_profile(target, journal.subject_hash));
  TRY(validate_profile_database(account.database_path));
  TRY(rotate_claimed_guest(m_profiles_dir, journal.source_profile_id, retired));
  WorkspaceProfile guest = TRY(replacement_guest(m_profiles_dir, retired));
  // Account and guest must not share an id. rotate_claimed_guest has moved the source guest away
  // by now, so finding its id here means the state does not fit the journal.
  if (guest.profile_id == journal.source_profile_id) return std::unexpected(unrecoverable());
  // Written before the retired guest and the journal are removed: once the journal is gone, this
  // receipt is what lets claim_guest recognise a repeated claim id instead of asking for a merge.
  TRY(write_claim_receipt(target, ClaimReceipt{.schema_version = 1,
                                               .claim_key = journal.claim_key,
                                               .source_profile_id = journal.source_profile_id}));
  profile_failpoint("claim.receipt_written");
  // Missing when an earlier run stopped between removing the retired guest and removing the
  // journal.
  bool has_retired = TRY(path_exists(retired));
  if (has_retired) {
    TRY(remove_regular_tree(retired));
    // Flushed before the journal goes. If the removal were lost in a power cut after that, the
    // retired directory would be back, and claim_guest's path for an existing account does not
    // look for it.
    TRY(sync_directory(m_profiles_dir));
    profile_failpoint("claim.retired_removed");
  }
  TRY(remove_regular_file_if_exists(m_app_data_dir / kClaimJournalFileName));
  TRY(sync_directory(m_app_data_dir));
  return GuestClaimOutcome{std::move(account), std::move(guest)};
}

// Finds the profile by its id, not by its place. Example: the journal names A; if "guest" holds A
// it is returned, and if "guest" is missing or already holds B, the retired directory is returned
// provided it holds A.
WorkspaceProfileResult<fs::path> WorkspaceProfiles::claim_source_path(const fs::path& profiles_dir,
                                                                      std::string_view source_profile_id,
                                                                      const fs::path& retired) {
  const fs::path guest = profiles_dir / kGuestDirectoryName;
  std::optional<EntryType> found = TRY(lookup(guest));
  if (found) {
    WorkspaceProfile current = TRY(read_profile(guest, std::nullopt));
    if (current.profile_id == source_profile_id) return guest;
  }
  std::optional<EntryType> retired_found = TRY(lookup(retired));
  if (retired_found) {
    WorkspaceProfile previous = TRY(read_profile(retired, std::nullopt));
    if (previous.profile_id == source_profile_id) return retired;
  }
  return std::unexpected(unrecoverable());
}

// Repeatable from three states: "guest" has the source id and is moved away; "guest" has another
// id, so the rotation was already done and it is kept; "guest" is missing, so just the new guest
// is made.
WorkspaceProfileResult<void> WorkspaceProfiles::rotate_claimed_guest(const fs::path& profiles_dir,
                                                                     std::string_view source_profile_id,
                                                                     const fs::path& retired) {
  const fs::path guest = profiles_dir / kGuestDirectoryName;
  std::optional<EntryType> found = TRY(lookup(guest));
  if (found) {
    WorkspaceProfile current = TRY(read_profile(guest, std::nullopt));
    if (current.profile_id == source_profile_id) {
      std::optional<EntryType> retired_found = TRY(lookup(retired));
      // The source guest cannot be in both places after a single rename, so neither directory is
      // touched.
      if (retired_found) return std::unexpected(unrecoverable());
      TRY(rename_new_directory(guest, retired));
      TRY(sync_directory(profiles_dir));
      profile_failpoint("claim.guest_retired");
    }
  }
  (void)TRY(replacement_guest(profiles_dir, retired));
  profile_failpoint("claim.new_guest_created");
  return {};
}

// ---- merge ----------------------------------------------------------------

WorkspaceProfileResult<fs::path> WorkspaceProfiles::merged_guest_backup_path(
    const fs::path& profiles_dir, std::string_view source_guest_profile_id) {
  // The id becomes part of a directory name, and no accepted UUID form contains a path separator.
  TRY(require_uuid_text(source_guest_profile_id));
  return profiles_dir / (".guest-" + std::string(source_guest_profile_id) + ".merged");
}

// The shared checks of both prepare calls, which must hold the profile lock. Recovery comes first
// because finishing a pending transition can replace the guest whose id is compared below.
WorkspaceProfileResult<WorkspaceProfile> WorkspaceProfiles::merge_target(
    std::string_view subject_hash, std::string_view source_guest_profile_id) const {
  TRY(recover_pending_transition());
  const fs::path account = account_path(m_profiles_dir, subject_hash);
  bool exists = TRY(path_exists(account));
  if (!exists)
    return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::AccountProfileMissing));
  WorkspaceProfile profile = TRY(read_profile(account, std::string(subject_hash)));
  WorkspaceProfile guest = TRY(ensure_guest_profile(m_profiles_dir));
  // The merge was planned for one particular guest. After a finished rotation "guest" holds a
  // profile with another id, so preparing the same merge again ends here.
  if (guest.profile_id != source_guest_profile_id) {
    return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::SourceGuestProfileMismatch));
  }
  return profile;
}

WorkspaceProfileResult<PreparedGuestSourceMerge> WorkspaceProfiles::prepare_merged_guest_sources(
    std::string_view subject, std::string_view source_guest_profile_id,
    std::span<const core::source::SourceFile> sources) const {
  std::string subject_hash = TRY(hash_identifier(subject));
  TRY(require_uuid_text(source_guest_profile_id));
  ProfileLock lock = TRY(ProfileLock::acquire(m_app_data_dir));
  WorkspaceProfile account = TRY(merge_target(subject_hash, source_guest_profile_id));
  const fs::path guest_sources = m_profiles_dir / kGuestDirectoryName / kProfileSourcesDirectoryName;
  // The lock is released on return, so the profiles may change before the rotation is committed;
  // commit_merged_guest_rotation therefore repeats the account and guest checks itself.
  return prepare_source_merge(guest_sources, account.source_directory, sources);
}

WorkspaceProfileResult<PreparedGuestSourceMerge> WorkspaceProfiles::prepare_merged_guest_attachments(
    std::string_view subject, std::string_view source_guest_profile_id,
    std::span<const storage::DocumentAttachment> attachments) const {
  std::string subject_hash = TRY(hash_identifier(subject));
  TRY(require_uuid_text(source_guest_profile_id));
  ProfileLock lock = TRY(ProfileLock::acquire(m_app_data_dir));
  // Same order as for source files: form of the id, lock, then recovery and id checks, so the
  // attachments are prepared against the guest they belong to.
  WorkspaceProfile account = TRY(merge_target(subject_hash, source_guest_profile_id));
  const fs::path guest_sources = m_profiles_dir / kGuestDirectoryName / kProfileSourcesDirectoryName;
  return prepare_attachment_merge(guest_sources, account.source_directory, attachments);
}

WorkspaceProfileResult<MergedGuestRotationOutcome> WorkspaceProfiles::commit_merged_guest_rotation(
    std::string_view subject, std::string_view claim_id, std::string_view source_guest_profile_id) const {
  std::string subject_hash = TRY(hash_identifier(subject));
  std::string claim_key = TRY(hash_identifier(claim_id));
  TRY(require_uuid_text(source_guest_profile_id));
  ProfileLock lock = TRY(ProfileLock::acquire(m_app_data_dir));
  TRY(recover_pending_transition());
  const fs::path directory = account_path(m_profiles_dir, subject_hash);
  bool exists = TRY(path_exists(directory));
  if (!exists)
    return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::AccountProfileMissing));
  WorkspaceProfile account = TRY(read_profile(directory, subject_hash));
  // The account is about to become the sole holder of the merged data, so its database has to pass
  // before the guest is retired.
  TRY(validate_profile_database(account.database_path));
  // Looked up before the guest's id is compared. After a finished rotation the current guest has a
  // new id, so a repeated call would otherwise fail with SourceGuestProfileMismatch instead of
  // being replayed.
  std::optional<MergedGuestRotationReceipt> receipt =
      TRY(read_merged_guest_rotation_receipt(directory, claim_key));
  if (receipt) {
    if (receipt->account_profile_id != account.profile_id) {
      return std::unexpected(WorkspaceProfileError::invalid_metadata(
          "merged guest rotation receipt does not match account profile"));
    }
    // One claim id stands for one guest. Example: claim X retired guest A; X with A again is
    // replayed, X with guest B is a conflict.
    if (receipt->source_guest_profile_id != source_guest_profile_id) {
      return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::ProfileClaimIdConflict));
    }
    return replay_merged_guest_rotation(m_profiles_dir, account, *receipt);
  }
  WorkspaceProfile guest = TRY(ensure_guest_profile(m_profiles_dir));
  if (guest.profile_id != source_guest_profile_id) {
    return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::SourceGuestProfileMismatch));
  }
  // Unlike a claim, the account here has an id of its own, so the journal records both ids and the
  // finishing step can check each side separately.
  MergedGuestRotationJournal journal{.schema_version = 1,
                                     .subject_hash = subject_hash,
                                     .claim_key = claim_key,
                                     .account_profile_id = account.profile_id,
                                     .source_guest_profile_id = std::string(source_guest_profile_id)};
  TRY(write_json_replace(m_app_data_dir / kMergedGuestRotationJournalFileName,
                         encode_merged_guest_rotation_journal(journal)));
  // Flushed before finish_merged_guest_rotation renames the guest, so a moved guest on disk has a
  // journal that explains it.
  TRY(sync_directory(m_app_data_dir));
  profile_failpoint("rotation.journal_written");
  return finish_merged_guest_rotation(journal);
}

WorkspaceProfileResult<MergedGuestRotationOutcome> WorkspaceProfiles::finish_merged_guest_rotation(
    const MergedGuestRotationJournal& journal) const {
  TRY(journal.validate());
  const fs::path directory = account_path(m_profiles_dir, journal.subject_hash);
  std::optional<EntryType> found = TRY(lookup(directory));
  // A rotation never creates the account, so a missing one leaves nothing that the guest could
  // have been merged into.
  if (!found) return std::unexpected(unrecoverable());
  WorkspaceProfile account = TRY(read_profile(directory, journal.subject_hash));
  if (account.profile_id != journal.account_profile_id) return std::unexpected(unrecoverable());
  TRY(validate_profile_database(account.database_path));
  const fs::path journal_path = m_app_data_dir / kMergedGuestRotationJournalFileName;

  std::optional<MergedGuestRotationReceipt> receipt =
      TRY(read_merged_guest_rotation_receipt(directory, journal.claim_key));
  // The receipt was written but the journal is still there: an earlier run stopped during cleanup.
  // The replay removes a leftover backup, and the journal follows last.
  if (receipt) {
    if (receipt->account_profile_id != journal.account_profile_id ||
        receipt->source_guest_profile_id != journal.source_guest_profile_id) {
      return std::unexpected(unrecoverable());
    }
    MergedGuestRotationOutcome outcome = TRY(replay_merged_guest_rotation(m_profiles_dir, account, *receipt));
    TRY(remove_regular_file_if_exists(journal_path));
    TRY(sync_directory(m_app_data_dir));
    return outcome;
  }

  const fs::path backup = TRY(merged_guest_backup_path(m_profiles_dir, journal.source_guest_profile_id));
  bool has_backup = TRY(path_exists(backup));
  // The name alone does not prove what the directory holds; its id is checked before the state
  // below is judged by its presence.
  if (has_backup) TRY(validate_merged_guest_backup(backup, journal.source_guest_profile_id));
  const fs::path guest_path = m_profiles_dir / kGuestDirectoryName;
  bool has_guest = TRY(path_exists(guest_path));
  if (has_guest) {
    WorkspaceProfile current = TRY(read_profile(guest_path, std::nullopt));
    const bool merged_guest = current.profile_id == journal.source_guest_profile_id;
    // Exactly one of the two must hold. Merged guest present and no backup: move it now. Another
    // guest and a backup: already moved and replaced. Merged guest and a backup, or another guest
    // with no backup, fit no step of a rotation that has no receipt.
    if (merged_guest == has_backup) return std::unexpected(unrecoverable());
    if (merged_guest) {
      TRY(rename_new_directory(guest_path, backup));
      TRY(sync_directory(m_profiles_dir));
      profile_failpoint("rotation.guest_moved");
    }
  } else if (!has_backup) {
    // Neither a guest nor a backup is left. With a backup alone, the run stopped right after the
    // move and goes on by creating the new guest.
    return std::unexpected(unrecoverable());
  }
  WorkspaceProfile guest = TRY(replacement_guest(m_profiles_dir, backup));
  profile_failpoint("rotation.new_guest_created");
  if (guest.profile_id == journal.source_guest_profile_id) return std::unexpected(unrecoverable());
  // Must be on disk before the backup is removed. A new guest without a backup is accepted on a
  // repeat only through the receipt branch above; without the receipt it would be unrecoverable.
  TRY(write_merged_guest_rotation_receipt(
      directory, MergedGuestRotationReceipt{.schema_version = 1,
                                            .claim_key = journal.claim_key,
                                            .account_profile_id = journal.account_profile_id,
                                            .source_guest_profile_id = journal.source_guest_profile_id}));
  profile_failpoint("rotation.receipt_written");
  bool backup_left = TRY(path_exists(backup));
  if (backup_left) {
    // Checked again directly before deletion, which also covers a backup that was created by the
    // rename in this run.
    TRY(validate_merged_guest_backup(backup, journal.source_guest_profile_id));
    TRY(remove_regular_tree(backup));
    TRY(sync_directory(m_profiles_dir));
    profile_failpoint("rotation.backup_removed");
  }
  // The journal goes last, after the backup's removal is flushed, so a stop at any earlier point
  // still leads back into this function's steps.
  TRY(remove_regular_file_if_exists(journal_path));
  TRY(sync_directory(m_app_data_dir));
  return MergedGuestRotationOutcome{std::move(account), std::move(guest)};
}

// Works from the receipt alone, so it serves both a repeated commit and a resumed journal. The
// guest returned is the one in "guest" now, or a new one if it is missing.
WorkspaceProfileResult<MergedGuestRotationOutcome> WorkspaceProfiles::replay_merged_guest_rotation(
    const fs::path& profiles_dir, const WorkspaceProfile& account_profile,
    const MergedGuestRotationReceipt& receipt) {
  TRY(receipt.validate());
  if (receipt.account_profile_id != account_profile.profile_id) {
    return std::unexpected(WorkspaceProfileError::invalid_metadata(
        "merged guest rotation receipt does not match account profile"));
  }
  const fs::path backup = TRY(merged_guest_backup_path(profiles_dir, receipt.source_guest_profile_id));
  // Comes before the backup is removed, because a missing guest takes its legacy state from the
  // backup's manifest.
  WorkspaceProfile guest = TRY(replacement_guest(profiles_dir, backup));
  if (guest.profile_id == receipt.source_guest_profile_id) return std::unexpected(unrecoverable());
  bool has_backup = TRY(path_exists(backup));
  if (has_backup) {
    TRY(validate_merged_guest_backup(backup, receipt.source_guest_profile_id));
    TRY(remove_regular_tree(backup));
    TRY(sync_directory(profiles_dir));
  }
  return MergedGuestRotationOutcome{account_profile, std::move(guest)};
}

// Guards the deletions of a backup. It must read as a guest profile, with no subject hash, and
// carry the merged guest's id; read errors are passed on as they are, while a wrong id is
// unrecoverable.
WorkspaceProfileResult<void> WorkspaceProfiles::validate_merged_guest_backup(
    const fs::path& backup, std::string_view source_guest_profile_id) {
  WorkspaceProfile profile = TRY(read_profile(backup, std::nullopt));
  if (profile.profile_id != source_guest_profile_id) return std::unexpected(unrecoverable());
  return {};
}

}  // namespace orvo::desktop::workspace_profiles
