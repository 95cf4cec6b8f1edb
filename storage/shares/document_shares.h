#pragma once
// What this device knows of a document's public share (document_shares) and
// the one share operation per document it started but has not seen through
// (pending_share_revokes). A pending operation names the share generation
// the service is expected to hold and an operation id; finishing, cancelling
// or recovering matches both, so a retry acts on its own operation only.
// These are the only writers of both tables besides the purge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/timestamp.h"
#include "storage/repository/change_clock.h"
#include "storage/repository/document_marker_ids.h"  // list_active_document_share_ids
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

struct DocumentShare {
  std::string document_id;
  std::string workspace_id;
  std::string share_id;
  std::string share_url;
  std::int64_t published_revision = 0;
  core::Timestamp published_at;
  std::string status;  // "active" or "revoked"
  core::Timestamp updated_at;
  // The version the service reported, its generation and the operation that
  // made it; none on rows kept before versions were.
  std::optional<std::int64_t> generation;
  std::optional<std::string> operation_id;
  friend bool operator==(const DocumentShare&, const DocumentShare&) = default;
};

// Stored as "legacy", "publish_cleanup", "revoke", "remote_unknown".
enum class PendingShareOperationKind : std::uint8_t { Legacy, PublishCleanup, Revoke, RemoteUnknown };

[[nodiscard]] std::string_view pending_share_operation_kind_text(PendingShareOperationKind kind);

struct PendingDocumentShareRevoke {
  std::string document_id;
  std::string workspace_id;
  std::optional<std::int64_t> expected_generation;
  PendingShareOperationKind kind = PendingShareOperationKind::Legacy;
  std::optional<std::string> operation_id;
  // An upload of this device whose answer never came, besides the version
  // the operation names (a withdrawal asked for while it may land): its
  // operation id; none when it is the operation's own or there is none.
  std::optional<std::string> landing_operation_id;
  // Until when that upload may still reach the service; none when nothing
  // of this device is on its way.
  std::optional<core::Timestamp> landing_deadline;
  // When the service's share was last read for this operation; none since
  // the operation was written.
  std::optional<core::Timestamp> read_at;
  friend bool operator==(const PendingDocumentShareRevoke&, const PendingDocumentShareRevoke&) = default;
};

inline constexpr std::size_t kMaxShareOperationIdBytes = 160;

// InvalidData, first failure: "{document|workspace|share} ID cannot be
// empty", "document share is invalid" (empty URL, negative revision, status
// not exactly "active" or "revoked", a generation below 1, an operation id
// empty or over 160 bytes).
[[nodiscard]] StorageResult<void> validate_document_share(const DocumentShare& share);

// Legacy: no operation id ("legacy pending share operation must not claim an
// operation id"). Other kinds, in order: "pending share operation generation
// is invalid" (absent or below 1), "pending share operation id is missing",
// "share operation ID cannot be empty", "pending share operation id is too
// long" (over 160 bytes).
[[nodiscard]] StorageResult<void> validate_pending_document_share_operation(
    PendingShareOperationKind kind, std::optional<std::int64_t> expected_generation,
    const std::optional<std::string>& operation_id);

// Decodes one row. Errors: InvalidData "unknown pending document share
// operation" (kind text not exactly one of the four), then the rules above.
[[nodiscard]] StorageResult<PendingDocumentShareRevoke> pending_document_share_operation_from_row(
    std::string document_id, std::string workspace_id, std::optional<std::int64_t> expected_generation,
    std::string_view kind_text, std::optional<std::string> operation_id,
    std::optional<std::string> landing_operation_id = std::nullopt,
    std::optional<core::Timestamp> landing_deadline = std::nullopt,
    std::optional<core::Timestamp> read_at = std::nullopt);

// Reads. Blank ids are refused ("{document|workspace} ID cannot be empty").
[[nodiscard]] StorageResult<std::optional<DocumentShare>> get_document_share(Database& db,
                                                                             std::string_view document_id);
[[nodiscard]] StorageResult<bool> document_share_requires_revoke(Database& db, std::string_view document_id);
[[nodiscard]] StorageResult<std::optional<PendingDocumentShareRevoke>> get_pending_document_share_revoke(
    Database& db, std::string_view document_id);
// Oldest first; one undecodable row fails the whole listing.
[[nodiscard]] StorageResult<std::vector<PendingDocumentShareRevoke>> list_pending_document_share_revokes(
    Database& db, std::string_view workspace_id);
// The documents of the workspace whose share row is active, by id.
[[nodiscard]] StorageResult<std::vector<std::string>> list_active_document_share_rows(
    Database& db, std::string_view workspace_id);

// Replaces whatever operation the document had by `kind` (g, o), keeping the
// first created_at, with the landing upload given and no read yet; check and
// write in one transaction. The document must be in the workspace; a revoke also
// accepts a purged document whose tombstone lies in the workspace (its share
// may still be live). Errors: the id and operation rules; InvalidData
// "pending share revoke document is outside the workspace"; Sqlite.
[[nodiscard]] StorageResult<void> prepare_document_share_operation(
    Database& db, std::string_view document_id, std::string_view workspace_id, PendingShareOperationKind kind,
    std::int64_t expected_generation, std::string_view operation_id, const ChangeClock& clock,
    std::optional<core::Timestamp> landing_deadline = std::nullopt,
    std::optional<std::string_view> landing_operation_id = std::nullopt);

// On the document's pending operation when it is exactly kind (g, o): sets
// its landing deadline (none: nothing of this device is on its way), or
// records that the service was read for it at `at`. False, and nothing
// changes, for any other operation. Errors: the id and operation rules.
[[nodiscard]] StorageResult<bool> set_document_share_landing_deadline(
    Database& db, std::string_view document_id, PendingShareOperationKind kind,
    std::int64_t expected_generation, std::string_view operation_id,
    std::optional<core::Timestamp> landing_deadline);
[[nodiscard]] StorageResult<bool> mark_document_share_operation_read(
    Database& db, std::string_view document_id, PendingShareOperationKind kind,
    std::int64_t expected_generation, std::string_view operation_id, core::Timestamp at);

// Records the share when the document's pending operation is exactly
// publish_cleanup (g, o) in the share's workspace, and clears it; else false
// and nothing changes. Errors: the share and operation rules; Sqlite (a share
// id another document holds; the pending row stays).
[[nodiscard]] StorageResult<bool> finalize_document_share_publish(Database& db, const DocumentShare& share,
                                                                  std::int64_t expected_generation,
                                                                  std::string_view operation_id);

// The version of a share the service says it holds, in the fields a stored
// share keeps of the service's answer.
struct ServiceShareVersion {
  std::string share_id;
  std::int64_t published_revision = 0;
  core::Timestamp published_at;
  core::Timestamp updated_at;
  std::int64_t generation = 0;
  std::string operation_id;
};

// Whether `share` is an active row naming exactly `held`: its generation and
// operation id; on a row kept before versions were, the share id, the
// revision and both times at the store's millisecond precision (a service
// that writes finer fractions still names the version recorded from its
// answer).
[[nodiscard]] bool names_service_share_version(const DocumentShare& share, const ServiceShareVersion& held);

// Gives an active share row kept before versions were the version (g, o)
// the service reports for it; a row that names a version keeps it. Answers
// whether the row changed.
[[nodiscard]] StorageResult<bool> note_document_share_version(Database& db, std::string_view document_id,
                                                              std::int64_t generation,
                                                              std::string_view operation_id);

// Deletes the pending operation when it is exactly kind (g, o).
[[nodiscard]] StorageResult<bool> cancel_document_share_operation(Database& db, std::string_view document_id,
                                                                  PendingShareOperationKind kind,
                                                                  std::int64_t expected_generation,
                                                                  std::string_view operation_id);

// The share row (if any) becomes "revoked" and any pending operation goes.
[[nodiscard]] StorageResult<void> finalize_document_share_revoke(Database& db, std::string_view document_id,
                                                                 const ChangeClock& clock);

// Records a publish that may have reached the service as remote_unknown
// (g, o) and revokes the share row (if any) locally.
[[nodiscard]] StorageResult<void> preserve_remote_unknown_document_share(
    Database& db, std::string_view document_id, std::string_view workspace_id,
    std::int64_t expected_generation, std::string_view operation_id, const ChangeClock& clock);

}  // namespace orvo::storage
