// The legacy single-database workspace in the profile system. At every
// start, under the profile lock: with no guest yet, the legacy files are
// copied into ".guest-migrating" (manifest last, carrying the legacy
// fingerprint), its database rebased and the stage renamed to "guest"; once
// a guest exists, a legacy workspace that changed since the guest was made
// from it is captured into ".legacy-recovering", archived under
// ".legacy-recovered/<fingerprint>-<id>" and merged into the guest (or
// preserved), the outcome recorded in the archive's "legacy-recovery.json".
// The legacy files are only ever read.

#include <utility>

#include "core/result.h"
#include "desktop/workspace_profiles/failpoint.h"
#include "desktop/workspace_profiles/legacy_workspace.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "desktop/workspace_profiles/workspace_profiles.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;

// Limits how often one start captures a legacy workspace that keeps changing; after that the rest
// waits for a later start.
constexpr int kLegacyCaptureAttempts = 3;

// The error kinds that a torn database copy can show up as. The migration copies again only for
// these and returns other errors at once.
bool is_store_failure(const WorkspaceProfileError& error) {
  return error.kind() == WorkspaceProfileErrc::Storage || error.kind() == WorkspaceProfileErrc::Sqlite;
}

// The archive's content merged into the target, or why not.
LegacyRecoveryDisposition merge_archive(const WorkspaceProfile& archive_profile,
                                        const WorkspaceProfile& target) {
  // The archive's store lives only inside this lambda, so it is closed before the files are staged
  // and the target's store is opened.
  auto bundle = [&]() -> storage::StorageResult<storage::GuestClaimBundle> {
    storage::ProfileStore store = TRY(storage::ProfileStore::open_durable(
        archive_profile.database_path, storage::RecoverInterruptedWork::Yes));
    return store.guest_claims().export_guest_claim_bundle();
  }();
  if (!bundle) return LegacyRecoveryDisposition::PreservedUnreadable;
  // The archive's profile id becomes the source workspace id throughout the bundle: snapshot,
  // documents, sources and attachments. They must agree, as the bundle is merged as the content of
  // one workspace.
  const std::string& workspace_id = archive_profile.profile_id;
  bundle->snapshot.source_workspace_id = workspace_id;
  for (auto& document : bundle->snapshot.documents) document.workspace_id = workspace_id;
  std::vector<core::source::SourceFile> sources;
  for (auto& source : bundle->sources) {
    source.source.workspace_id = workspace_id;
    sources.push_back(source.source);
  }
  for (auto& attachment : bundle->attachments) attachment.workspace_id = workspace_id;

  // Files are staged before the database merge because the merge needs the path maps that say
  // where each file will be in the target.
  WorkspaceProfileResult<PreparedGuestSourceMerge> staged_sources =
      prepare_source_merge(archive_profile.source_directory, target.source_directory, sources);
  if (!staged_sources) return LegacyRecoveryDisposition::PreservedUnreadable;
  WorkspaceProfileResult<PreparedGuestSourceMerge> staged_attachments = prepare_attachment_merge(
      archive_profile.source_directory, target.source_directory, bundle->attachments);
  if (!staged_attachments) return LegacyRecoveryDisposition::PreservedUnreadable;
  auto merged = [&]() -> storage::StorageResult<void> {
    storage::ProfileStore store =
        TRY(storage::ProfileStore::open_durable(target.database_path, storage::RecoverInterruptedWork::Yes));
    return store.guest_claims().merge_guest_claim_bundle_with_assets(*bundle, staged_sources->path_map(),
                                                                     staged_attachments->path_map());
  }();
  // AlreadyExists means the target holds something that clashes with the archive, which is
  // recorded as a conflict. Other store errors count as unreadable. Either way the archive stays
  // where it is.
  if (!merged) {
    return merged.error().code() == storage::StorageErrc::AlreadyExists
               ? LegacyRecoveryDisposition::PreservedConflict
               : LegacyRecoveryDisposition::PreservedUnreadable;
  }
  // Marked only after the store has taken the new paths. The returns above leave the staged files
  // unmarked, as no merged row names them.
  staged_sources->mark_committed();
  staged_attachments->mark_committed();
  return LegacyRecoveryDisposition::Merged;
}

}  // namespace

// Works from what is on disk, so a start can take up where a crash left off. With a guest present
// only recovery and stage removal are left to do; without one, a stage is built or reused,
// rebased, renamed to the guest, and then checked against the legacy files.
WorkspaceProfileResult<void> WorkspaceProfiles::migrate_legacy_workspace() const {
  const fs::path legacy_database = m_app_data_dir / kLegacyDatabaseFileName;
  const fs::path guest = m_profiles_dir / kGuestDirectoryName;
  const fs::path stage = m_profiles_dir / kGuestMigratingDirectoryName;
  const fs::path recovering = m_profiles_dir / kLegacyRecoveringDirectoryName;
  const fs::path recovered = m_profiles_dir / kLegacyRecoveredDirectoryName;

  bool has_legacy = TRY(path_exists(legacy_database));
  bool has_guest = TRY(path_exists(guest));
  if (has_guest) {
    WorkspaceProfile profile = TRY(read_profile(guest, std::nullopt));
    // Recovery is also needed without a legacy database: a capture or an archive lacking its
    // receipt may be left from an earlier start.
    bool recover = has_legacy;
    if (!recover) recover = TRY(path_exists(recovering));
    if (!recover) recover = TRY(path_exists(recovered));
    if (recover) TRY(recover_changed_legacy_workspace(profile));
    // Once the guest exists a migration stage has no further use. It is removed after recovery, so
    // an error from recovery leaves it in place.
    bool has_stage = TRY(path_exists(stage));
    if (has_stage) TRY(remove_incomplete_stage(stage));
    return {};
  }
  bool has_recovering = TRY(path_exists(recovering));
  // A capture is made only for an existing guest, so finding one without a guest is a state this
  // function does not resolve by itself.
  if (has_recovering) {
    return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::LegacyProfileConflict));
  }
  // A claim or rotation cut off between retiring the guest and creating its
  // successor: the transition creates that guest (carrying the legacy state
  // the retired one held); migrating here would put the whole legacy
  // workspace into it again.
  bool claim_pending = TRY(path_exists(m_app_data_dir / kClaimJournalFileName));
  bool rotation_pending = TRY(path_exists(m_app_data_dir / kMergedGuestRotationJournalFileName));
  if (claim_pending || rotation_pending) return {};
  // The database is rebased to the guest's final path while it still lies in the stage, so its
  // paths are right as soon as the stage is renamed.
  const fs::path old_root = m_app_data_dir / kProfileSourcesDirectoryName;
  const fs::path new_root = guest / kProfileSourcesDirectoryName;
  // A torn copy of a legacy database still being written fails the rebase;
  // such a stage is copied again, once per start.
  for (int attempt = 0;; ++attempt) {
    bool has_stage = TRY(path_exists(stage));
    bool complete = false;
    if (has_stage) {
      // The manifest is written last, so a stage that reads as a profile was copied in full and is
      // reused. An unreadable one is removed and copied again, except when the file system looks
      // unsafe: then nothing is deleted and the error is returned.
      WorkspaceProfileResult<WorkspaceProfile> staged = read_profile(stage, std::nullopt);
      if (staged) {
        complete = true;
      } else if (staged.error().kind() == WorkspaceProfileErrc::UnsafeFilesystem) {
        return std::unexpected(std::move(staged).error());
      } else {
        TRY(remove_regular_tree(stage));
      }
    }
    if (!complete) {
      // Neither a finished stage nor a legacy database: there is nothing to migrate. A finished
      // stage goes on even if the legacy database is gone.
      if (!has_legacy) return {};
      TRY(ensure_regular_file(legacy_database));
      std::optional<std::string> fingerprint = TRY(legacy_workspace_fingerprint(m_app_data_dir));
      if (!fingerprint) {
        return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::LegacyWorkspaceChanged));
      }
      // The fingerprint is taken before the copy and kept in the manifest, which becomes the
      // guest's. Later starts compare it with the legacy files to tell whether they have changed
      // since.
      StoredProfileManifest manifest{.schema_version = 1,
                                     .profile_id = new_profile_id(),
                                     .kind = StoredProfileKind::Guest,
                                     .subject_hash = std::nullopt,
                                     .legacy_database_hash = std::move(fingerprint)};
      TRY(create_legacy_migration_stage(m_app_data_dir, stage, manifest));
      profile_failpoint("legacy.stage_created");
    }
    WorkspaceProfileResult<void> rebased = prepare_copied_profile_database(
        stage / kProfileDatabaseFileName, old_root, new_root, PurgeLocalAgentData::No);
    if (!rebased) {
      // On attempt 0 a store failure discards the stage and goes round again; on attempt 1 the
      // same failure is returned. Errors of other kinds are returned on either attempt, with the
      // stage left as it is.
      if (attempt > 0 || !is_store_failure(rebased.error())) return rebased;
      TRY(remove_regular_tree(stage));
      TRY(sync_directory(m_profiles_dir));
      continue;
    }
    break;
  }
  profile_failpoint("legacy.stage_rebased");
  // The rename comes after the rebase, so a directory under the guest's name always holds a
  // rebased database. A crash before it leaves a complete stage, which the next start picks up.
  TRY(rename_new_directory(stage, guest));
  TRY(sync_directory(m_profiles_dir));
  profile_failpoint("legacy.guest_created");
  WorkspaceProfile profile = TRY(read_profile(guest, std::nullopt));
  // Catches legacy writes made during the copy: the current fingerprint then differs from the one
  // in the new guest's manifest.
  return recover_changed_legacy_workspace(profile);
}

WorkspaceProfileResult<std::vector<fs::path>> WorkspaceProfiles::legacy_recovery_archive_paths() const {
  const fs::path recovered = m_profiles_dir / kLegacyRecoveredDirectoryName;
  bool exists = TRY(path_exists(recovered));
  // No archive directory means no recovery has been archived yet, which is an empty list and not
  // an error.
  if (!exists) return std::vector<fs::path>();
  TRY(ensure_existing_managed_directory(recovered));
  std::vector<DirectoryEntry> entries = TRY(read_sorted_entries(recovered));
  std::vector<fs::path> archives;
  for (const DirectoryEntry& entry : entries) {
    // Stray files beside the archives are passed over.
    if (entry.type == EntryType::Directory) archives.push_back(entry.path);
  }
  return archives;
}

WorkspaceProfileResult<void> WorkspaceProfiles::finalize_legacy_recovery_archive(
    const fs::path& archive, const std::string& fingerprint, const WorkspaceProfile& target) const {
  // The receipt marks an archive as finished, so a second call changes nothing. A receipt that
  // cannot be read is an error and is not overwritten.
  std::optional<LegacyRecoveryReceipt> existing = TRY(read_legacy_recovery_receipt(archive));
  if (existing) return {};
  // Source paths in the archived database may begin with the legacy root or with the recovering
  // stage's root; both are rewritten to the archive's own directory.
  const fs::path roots[] = {m_app_data_dir / kProfileSourcesDirectoryName,
                            m_profiles_dir / kLegacyRecoveringDirectoryName / kProfileSourcesDirectoryName};
  // Stands unless both the rebase and the reading of the archive succeed and the merge answers
  // otherwise.
  LegacyRecoveryDisposition disposition = LegacyRecoveryDisposition::PreservedUnreadable;
  if (prepare_copied_profile_database_from_roots(archive / kProfileDatabaseFileName, roots,
                                                 archive / kProfileSourcesDirectoryName,
                                                 PurgeLocalAgentData::No)) {
    WorkspaceProfileResult<WorkspaceProfile> archive_profile = read_profile(archive, std::nullopt);
    if (archive_profile) disposition = merge_archive(*archive_profile, target);
  }
  // Written for preserved archives as well as merged ones, so an archive that could not be merged
  // is not tried again at each start.
  LegacyRecoveryReceipt receipt{.schema_version = 1,
                                .legacy_workspace_fingerprint = fingerprint,
                                .target_profile_id = target.profile_id,
                                .disposition = disposition};
  TRY(receipt.validate());
  TRY(write_json_replace(archive / kLegacyRecoveryReceiptFileName, encode_legacy_recovery_receipt(receipt)));
  profile_failpoint("legacy_recovery.receipt_written");
  return {};
}

// Finishes old archives first, then captures the present legacy state. Apart from the check for a
// stage at the head of each attempt, a failure here ends the work or skips an archive without an
// error, so the caller goes on with the guest it has.
WorkspaceProfileResult<void> WorkspaceProfiles::recover_changed_legacy_workspace(
    const WorkspaceProfile& target) const {
  // Pass 1: archives a crash left without their receipt.
  if (WorkspaceProfileResult<std::vector<fs::path>> archives = legacy_recovery_archive_paths(); archives) {
    for (const fs::path& archive : *archives) {
      WorkspaceProfileResult<StoredProfileManifest> manifest = read_stored_manifest(archive);
      // Without a fingerprint in the manifest there is nothing to put in the receipt, so the
      // archive is left alone.
      if (!manifest || !manifest->legacy_database_hash) continue;
      WorkspaceProfileResult<std::optional<LegacyRecoveryReceipt>> receipt =
          read_legacy_recovery_receipt(archive);
      // Skips finished archives and those whose receipt cannot be read; only a receipt known to be
      // absent leads to a merge.
      if (!receipt || receipt->has_value()) continue;
      (void)finalize_legacy_recovery_archive(archive, *manifest->legacy_database_hash, target);
    }
  }

  // Pass 2: the current legacy state, captured when no profile holds it yet.
  const fs::path stage = m_profiles_dir / kLegacyRecoveringDirectoryName;
  const fs::path recovered = m_profiles_dir / kLegacyRecoveredDirectoryName;
  for (int attempt = 0; attempt < kLegacyCaptureAttempts; ++attempt) {
    bool staged = TRY(path_exists(stage));
    StoredProfileManifest manifest;
    // A readable stage left by a crash is archived as it stands, without comparing it with the
    // legacy files. The check at the end of the attempt finds out whether they have moved on
    // since.
    if (staged) {
      WorkspaceProfileResult<StoredProfileManifest> left = read_stored_manifest(stage);
      if (!left) {
        if (!remove_incomplete_stage(stage)) return {};
        continue;
      }
      manifest = std::move(*left);
    } else {
      WorkspaceProfileResult<std::optional<std::string>> fingerprint =
          legacy_workspace_fingerprint(m_app_data_dir);
      // No fingerprint means no legacy workspace to capture.
      if (!fingerprint || !fingerprint->has_value()) return {};
      const std::string& current = **fingerprint;
      WorkspaceProfileResult<StoredProfileManifest> held = read_stored_manifest(target.directory);
      // The guest was made from exactly this legacy state, so it already holds it.
      if (held && held->legacy_database_hash == current) return {};
      bool preserved = false;
      if (WorkspaceProfileResult<std::vector<fs::path>> archives = legacy_recovery_archive_paths();
          archives) {
        for (const fs::path& archive : *archives) {
          WorkspaceProfileResult<StoredProfileManifest> archived = read_stored_manifest(archive);
          if (!archived || archived->legacy_database_hash != current) continue;
          WorkspaceProfileResult<std::optional<LegacyRecoveryReceipt>> receipt =
              read_legacy_recovery_receipt(archive);
          // The receipt must name the present target: a state merged into an earlier guest does
          // not count for a new one. The disposition is not looked at, so a state preserved as a
          // conflict is not captured again either.
          if (receipt && receipt->has_value() && (**receipt).legacy_workspace_fingerprint == current &&
              (**receipt).target_profile_id == target.profile_id) {
            preserved = true;
            break;
          }
        }
      }
      if (preserved) return {};
      manifest = StoredProfileManifest{.schema_version = 1,
                                       .profile_id = new_profile_id(),
                                       .kind = StoredProfileKind::Guest,
                                       .subject_hash = std::nullopt,
                                       .legacy_database_hash = current};
      if (!create_legacy_migration_stage(m_app_data_dir, stage, manifest)) {
        (void)remove_incomplete_stage(stage);
        return {};
      }
      profile_failpoint("legacy_recovery.stage_created");
      // Taken again after the copy. A difference, or a workspace that has vanished, means the copy
      // may mix two states, so the stage is dropped and the next attempt starts afresh.
      WorkspaceProfileResult<std::optional<std::string>> again = legacy_workspace_fingerprint(m_app_data_dir);
      if (!again || *again != *fingerprint) {
        if (!remove_incomplete_stage(stage)) return {};
        continue;
      }
    }
    // The archive's name and receipt both need the fingerprint, so a stage without one cannot be
    // archived.
    if (!manifest.legacy_database_hash) {
      (void)remove_incomplete_stage(stage);
      return {};
    }
    const std::string archived_hash = *manifest.legacy_database_hash;
    // Noted before the directory is created, so the parent is synced only when a new entry was
    // added to it.
    WorkspaceProfileResult<bool> had_root = path_exists(recovered);
    if (!had_root || !ensure_managed_directory(recovered)) return {};
    if (!*had_root && !sync_directory(m_profiles_dir)) return {};
    // With fingerprint F2 and profile id P7 the archive is "F2-P7"; if that name is taken, a new
    // id is appended until a free one is found, so no earlier archive is replaced.
    const std::string plain = archived_hash + "-" + manifest.profile_id;
    fs::path archive = recovered / plain;
    for (;;) {
      WorkspaceProfileResult<bool> taken = path_exists(archive);
      if (!taken) return {};
      if (!*taken) break;
      archive = recovered / (plain + "-" + new_profile_id());
    }
    // The rename takes an entry out of one directory and puts it in another, so both are synced.
    // After this the stage is gone and pass 1 of a later start can finish the archive.
    if (!rename_new_directory(stage, archive) || !sync_directory(recovered) ||
        !sync_directory(m_profiles_dir)) {
      return {};
    }
    profile_failpoint("legacy_recovery.archived");
    (void)finalize_legacy_recovery_archive(archive, archived_hash, target);
    // Say a crash left a stage of state F2 and the legacy files are now at F3. Attempt 0 archives
    // F2, sees F3 here and goes on; attempt 1 captures F3, finds it unchanged and returns.
    WorkspaceProfileResult<std::optional<std::string>> after = legacy_workspace_fingerprint(m_app_data_dir);
    if (!after || !after->has_value() || **after == archived_hash) return {};
  }
  return {};
}

}  // namespace orvo::desktop::workspace_profiles
