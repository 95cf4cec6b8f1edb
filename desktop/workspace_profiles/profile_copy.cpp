/*
 * Clones a profile directory for an account and, separately, copies single source and attachment
 * files into another profile for a merge. The clone copies the tree, writes a new manifest, reads
 * the result back and then rewrites the file paths stored in the copied database inside one
 * transaction. The merge checks each record, verifies its file by size and hash, copies it, and
 * collects the new paths in a preparation object that deletes its copies again unless it was
 * committed. Both routes share the same strict rule for stored file names.
 */
#include "desktop/workspace_profiles/profile_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/workspace_profiles/failpoint.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "desktop/workspace_profiles/profile_hashing.h"
#include "desktop/workspace_profiles/profile_records.h"
#include "desktop/workspace_profiles/workspace_profiles.h"
#include "storage/copied_profile/copied_profile_paths.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;

WorkspaceProfileError unsafe(std::string_view detail) {
  return WorkspaceProfileError::unsafe_filesystem(detail);
}
WorkspaceProfileError metadata(std::string_view detail) {
  return WorkspaceProfileError::invalid_metadata(detail);
}

// The SQLite failure of the rebase connection as the profile error; anything
// else the storage layer reports there is a store failure.
WorkspaceProfileError rebase_error(storage::StorageError error) {
  if (const storage::SqliteFailure* failure = error.sqlite_failure()) {
    return WorkspaceProfileError::sqlite(*failure);
  }
  return WorkspaceProfileError(std::move(error));
}

// Translates a storage result into a profile result so that TRY can pass it on. A void result has
// no value to move out, hence the separate branch.
template <class T>
WorkspaceProfileResult<T> on_rebase(storage::StorageResult<T> result) {
  if (!result) return std::unexpected(rebase_error(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A UUID in any form is_uuid_in_any_form accepts, as lower-case 8-4-4-4-12.
std::optional<std::string> canonical_uuid(std::string_view text) {
  // The cut to the last 32 digits below relies on this check: with fewer digits, digits.size() -
  // 32 would wrap around and substr would throw. A "urn:uuid:" text yields 33 hex letters, of
  // which the first is dropped.
  if (!is_uuid_in_any_form(text)) return std::nullopt;
  std::string digits;
  for (char c : text) {
    if (is_hex_digit(c)) digits.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  }
  // The "d" of a "urn:uuid:" prefix is a hex letter too: the UUID is the
  // last 32 digits.
  digits = digits.substr(digits.size() - 32);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

// The refusal texts of one file kind, so that source files and attachments run through the same
// checks and differ only in suffix and wording.
struct FileNameMessages {
  std::string_view suffix;
  std::string_view invalid, not_owned, not_uuid, not_canonical;
};

constexpr FileNameMessages kSourceNames{
    ".source", "stored source filename is invalid", "stored source filename is not application-owned",
    "stored source filename is not a UUID", "stored source filename is not canonical"};
constexpr FileNameMessages kAttachmentNames{".attachment", "stored attachment filename is invalid",
                                            "stored attachment filename is not application-owned",
                                            "stored attachment filename is not a UUID",
                                            "stored attachment filename is not canonical"};

// Takes the last path component, cuts the suffix, rebuilds the UUID in canonical form and demands
// that the result equals the name. A successful return is therefore the name exactly as stored: an
// upper-case UUID is refused, not converted. A path ending in "/" has an empty last component and
// is refused as invalid. The directory part is not judged here; callers compare it themselves.
WorkspaceProfileResult<std::string> canonical_file_name(std::string_view stored_path,
                                                        const FileNameMessages& messages) {
  const std::string name = fs::path(stored_path).filename().string();
  if (name.empty() || !core::text::is_valid_utf8(name)) return std::unexpected(unsafe(messages.invalid));
  if (name.size() < messages.suffix.size() || !name.ends_with(messages.suffix)) {
    return std::unexpected(unsafe(messages.not_owned));
  }
  std::optional<std::string> uuid =
      canonical_uuid(std::string_view(name).substr(0, name.size() - messages.suffix.size()));
  if (!uuid) return std::unexpected(unsafe(messages.not_uuid));
  std::string canonical = *uuid + std::string(messages.suffix);
  if (canonical != name) return std::unexpected(unsafe(messages.not_canonical));
  return canonical;
}

// Compares path elements only and never asks the file system. "/a//b" equals "/a/b", but "/a/b/"
// does not, because the trailing slash adds an empty element; links and ".." are not resolved.
bool same_directory(const fs::path& left, const fs::path& right) { return left.compare(right) == 0; }

// ---- the rebase -----------------------------------------------------------

struct RebasedTable {
  storage::StoredFileTable table;
  std::string_view too_many, too_long, changed, outside;
  const FileNameMessages* names;
};

constexpr RebasedTable kSourceTable{storage::StoredFileTable::SourceFiles,
                                    "source path row count exceeds migration bounds",
                                    "stored source path exceeds migration bounds",
                                    "source path changed during profile migration",
                                    "stored source path is outside the claimed profile",
                                    &kSourceNames};
constexpr RebasedTable kAttachmentTable{storage::StoredFileTable::Attachments,
                                        "attachment path row count exceeds migration bounds",
                                        "stored attachment path exceeds migration bounds",
                                        "attachment path changed during profile migration",
                                        "stored attachment path is outside the claimed profile",
                                        &kAttachmentNames};

// Points the stored paths of one table at new_root. With old root "/g/sources" and new root
// "/n/sources", "/g/sources/<uuid>.source" becomes "/n/sources/<uuid>.source"; a path already
// under new_root is left alone, and any other directory is refused. It works on path text alone,
// so new_root need not exist yet. Rows already rewritten when a later row fails are undone by the
// caller's rollback.
WorkspaceProfileResult<void> rebase_table(storage::CopiedProfilePaths& copy, const RebasedTable& table,
                                          std::span<const fs::path> old_roots, const fs::path& new_root) {
  std::int64_t count = TRY(on_rebase(copy.count_rows(table.table)));
  // The count is checked before the rows are loaded, so an oversized table is refused without
  // being read into memory.
  if (count > kMaxRebasedRows) return std::unexpected(metadata(table.too_many));
  std::vector<storage::StoredFilePath> rows = TRY(on_rebase(copy.list_rows(table.table)));
  for (const storage::StoredFilePath& row : rows) {
    const std::string& stored = row.local_path;
    if (stored.size() > kMaxStoredPathBytes || stored.find('\0') != std::string::npos) {
      return std::unexpected(unsafe(table.too_long));
    }
    // This comes before the bare-name shortcut, so even a row that needs no rewrite must carry a
    // canonical name.
    std::string name = TRY(canonical_file_name(stored, *table.names));
    const fs::path parent = fs::path(stored).parent_path();
    // A bare canonical name (what imports store) is relative to the profile's
    // own "sources" directory and moves with the copy.
    if (parent.empty() || same_directory(parent, new_root)) continue;
    bool from_old_root = false;
    for (const fs::path& root : old_roots) from_old_root = from_old_root || same_directory(parent, root);
    if (!from_old_root) return std::unexpected(unsafe(table.outside));
    const std::string rebased = (new_root / name).string();
    bool changed_one = TRY(on_rebase(copy.rewrite_path(row, rebased)));
    // A false result means the row was not updated as expected; going on would leave a path to the
    // old profile in the copy.
    if (!changed_one) return std::unexpected(metadata(table.changed));
  }
  return {};
}

// ---- merge preparation ----------------------------------------------------

struct StagedRecord {
  // These pointers borrow from the caller's record, which must outlive the staging call.
  const std::string* id;
  const std::string* content_hash;
  const std::string* local_path;
  std::int64_t byte_size;
};

struct StagingMessages {
  const FileNameMessages* names;
  std::string_view outside, no_longer_matches, repeats, copy_failed, collision;
};

constexpr StagingMessages kSourceStaging{&kSourceNames,
                                         "stored source path is outside the source profile",
                                         "source file no longer matches its metadata",
                                         "source merge repeats a source ID",
                                         "copied source file failed integrity verification",
                                         "source merge destination collision"};
constexpr StagingMessages kAttachmentStaging{&kAttachmentNames,
                                             "stored attachment path is outside the source profile",
                                             "attachment file no longer matches its metadata",
                                             "attachment merge repeats an attachment ID",
                                             "copied attachment failed integrity verification",
                                             "attachment merge destination collision"};

// Size (as the file system reports it) and SHA-256 of a regular file.
WorkspaceProfileResult<bool> file_matches(const fs::path& path, std::int64_t byte_size,
                                          std::string_view content_hash) {
  // A differing size or hash is reported as false, while a failed lstat or read is an error, so
  // callers can tell wrong content from an unreadable file. The cheap size test comes first and
  // saves hashing a file that cannot match.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return std::unexpected(WorkspaceProfileError::io(errno, "cannot stat a staged file"));
  if (info.st_size != byte_size) return false;
  std::string hash = TRY(hash_file(path));
  return hash == content_hash;
}

}  // namespace

// Stages records one at a time into a preparation it owns until success.
class GuestFileStager {
 public:
  // Verifies the stored file, reserves the record's ID in the path map, then either copies the
  // file or accepts an identical one already there. The destination is named after the record's
  // ID, not after the stored file name. On an error the entries made so far stay in the
  // preparation, and the caller drops it as a whole.
  static WorkspaceProfileResult<void> stage(PreparedGuestSourceMerge& prepared, const fs::path& source_root,
                                            const StagedRecord& record, const StagingMessages& messages) {
    std::string name = TRY(canonical_file_name(*record.local_path, *messages.names));
    // A bare canonical name (what imports store) names a file in the source
    // profile's own "sources" directory; any other path must lie directly in it.
    const fs::path local(*record.local_path);
    if (local.has_parent_path() && !same_directory(local.parent_path(), source_root)) {
      return std::unexpected(unsafe(messages.outside));
    }
    const fs::path stored = source_root / name;
    TRY(ensure_regular_file(stored));
    bool intact = TRY(file_matches(stored, record.byte_size, *record.content_hash));
    if (!intact) return std::unexpected(metadata(messages.no_longer_matches));
    const fs::path destination =
        prepared.m_destination_root / (*record.id + std::string(messages.names->suffix));
    // emplace does not replace an existing key, so a second record with the same ID is refused
    // here, before its destination is touched.
    if (!prepared.m_path_map.emplace(*record.id, destination.string()).second) {
      return std::unexpected(metadata(messages.repeats));
    }
    std::optional<EntryType> existing = TRY(lookup(destination));
    if (!existing) {
      // Recorded before the copy starts because a failed copy leaves a partial file behind, and
      // cleanup removes only the files listed here.
      prepared.m_copied_files.push_back(destination);
      TRY(copy_regular_file(stored, destination));
      // The copy is hashed again because the source could have changed between its own check and
      // the copying.
      bool copied = TRY(file_matches(destination, record.byte_size, *record.content_hash));
      if (!copied) return std::unexpected(metadata(messages.copy_failed));
      return {};
    }
    // A file that was already there is accepted only with the same size and hash, for example when
    // the merge is repeated. It is not added to m_copied_files, so abandoning this merge does not
    // delete it.
    TRY(ensure_regular_file(destination));
    bool identical = TRY(file_matches(destination, record.byte_size, *record.content_hash));
    if (!identical) return std::unexpected(metadata(messages.collision));
    return {};
  }
};

namespace {

template <class Record, class Check>
WorkspaceProfileResult<PreparedGuestSourceMerge> prepare_merge(const fs::path& source_root,
                                                               const fs::path& destination_root,
                                                               std::span<const Record> records,
                                                               const StagingMessages& messages, Check check) {
  TRY(ensure_existing_managed_directory(source_root));
  TRY(ensure_existing_managed_directory(destination_root));
  // From here on each early return destroys this object, which removes the files copied for
  // earlier records.
  PreparedGuestSourceMerge prepared(destination_root);
  for (const Record& record : records) {
    TRY(check(record));
    StagedRecord staged{&record.id, &record.content_hash, &record.local_path, record.byte_size};
    TRY(GuestFileStager::stage(prepared, source_root, staged, messages));
  }
  // One flush covers the directory entries of the whole batch; if it fails, the copies are removed
  // again.
  TRY(sync_directory(destination_root));
  return prepared;
}

// Lower case matters for the hash because file_matches compares it as text with the computed one.
WorkspaceProfileResult<void> check_record_identity(std::string_view id, std::string_view content_hash) {
  if (!is_uuid_in_any_form(id)) return std::unexpected(metadata("expected a UUID"));
  if (!is_lowercase_sha256(content_hash))
    return std::unexpected(metadata("expected a lowercase SHA-256 value"));
  return {};
}

// A NUL byte would end the path early once it is passed as a C string, so the system would open a
// different path from the one checked.
bool path_within_bounds(std::string_view path) {
  return path.size() <= kMaxStoredPathBytes && path.find('\0') == std::string_view::npos;
}

}  // namespace

WorkspaceProfileResult<std::string> canonical_source_file_name(std::string_view stored_path) {
  return canonical_file_name(stored_path, kSourceNames);
}

WorkspaceProfileResult<std::string> canonical_attachment_file_name(std::string_view stored_path) {
  return canonical_file_name(stored_path, kAttachmentNames);
}

// Copies one directory level and calls itself for subdirectories, flushing each of those after its
// contents. The destination must exist, and the top one is left for the caller to flush. Nothing
// is undone on failure, so a partial copy remains.
WorkspaceProfileResult<void> copy_profile_entries(const fs::path& source, const fs::path& destination,
                                                  int depth) {
  // The top is depth 0, so level 64 is still copied and level 65 is refused.
  if (depth > kMaxTreeDepth) return std::unexpected(unsafe("profile directory nesting is too deep"));
  TRY(ensure_existing_managed_directory(source));
  TRY(ensure_existing_managed_directory(destination));
  std::vector<DirectoryEntry> entries = TRY(read_sorted_entries(source));
  const std::string shared_memory = std::string(kProfileDatabaseFileName) + "-shm";
  for (const DirectoryEntry& entry : entries) {
    // These two belong to the original profile and are left out at the top level only; an entry of
    // the same name deeper down is copied.
    if (depth == 0 && (entry.name == kProfileManifestFileName || entry.name == kClaimReceiptsDirectoryName)) {
      continue;
    }
    const fs::path target = destination / entry.name;
    switch (entry.type) {
      case EntryType::Directory:
        TRY(create_new_directory(target));
        TRY(copy_profile_entries(entry.path, target, depth + 1));
        TRY(sync_directory(target));
        break;
      case EntryType::Regular:
        // SQLite rebuilds this index of the write-ahead log when it opens the database. A "-wal"
        // file is copied like any other, since it can hold committed data not yet in the main
        // file.
        if (depth == 0 && entry.name == shared_memory) break;
        TRY(copy_regular_file(entry.path, target));
        break;
      case EntryType::Symlink: return std::unexpected(unsafe("symbolic links are not allowed in profiles"));
      case EntryType::Other:
        return std::unexpected(unsafe("only regular files and directories are allowed in profiles"));
    }
  }
  return {};
}

// Builds the account copy in a staging directory that must not exist yet. The source is only read,
// and the copy keeps its profile ID. old_root and new_root are the directories written in stored
// paths, not the directories copied here. A failure leaves the staging directory for the caller to
// deal with.
WorkspaceProfileResult<void> copy_profile_for_account(const fs::path& source, const fs::path& staging,
                                                      const fs::path& old_root, const fs::path& new_root,
                                                      std::string_view profile_id,
                                                      std::string_view subject_hash) {
  if (!is_lowercase_sha256(subject_hash)) {
    return std::unexpected(metadata("expected a lowercase SHA-256 value"));
  }
  WorkspaceProfile guest = TRY(read_profile(source, std::nullopt));
  if (guest.profile_id != profile_id) {
    return std::unexpected(WorkspaceProfileError::of_kind(WorkspaceProfileErrc::ProfileClaimUnrecoverable));
  }
  TRY(create_new_directory(staging));
  TRY(copy_profile_entries(source, staging, 0));
  StoredProfileManifest manifest{.schema_version = 1,
                                 .profile_id = std::string(profile_id),
                                 .kind = StoredProfileKind::Account,
                                 .subject_hash = std::string(subject_hash),
                                 .legacy_database_hash = std::nullopt};
  TRY(write_json_replace(staging / kProfileManifestFileName, encode_manifest(manifest)));
  TRY(sync_directory(staging));
  profile_failpoint("claim.copy_manifest_written");
  // Reading the copy back checks the new manifest against the expected subject and supplies the
  // database path for the last step.
  WorkspaceProfile copy = TRY(read_profile(staging, std::string(subject_hash)));
  return prepare_copied_profile_database(copy.database_path, old_root, new_root, PurgeLocalAgentData::Yes);
}

// Validates the database first, then runs the optional purge and both table rewrites in one
// transaction, so the copy gets all of these changes or none.
WorkspaceProfileResult<void> prepare_copied_profile_database_from_roots(const fs::path& database_path,
                                                                        std::span<const fs::path> old_roots,
                                                                        const fs::path& new_root,
                                                                        PurgeLocalAgentData purge) {
  TRY(validate_profile_database(database_path));
  storage::CopiedProfilePaths copy = TRY(on_rebase(storage::CopiedProfilePaths::begin(database_path)));
  // The lambda confines the early returns of TRY to this block; without it a failure would leave
  // the function before the rollback below.
  auto work = [&]() -> WorkspaceProfileResult<void> {
    if (purge == PurgeLocalAgentData::Yes) TRY(on_rebase(copy.purge_local_agent_data()));
    TRY(rebase_table(copy, kSourceTable, old_roots, new_root));
    TRY(rebase_table(copy, kAttachmentTable, old_roots, new_root));
    return {};
  }();
  if (!work) {
    (void)copy.rollback();
    // The first error is what the caller sees, whether or not the rollback succeeded.
    return work;
  }
  return on_rebase(copy.commit());
}

WorkspaceProfileResult<void> prepare_copied_profile_database(const fs::path& database_path,
                                                             const fs::path& old_root,
                                                             const fs::path& new_root,
                                                             PurgeLocalAgentData purge) {
  const fs::path roots[] = {old_root};
  return prepare_copied_profile_database_from_roots(database_path, roots, new_root, purge);
}

// Undoes an uncommitted merge, newest copy first. A listed file that was never created is no
// problem, since removal accepts a missing file. Failures are dropped because a destructor cannot
// report them. An empty root marks an object that was moved from.
PreparedGuestSourceMerge::~PreparedGuestSourceMerge() {
  if (m_committed || m_destination_root.empty()) return;
  for (auto it = m_copied_files.rbegin(); it != m_copied_files.rend(); ++it) {
    (void)remove_regular_file_if_exists(*it);
  }
  (void)sync_directory(m_destination_root);
}

PreparedGuestSourceMerge::PreparedGuestSourceMerge(PreparedGuestSourceMerge&& other) noexcept
    : m_copied_files(std::move(other.m_copied_files)),
      m_destination_root(std::exchange(other.m_destination_root, fs::path())),
      m_path_map(std::move(other.m_path_map)),
      m_committed(other.m_committed) {
  other.m_copied_files.clear();
  // The moved-from object must do nothing when destroyed, otherwise it would act on files that now
  // belong to the new owner.
  other.m_committed = true;
}

WorkspaceProfileResult<PreparedGuestSourceMerge> prepare_source_merge(
    const fs::path& source_root, const fs::path& destination_root,
    std::span<const core::source::SourceFile> records) {
  // Runs for each record just before its file is staged, so an invalid third record still causes
  // the first two copies to be removed.
  auto check = [](const core::source::SourceFile& record) -> WorkspaceProfileResult<void> {
    if (!record.validate()) return std::unexpected(metadata("source merge metadata is invalid"));
    TRY(check_record_identity(record.id, record.content_hash));
    if (!path_within_bounds(record.local_path)) {
      return std::unexpected(unsafe("stored source path exceeds merge bounds"));
    }
    return {};
  };
  return prepare_merge(source_root, destination_root, records, kSourceStaging, check);
}

WorkspaceProfileResult<PreparedGuestSourceMerge> prepare_attachment_merge(
    const fs::path& source_root, const fs::path& destination_root,
    std::span<const storage::DocumentAttachment> records) {
  auto check = [](const storage::DocumentAttachment& record) -> WorkspaceProfileResult<void> {
    TRY(check_record_identity(record.id, record.content_hash));
    // An empty attachment is refused, as is any media type other than PNG and JPEG. An overlong
    // path gets this same metadata error, whereas for sources it is an unsafe-filesystem error.
    const bool valid = !record.document_id.empty() && !record.block_id.empty() && record.byte_size >= 1 &&
                       record.byte_size <= kMaxMergedAttachmentBytes &&
                       (record.media_type == "image/png" || record.media_type == "image/jpeg") &&
                       path_within_bounds(record.local_path);
    if (!valid) return std::unexpected(metadata("attachment merge metadata is invalid"));
    return {};
  };
  return prepare_merge(source_root, destination_root, records, kAttachmentStaging, check);
}

}  // namespace orvo::desktop::workspace_profiles
