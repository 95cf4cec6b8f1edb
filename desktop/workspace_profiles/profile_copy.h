#pragma once
// Copies of profile content: a guest profile copied into a staging directory
// for an account, the rebase of a copied database's stored file paths, and
// the verified staging of a guest's source and attachment files into another
// profile's "sources" before a store merge. Blocking file and SQLite work on
// the caller's thread; the caller holds the profile lock.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_records.h"
#include "desktop/workspace_profiles/workspace_profile_error.h"
#include "storage/attachments/document_attachment.h"
#include "storage/guest_claim/guest_claim_records.h"

namespace orvo::desktop::workspace_profiles {

// Bounds of a copied database's rebase and of a merge preparation.
inline constexpr std::int64_t kMaxRebasedRows = 100'000;
inline constexpr std::size_t kMaxStoredPathBytes = 16'384;
inline constexpr std::int64_t kMaxMergedAttachmentBytes = 20 * 1024 * 1024;

// The last component of a stored path when it is "<uuid>.source" with the
// UUID in lower-case hyphenated form. UnsafeFilesystem "stored source
// filename is invalid" / "is not application-owned" / "is not a UUID" / "is
// not canonical" (and the attachment forms for ".attachment").
[[nodiscard]] WorkspaceProfileResult<std::string> canonical_source_file_name(std::string_view stored_path);
[[nodiscard]] WorkspaceProfileResult<std::string> canonical_attachment_file_name(
    std::string_view stored_path);

// Copies a profile tree (regular files and directories only, each new
// directory flushed), leaving out at the top "profile.json",
// ".claim-receipts" and the "workspace.sqlite3-shm" file. Callers pass depth 0.
[[nodiscard]] WorkspaceProfileResult<void> copy_profile_entries(const std::filesystem::path& source,
                                                                const std::filesystem::path& destination,
                                                                int depth);

// Copies the guest profile `source` (whose id must be `profile_id`, else
// ProfileClaimUnrecoverable) into the new directory `staging`, writes the
// account manifest, reads the copy back as that account's profile and
// rebases its database from `old_root` to `new_root` with local-agent data
// purged. Nothing is removed on failure.
[[nodiscard]] WorkspaceProfileResult<void> copy_profile_for_account(const std::filesystem::path& source,
                                                                    const std::filesystem::path& staging,
                                                                    const std::filesystem::path& old_root,
                                                                    const std::filesystem::path& new_root,
                                                                    std::string_view profile_id,
                                                                    std::string_view subject_hash);

enum class PurgeLocalAgentData : std::uint8_t { No, Yes };

// Opens and migrates the copied database like the store does, then rewrites
// in one transaction every source and attachment path that lies in one of
// `old_roots` to the same canonical name under `new_root` (rows already
// there are left alone) and, when asked, deletes the local-agent data. The
// first refused row rolls the whole run back. A second run writes nothing.
[[nodiscard]] WorkspaceProfileResult<void> prepare_copied_profile_database_from_roots(
    const std::filesystem::path& database_path, std::span<const std::filesystem::path> old_roots,
    const std::filesystem::path& new_root, PurgeLocalAgentData purge);
[[nodiscard]] WorkspaceProfileResult<void> prepare_copied_profile_database(
    const std::filesystem::path& database_path, const std::filesystem::path& old_root,
    const std::filesystem::path& new_root, PurgeLocalAgentData purge);

// Verified copies of a guest's files in another profile's "sources", for one
// store merge. Dropped uncommitted, it removes the files it created (newest
// first, failures ignored) and flushes the directory; files that were already
// there identically are in the path map but never removed. Move-only.
class PreparedGuestSourceMerge {
 public:
  explicit PreparedGuestSourceMerge(std::filesystem::path destination_root)
      : m_destination_root(std::move(destination_root)) {}
  ~PreparedGuestSourceMerge();
  PreparedGuestSourceMerge(PreparedGuestSourceMerge&& other) noexcept;
  PreparedGuestSourceMerge& operator=(PreparedGuestSourceMerge&&) = delete;
  PreparedGuestSourceMerge(const PreparedGuestSourceMerge&) = delete;
  PreparedGuestSourceMerge& operator=(const PreparedGuestSourceMerge&) = delete;

  // Record id → its path in the destination, as UTF-8 text.
  const storage::ClaimPathMap& path_map() const { return m_path_map; }
  const std::vector<std::filesystem::path>& copied_files() const { return m_copied_files; }
  // The store merge using the path map succeeded: the copies stay.
  void mark_committed() { m_committed = true; }

 private:
  friend class GuestFileStager;
  std::vector<std::filesystem::path> m_copied_files;
  std::filesystem::path m_destination_root;
  storage::ClaimPathMap m_path_map;
  bool m_committed = false;
};

// Stages each record's file from `source_root` into `destination_root` as
// "<id>.source", verified by size and SHA-256 before and after the copy. Any
// failure removes what this call copied and leaves the destination as it was.
[[nodiscard]] WorkspaceProfileResult<PreparedGuestSourceMerge> prepare_source_merge(
    const std::filesystem::path& source_root, const std::filesystem::path& destination_root,
    std::span<const core::source::SourceFile> records);
// The same for image attachments ("<id>.attachment").
[[nodiscard]] WorkspaceProfileResult<PreparedGuestSourceMerge> prepare_attachment_merge(
    const std::filesystem::path& source_root, const std::filesystem::path& destination_root,
    std::span<const storage::DocumentAttachment> records);

}  // namespace orvo::desktop::workspace_profiles
