#pragma once
// What the page is told of a document's public share, and the read-only
// "get_document_share". Publishing and revoking come with the share
// operations; deleting a document reads the share state through here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/timestamp.h"
#include "desktop/command_error.h"
#include "desktop/state/app_state.h"
#include "storage/shares/document_shares.h"

namespace orvo::desktop::workspace_commands {

struct DocumentShareState {
  std::string document_id;
  std::string status;              // "active" or "revoked"
  std::optional<std::string> url;  // only while the status is exactly "active", and
                                   // only for a version this store published
  std::int64_t published_revision = 0;
  core::Timestamp published_at;
  bool has_unpublished_changes = false;  // published_revision < the document's revision
  // While the service's side is not confirmed yet: "publish" (a publish or
  // update whose outcome is unknown) or "withdraw" (a withdrawal not seen
  // through); the status is "active" then, since the service may serve it.
  std::optional<std::string> pending;
  friend bool operator==(const DocumentShareState&, const DocumentShareState&) = default;
};

inline constexpr std::string_view kPendingPublish = "publish";
inline constexpr std::string_view kPendingWithdraw = "withdraw";

// The answer record of `share` for a document now at `document_revision`. Pure.
[[nodiscard]] DocumentShareState document_share_state(std::int64_t document_revision,
                                                      const storage::DocumentShare& share);

// Keys "documentId", "status", "url" (left out when absent), "publishedRevision",
// "publishedAt" (RFC 3339, UTC), "hasUnpublishedChanges", "pending" (left out
// when absent).
[[nodiscard]] std::string document_share_state_json(const DocumentShareState& state);

// Whether the service's side of a pending publish or revoke is not known yet
// at `now`: not read since the operation was written, its upload still able
// to land, or not read since it could last land. A revoke stays unconfirmed
// until it ends. Remote versions kept on record ("remote_unknown", "legacy")
// are known.
[[nodiscard]] bool share_operation_unconfirmed(const storage::PendingDocumentShareRevoke& pending,
                                               core::Timestamp now);

// What the window is told of a document's share at `now`, the one reading of
// the records that every answer, the sidebar's list and the rounds share.
// An unconfirmed publish or revoke: "active" (the service may serve it) and
// `pending`, with the stored link while an active row stands under a
// publish, without one under a revoke. A version the service serves under a
// link this store does not know ("remote_unknown", "legacy"): "active"
// without a URL and without unpublished changes, so that the window offers
// to turn it off. Otherwise, a publish once confirmed included, the stored
// share, or none for a document never shared. Without a row the published
// revision is 0 and the time the Unix epoch. Pure.
[[nodiscard]] std::optional<DocumentShareState> shown_document_share(
    std::string_view document_id, std::int64_t document_revision,
    const std::optional<storage::DocumentShare>& share,
    const std::optional<storage::PendingDocumentShareRevoke>& pending, core::Timestamp now);

// The shown share of a document read from `store` at its clock; a document
// the store no longer holds counts at revision 0.
[[nodiscard]] CommandResult<std::optional<DocumentShareState>> stored_document_share(
    storage::ProfileStore& store, std::string_view document_id);

// With the use of the store alone (with_repository_to_read; no other lock):
// the document (NOT_FOUND when missing), then its shown share
// (shown_document_share). The document is one the window shows: the sync
// rounds follow its share on the service too (state::ShareFollow).
[[nodiscard]] CommandResult<std::optional<DocumentShareState>> get_document_share(state::AppState& state,
                                                                                  std::string document_id);

// Of the documents the store lists as shared (an active row or a pending
// operation), keeps those shown as shared.
[[nodiscard]] CommandResult<void> keep_served_share_ids(storage::ProfileStore& store,
                                                        std::vector<std::string>& ids);

}  // namespace orvo::desktop::workspace_commands
