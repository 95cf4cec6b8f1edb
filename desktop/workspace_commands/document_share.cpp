/*
 * Turns a document's stored share row and pending operation into the state shown to the window,
 * and writes that state as JSON. The decision lies in shown_document_share, which works only from
 * its arguments; stored_document_share and keep_served_share_ids fetch the records and the store's
 * clock and pass them in, so a single document and the sidebar's list follow the same rules. A
 * pending operation is weighed before the row. Those two take an already opened store, while
 * get_document_share obtains it through with_repository_to_read.
 */
#include "desktop/workspace_commands/document_share.h"

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/shares/share_store.h"

namespace orvo::desktop::workspace_commands {

using storage::PendingShareOperationKind;

DocumentShareState document_share_state(std::int64_t document_revision, const storage::DocumentShare& share) {
  DocumentShareState state;
  state.document_id = share.document_id;
  state.status = share.status;
  if (share.status == "active") state.url = share.share_url;
  state.published_revision = share.published_revision;
  state.published_at = share.published_at;
  // Strictly less: published 4 against document 5 gives true, 5 against 5 gives false. Callers
  // that pass 0 for the revision therefore get false for a published revision of 0 or more.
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
  if (state.pending) out.key("pending").string(*state.pending);
  out.end_object();
  return out.take();
}

bool share_operation_unconfirmed(const storage::PendingDocumentShareRevoke& pending, core::Timestamp now) {
  switch (pending.kind) {
    case PendingShareOperationKind::Revoke: return true;
    case PendingShareOperationKind::PublishCleanup: {
      // A read counts only if it was made at or after the landing deadline. With a deadline of
      // 12:00 and now 12:05, a read at 11:58 leaves the publish unconfirmed, since the upload
      // could still land after it; a read at 12:00 confirms it. Without a deadline, one read is
      // enough.
      if (!pending.read_at) return true;
      const auto& deadline = pending.landing_deadline;
      return deadline && (now < *deadline || *pending.read_at < *deadline);
    }
    case PendingShareOperationKind::Legacy:
    case PendingShareOperationKind::RemoteUnknown: return false;
  }
  return false;
}

std::optional<DocumentShareState> shown_document_share(
    std::string_view document_id, std::int64_t document_revision,
    const std::optional<storage::DocumentShare>& share,
    const std::optional<storage::PendingDocumentShareRevoke>& pending, core::Timestamp now) {
  const bool active_row = share && share->status == "active";
  // Something the service may serve that no confirmed active row accounts for.
  const auto served = [&](bool keep_link, std::optional<std::string_view> unconfirmed) {
    DocumentShareState shown;
    if (share) {
      shown = document_share_state(document_revision, *share);
    } else {
      shown.document_id = std::string(document_id);
    }
    // Set after the row is copied, so a row that says "revoked" is still shown as active while the
    // service may serve the document.
    shown.status = "active";
    if (!keep_link || !active_row) shown.url.reset();
    shown.has_unpublished_changes = false;
    if (unconfirmed) shown.pending = std::string(*unconfirmed);
    return shown;
  };
  if (pending) {
    switch (pending->kind) {
      case PendingShareOperationKind::PublishCleanup:
        // A confirmed publish leaves the switch and is answered from the row below, like a
        // document with nothing pending.
        if (share_operation_unconfirmed(*pending, now)) return served(true, kPendingPublish);
        break;
      case PendingShareOperationKind::Revoke: return served(false, kPendingWithdraw);
      case PendingShareOperationKind::Legacy:
      case PendingShareOperationKind::RemoteUnknown: return served(false, std::nullopt);
    }
  }
  if (!share) return std::nullopt;
  return document_share_state(document_revision, *share);
}

CommandResult<std::optional<DocumentShareState>> stored_document_share(storage::ProfileStore& store,
                                                                       std::string_view document_id) {
  // Only NotFound is let through, and becomes revision 0 below, so the share of a document that is
  // gone can still be told; other errors end the call.
  auto revision = store.document_revision(document_id);
  if (!revision && revision.error().code() != storage::StorageErrc::NotFound)
    return std::unexpected(CommandError::from(revision.error()));
  const std::optional<storage::DocumentShare> share = TRY(store.shares().get(document_id));
  const auto pending = TRY(store.shares().pending(document_id));
  return shown_document_share(document_id, revision.value_or(0), share, pending, store.shares().now());
}

CommandResult<std::optional<DocumentShareState>> get_document_share(state::AppState& state,
                                                                    std::string document_id) {
  return with_repository_to_read(
      state, [&](storage::ProfileStore& store) -> CommandResult<std::optional<DocumentShareState>> {
        // A missing document is NOT_FOUND; only its revision is read, never a long document's blocks.
        (void)TRY(store.document_revision(document_id));
        // Comes after the revision check, so a missing document is not reported to share_follow as
        // shown.
        state.share_follow().shown(store.bootstrap_state().workspace_id, document_id);
        return stored_document_share(store, document_id);
      });
}

// The ids kept are moved out of the list as the loop goes, and the list is replaced only at the
// end, in its old order. After an error some entries may already be moved from, so the caller must
// drop the list, as bootstrap_workspace does by returning the error.
CommandResult<void> keep_served_share_ids(storage::ProfileStore& store, std::vector<std::string>& ids) {
  std::vector<std::string> served;
  served.reserve(ids.size());
  // One time for the whole list, so that each document is judged against the same moment.
  const core::Timestamp now = store.shares().now();
  for (std::string& id : ids) {
    const std::optional<storage::DocumentShare> share = TRY(store.shares().get(id));
    const auto pending = TRY(store.shares().pending(id));
    // The revision does not change whether it is shown as shared.
    const auto shown = shown_document_share(id, 0, share, pending, now);
    if (shown && shown->status == "active") served.push_back(std::move(id));
  }
  ids = std::move(served);
  return {};
}

}  // namespace orvo::desktop::workspace_commands
