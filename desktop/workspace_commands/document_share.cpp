#include "desktop/workspace_commands/document_share.h"

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/shares/share_store.h"

namespace orvo::desktop::workspace_commands {

DocumentShareState document_share_state(std::int64_t document_revision, const storage::DocumentShare& share) {
  DocumentShareState state;
  state.document_id = share.document_id;
  state.status = share.status;
  if (share.status == "active") state.url = share.share_url;
  state.published_revision = share.published_revision;
  state.published_at = share.published_at;
  state.has_unpublished_changes = share.published_revision < document_revision;
  return state;
}

std::string document_share_state_json(const DocumentShareState& state) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("documentId").string(state.document_id);
  out.key("status").string(state.status);
  if (state.url) out.key("url").string(*state.url);
  out.key("publishedRevision").integer(state.published_revision);
  out.key("publishedAt").string(state.published_at.to_rfc3339());
  out.key("hasUnpublishedChanges").boolean(state.has_unpublished_changes);
  out.end_object();
  return out.take();
}

CommandResult<std::optional<DocumentShareState>> get_document_share(state::AppState& state,
                                                                    std::string document_id) {
  return with_repository_to_read(
      state, [&](storage::ProfileStore& store) -> CommandResult<std::optional<DocumentShareState>> {
        // Only the revision: a long document's blocks are not read for it.
        const std::int64_t revision = TRY(store.document_revision(document_id));
        std::optional<storage::DocumentShare> share = TRY(store.shares().get(document_id));
        const auto pending = TRY(store.shares().pending(document_id));
        if (share && share->status == "active") return document_share_state(revision, *share);
        // A pending operation means the service may hold a version of this
        // document that no active row here accounts for: a publish whose
        // outcome is unknown, a revoke not seen through, another device's
        // version ("remote_unknown"). It reads "active" without a URL, with
        // nothing to update, so that the window offers to turn it off.
        if (pending) {
          DocumentShareState shown;
          if (share) {
            shown = document_share_state(revision, *share);
          } else {
            shown.document_id = document_id;
          }
          shown.status = "active";
          shown.url.reset();
          shown.has_unpublished_changes = false;
          return shown;
        }
        if (!share) return std::optional<DocumentShareState>();
        return document_share_state(revision, *share);
      });
}

}  // namespace orvo::desktop::workspace_commands
