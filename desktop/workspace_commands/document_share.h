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
#include "desktop/state/share_upload_watch.h"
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
  friend bool operator==(const DocumentShareState&, const DocumentShareState&) = default;
};

// The answer record of `share` for a document now at `document_revision`. Pure.
[[nodiscard]] DocumentShareState document_share_state(std::int64_t document_revision,
                                                      const storage::DocumentShare& share);

// Keys "documentId", "status", "url" (left out when absent), "publishedRevision",
// "publishedAt" (RFC 3339, UTC), "hasUnpublishedChanges".
[[nodiscard]] std::string document_share_state_json(const DocumentShareState& state);

// What the window is told of a document's share: the stored share while it
// is active. While a pending share operation stands and no active row does
// (a publish whose outcome is unknown, a revoke not seen through, a version
// published elsewhere), the service may serve a version nobody here has a
// link to: the document reads "active" without a URL and without
// unpublished changes, so that the window offers to turn it off. An upload
// the service was last read without, still able to land, and an upload
// watched for a late landing read "revoked" instead: nothing is served now,
// yet a deletion still reads the service for them. Otherwise the stored
// share, or none for a document never shared. Without a row the published
// revision is 0 and the time the Unix epoch. Pure but for the watch's reads.
[[nodiscard]] std::optional<DocumentShareState> shown_document_share(
    std::string_view document_id, std::int64_t document_revision,
    const std::optional<storage::DocumentShare>& share,
    const std::optional<storage::PendingDocumentShareRevoke>& pending,
    const state::ShareUploadWatch& uploads);

// With the use of the store alone (with_repository_to_read; no other lock):
// the document (NOT_FOUND when missing), then its shown share
// (shown_document_share).
[[nodiscard]] CommandResult<std::optional<DocumentShareState>> get_document_share(state::AppState& state,
                                                                                  std::string document_id);

// Of the documents the store lists as shared (an active row or a pending
// operation), keeps those shown as shared.
[[nodiscard]] CommandResult<void> keep_served_share_ids(storage::ProfileStore& store,
                                                        const state::ShareUploadWatch& uploads,
                                                        std::vector<std::string>& ids);

}  // namespace orvo::desktop::workspace_commands
