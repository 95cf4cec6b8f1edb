// The store's attachments: reads, and image insertion with the change set and
// the attachment row in one write transaction; a replay with the same
// metadata is answered as a replay, with other metadata refused.

#include "storage/attachments/attachment_metadata.h"
#include "storage/attachments/attachment_store.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {

StorageResult<std::vector<DocumentAttachment>> AttachmentStore::list_document_attachments(
    std::string_view document_id) {
  return list_attachments_of_document(store_database(*m_store), document_id);
}

StorageResult<std::vector<DocumentAttachment>> AttachmentStore::list_workspace_attachments(
    std::string_view workspace_id) {
  return list_attachments_of_workspace(store_database(*m_store), workspace_id);
}

StorageResult<DocumentAttachment> AttachmentStore::get_document_attachment(std::string_view attachment_id,
                                                                           std::string_view document_id) {
  std::optional<DocumentAttachment> attachment =
      TRY(read_document_attachment(store_database(*m_store), attachment_id, document_id));
  if (!attachment) return std::unexpected(not_found("attachment", attachment_id));
  return *std::move(attachment);
}

StorageResult<ApplyOutcome> AttachmentStore::apply_change_with_attachment(
    const core::patch::ChangeSet& change_set, const DocumentAttachment& attachment) {
  const DocumentAttachment stored = TRY(checked_attachment(change_set, attachment));
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<ApplyOutcome> {
    ApplyOutcome outcome = TRY(apply_change_in_transaction(db, change_set, clock));
    const std::optional<DocumentAttachment> existing = TRY(read_attachment(db, stored.id));
    if (existing) {
      if (*existing != stored) return std::unexpected(StorageError::already_exists("attachment", stored.id));
      return outcome;
    }
    TRY(insert_attachment(db, stored, clock()));
    return outcome;
  });
}

}  // namespace orvo::storage
