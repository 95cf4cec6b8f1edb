#pragma once
// What the page is told of a document's public share, and the read-only
// "get_document_share". Publishing and revoking come with the share
// operations; deleting a document reads the share state through here.

#include <cstdint>
#include <optional>
#include <string>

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
  friend bool operator==(const DocumentShareState&, const DocumentShareState&) = default;
};

// The answer record of `share` for a document now at `document_revision`. Pure.
[[nodiscard]] DocumentShareState document_share_state(std::int64_t document_revision,
                                                      const storage::DocumentShare& share);

// Keys "documentId", "status", "url" (left out when absent), "publishedRevision",
// "publishedAt" (RFC 3339, UTC), "hasUnpublishedChanges".
[[nodiscard]] std::string document_share_state_json(const DocumentShareState& state);

// With the use of the store alone (with_repository_to_read; no other lock):
// the document (NOT_FOUND when missing), then its stored share; none for a
// document never shared. While a pending share operation stands and no
// active row does (a publish whose outcome is unknown, a revoke not seen
// through, a version published elsewhere) the document reads "active"
// without a URL and without unpublished changes: something may be public
// until the person turns it off. Without a row its published revision is 0
// and its time the Unix epoch.
[[nodiscard]] CommandResult<std::optional<DocumentShareState>> get_document_share(state::AppState& state,
                                                                                  std::string document_id);

}  // namespace orvo::desktop::workspace_commands
