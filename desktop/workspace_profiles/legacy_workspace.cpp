/*
 * Fingerprints the old single-database workspace, copies it into a new profile directory and reads
 * back the recovery receipt. Fingerprint and copy visit the same items in the same order: the
 * database, its two companions, then the sources tree. They treat absence differently: the
 * fingerprint hashes a marker for a missing companion or tree, while the copy skips the companion
 * and makes an empty sources directory. A missing database ends the fingerprint early with nullopt
 * but makes the copy fail.
 */
#include "desktop/workspace_profiles/legacy_workspace.h"

#include "core/hash/sha256.h"
#include "core/result.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "desktop/workspace_profiles/profile_hashing.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;

constexpr char kMissingTag = 'm';
// The order is part of the fingerprint stream, so swapping the two suffixes would change the
// digest of an unchanged workspace.
constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-journal"};

}  // namespace

WorkspaceProfileResult<std::optional<std::string>> legacy_workspace_fingerprint(
    const fs::path& legacy_directory) {
  const fs::path database = legacy_directory / kLegacyDatabaseFileName;
  std::optional<EntryType> found = TRY(lookup(database));
  // The database alone decides whether a legacy workspace exists; a leftover "-wal" file or
  // sources tree without it still gives nullopt.
  if (!found) return std::optional<std::string>();
  TRY(ensure_regular_file(database));

  core::hash::Sha256 state;
  state.update(kLegacyFingerprintLabel);
  // The explicit length is needed: built from the bare literal, the view would stop at the zero
  // byte and add nothing.
  state.update(std::string_view("\0", 1));
  const std::string base(kLegacyDatabaseFileName);
  const std::string names[] = {base, base + std::string(kCompanionSuffixes[0]),
                               base + std::string(kCompanionSuffixes[1])};
  for (const std::string& name : names) {
    std::optional<EntryType> file = TRY(lookup(legacy_directory / name));
    if (!file) {
      hash_entry_header(state, kMissingTag, name);
      continue;
    }
    TRY(hash_named_file(state, name, legacy_directory / name));
  }
  const fs::path sources = legacy_directory / kProfileSourcesDirectoryName;
  std::optional<EntryType> tree = TRY(lookup(sources));
  if (!tree) {
    hash_entry_header(state, kMissingTag, kProfileSourcesDirectoryName);
  } else {
    TRY(ensure_existing_managed_directory(sources));
    TRY(hash_regular_tree(state, sources, "", 0));
  }
  return std::optional<std::string>(hex_digest(state.finish()));
}

WorkspaceProfileResult<void> create_legacy_migration_stage(const fs::path& legacy_directory,
                                                           const fs::path& stage,
                                                           const StoredProfileManifest& manifest) {
  TRY(validate_manifest(manifest));
  TRY(create_new_directory(stage));
  const std::string base(kLegacyDatabaseFileName);
  // Companions follow the database to its new name, because SQLite looks for them at the database
  // path plus suffix: "orvo-plen.sqlite3-wal" becomes "workspace.sqlite3-wal".
  const std::string copy(kProfileDatabaseFileName);
  TRY(copy_regular_file(legacy_directory / base, stage / copy));
  for (std::string_view suffix : kCompanionSuffixes) {
    const fs::path companion = legacy_directory / (base + std::string(suffix));
    std::optional<EntryType> found = TRY(lookup(companion));
    if (found) TRY(copy_regular_file(companion, stage / (copy + std::string(suffix))));
  }
  const fs::path sources = legacy_directory / kProfileSourcesDirectoryName;
  std::optional<EntryType> tree = TRY(lookup(sources));
  if (tree) {
    // The tree copy creates its own destination and fails if it exists, so sources must not be
    // made beforehand.
    TRY(copy_regular_tree(sources, stage / kProfileSourcesDirectoryName, 0));
  } else {
    TRY(ensure_managed_directory(stage / kProfileSourcesDirectoryName));
  }
  // Written last: a stage whose manifest reads back is a complete copy.
  TRY(write_json_replace(stage / kProfileManifestFileName, encode_manifest(manifest)));
  TRY(sync_directory(stage));
  // The stage's own name is an entry in its parent, so the parent needs a flush too.
  return sync_directory(stage.parent_path());
}

WorkspaceProfileResult<std::optional<LegacyRecoveryReceipt>> read_legacy_recovery_receipt(
    const fs::path& directory) {
  const fs::path path = directory / kLegacyRecoveryReceiptFileName;
  std::optional<EntryType> found = TRY(lookup(path));
  if (!found) return std::optional<LegacyRecoveryReceipt>();
  std::string text = TRY(read_json_file(path));
  LegacyRecoveryReceipt receipt = TRY(decode_legacy_recovery_receipt(text));
  TRY(receipt.validate());
  return std::optional<LegacyRecoveryReceipt>(std::move(receipt));
}

}  // namespace orvo::desktop::workspace_profiles
