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

std::optional<DocumentShareState> shown_document_share(
    std::string_view document_id, std::int64_t document_revision,
    const std::optional<storage::DocumentShare>& share,
    const std::optional<storage::PendingDocumentShareRevoke>& pending,
    const state::ShareUploadWatch& uploads) {
  if (share && share->status == "active") return document_share_state(document_revision, *share);
  // Something the service holds, or was last read holding, that no active
  // row here accounts for.
  const auto placeholder = [&](std::string_view status) {
    DocumentShareState shown;
    if (share) {
      shown = document_share_state(document_revision, *share);
    } else {
      shown.document_id = std::string(document_id);
    }
    shown.status = std::string(status);
    shown.url.reset();
    shown.has_unpublished_changes = false;
    return shown;
  };
  const bool upload_absent = pending && pending->kind == storage::PendingShareOperationKind::PublishCleanup &&
                             pending->operation_id && uploads.known_absent(*pending->operation_id);
  if (pending && !upload_absent) return placeholder("active");
  // An upload that may yet land, or be found landed: not served now, but a
  // deletion must still read the service for it.
  if (upload_absent || uploads.watches_late(document_id)) return placeholder("revoked");
  if (!share) return std::nullopt;
  return document_share_state(document_revision, *share);
}

CommandResult<std::optional<DocumentShareState>> get_document_share(state::AppState& state,
                                                                    std::string document_id) {
  return with_repository_to_read(
      state, [&](storage::ProfileStore& store) -> CommandResult<std::optional<DocumentShareState>> {
        // Only the revision: a long document's blocks are not read for it.
        const std::int64_t revision = TRY(store.document_revision(document_id));
        const std::optional<storage::DocumentShare> share = TRY(store.shares().get(document_id));
        const auto pending = TRY(store.shares().pending(document_id));
        return shown_document_share(document_id, revision, share, pending, state.share_uploads());
      });
}

CommandResult<void> keep_served_share_ids(storage::ProfileStore& store,
                                          const state::ShareUploadWatch& uploads,
                                          std::vector<std::string>& ids) {
  std::vector<std::string> served;
  served.reserve(ids.size());
  for (std::string& id : ids) {
    const std::optional<storage::DocumentShare> share = TRY(store.shares().get(id));
    const auto pending = TRY(store.shares().pending(id));
    // The revision does not change whether it is shown as shared.
    const auto shown = shown_document_share(id, 0, share, pending, uploads);
    if (shown && shown->status == "active") served.push_back(std::move(id));
  }
  ids = std::move(served);
  return {};
}

}  // namespace orvo::desktop::workspace_commands
