#pragma once
// AttachmentStore: the document attachments of one ProfileStore, defined in
// attachment_operations.cpp. It borrows the store and must not outlive it.

#include <string_view>
#include <vector>

#include "storage/attachments/document_attachment.h"
#include "storage/change_log/change_log.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle;

class AttachmentStore {
 public:
  explicit AttachmentStore(StoreHandle& store) : m_store(&store) {}

  // Attachments of a document or a workspace, by id. Errors: Sqlite.
  [[nodiscard]] StorageResult<std::vector<DocumentAttachment>> list_document_attachments(
      std::string_view document_id);
  [[nodiscard]] StorageResult<std::vector<DocumentAttachment>> list_workspace_attachments(
      std::string_view workspace_id);
  // Errors: NotFound {"attachment", attachment id} when no row has both ids;
  // Sqlite.
  [[nodiscard]] StorageResult<DocumentAttachment> get_document_attachment(std::string_view attachment_id,
                                                                          std::string_view document_id);
  // Image insertion: the change set (under the store's clock) and the
  // attachment row in one write transaction; a replay with the same metadata
  // is answered as a replay, with other metadata AlreadyExists {"attachment",
  // id}.
  [[nodiscard]] StorageResult<ApplyOutcome> apply_change_with_attachment(
      const core::patch::ChangeSet& change_set, const DocumentAttachment& attachment);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
