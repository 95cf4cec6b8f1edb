#pragma once
// The records of a profile's identity and of handing a guest workspace over
// to an account: ProfileState (the one profile_state row), ClaimJournal (one
// claim_journal row) with its ClaimStatus, and GuestClaimBundle, the
// in-memory export of a guest workspace that a claim or a merge carries.
// Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_records.h"
#include "core/time/timestamp.h"
#include "storage/attachments/document_attachment.h"
#include "storage/storage_error.h"
#include "storage/sync/sync_outbox.h"

namespace orvo::storage {

enum class ProfileKind : std::uint8_t { Guest, Account };

struct ProfileState {
  ProfileKind kind = ProfileKind::Guest;
  std::optional<std::string> account_user_id;
  std::optional<std::string> remote_workspace_id;
  bool locked = false;
  std::int64_t generation = 1;
  std::optional<std::int64_t> key_version;
  friend bool operator==(const ProfileState&, const ProfileState&) = default;
};

// Declaration order is the order a claim moves through.
enum class ClaimStatus : std::uint8_t { Prepared, RemoteClaimed, LocalCommitted, Synced };

// "prepared", "remote_claimed", "local_committed", "synced".
[[nodiscard]] std::string_view claim_status_text(ClaimStatus status);
// Exactly the four texts, case-sensitive and untrimmed; anything else is
// InvalidData "unknown claim status".
[[nodiscard]] StorageResult<ClaimStatus> parse_claim_status(std::string_view text);

struct ClaimJournal {
  std::string claim_id;
  std::string guest_workspace_id;
  std::string account_user_id;
  std::string manifest_hash;
  std::optional<std::string> remote_workspace_id;
  ClaimStatus status = ClaimStatus::Prepared;
  core::Timestamp created_at;  // UTC
  core::Timestamp updated_at;  // UTC
  friend bool operator==(const ClaimJournal&, const ClaimJournal&) = default;
};

// Staged file paths of a merge: source or attachment id → local path.
using ClaimPathMap = std::map<std::string, std::string>;

// The bundle format this build writes; versions 1 and 2 are still read.
inline constexpr std::uint32_t kGuestClaimBundleSchemaVersion = 3;

// Bounds of one bundle (and of one export, counted before loading).
inline constexpr std::size_t kMaxClaimDocuments = 10'000;
inline constexpr std::size_t kMaxClaimBlocks = 1'000'000;
inline constexpr std::size_t kMaxClaimSources = 100'000;
inline constexpr std::size_t kMaxClaimChunks = 1'000'000;
inline constexpr std::size_t kMaxClaimAttachments = 100'000;

struct GuestClaimSource {
  core::source::SourceFile source;
  std::vector<core::source::SourceChunk> chunks;  // ascending ordinal
  friend bool operator==(const GuestClaimSource&, const GuestClaimSource&) = default;
};

struct GuestClaimBundle {
  std::uint32_t schema_version = kGuestClaimBundleSchemaVersion;
  WorkspaceSyncSnapshot snapshot;
  std::vector<GuestClaimSource> sources;        // ascending source file id
  std::vector<DocumentAttachment> attachments;  // canonical, ascending id

  // The compact manifest text (sorted copies of every list, no local paths)
  // after validate_guest_claim_bundle; the bundle is not modified. Errors:
  // the validation's, InvalidData "guest claim source manifest is not an
  // object" / "guest claim attachment manifest is not an object",
  // Serialization.
  [[nodiscard]] StorageResult<std::string> manifest_text() const;
  // 64 lower-case hexadecimal digits of SHA-256 over manifest_text().
  [[nodiscard]] StorageResult<std::string> manifest_hash() const;

  friend bool operator==(const GuestClaimBundle& a, const GuestClaimBundle& b) {
    return a.schema_version == b.schema_version && a.sources == b.sources && a.attachments == b.attachments &&
           a.snapshot.schema_version == b.snapshot.schema_version &&
           a.snapshot.source_workspace_id == b.snapshot.source_workspace_id &&
           a.snapshot.inbox_document_id == b.snapshot.inbox_document_id &&
           a.snapshot.notebooks == b.snapshot.notebooks && a.snapshot.documents == b.snapshot.documents;
  }
};

}  // namespace orvo::storage
