#include "storage/shares/share_store.h"

#include "storage/store_handle/store_handle.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {

StorageResult<std::optional<DocumentShare>> ShareStore::get(std::string_view document_id) {
  return get_document_share(store_database(*m_store), document_id);
}

StorageResult<bool> ShareStore::requires_revoke(std::string_view document_id) {
  return document_share_requires_revoke(store_database(*m_store), document_id);
}

StorageResult<std::optional<PendingDocumentShareRevoke>> ShareStore::pending(std::string_view document_id) {
  return get_pending_document_share_revoke(store_database(*m_store), document_id);
}

StorageResult<std::vector<PendingDocumentShareRevoke>> ShareStore::list_pending(
    std::string_view workspace_id) {
  return list_pending_document_share_revokes(store_database(*m_store), workspace_id);
}

StorageResult<void> ShareStore::prepare_publish_cleanup(std::string_view document_id,
                                                        std::string_view workspace_id,
                                                        std::int64_t expected_generation,
                                                        std::string_view operation_id) {
  return prepare_document_share_operation(store_database(*m_store), document_id, workspace_id,
                                          PendingShareOperationKind::PublishCleanup, expected_generation,
                                          operation_id, m_store->clock());
}

StorageResult<void> ShareStore::prepare_revoke(std::string_view document_id, std::string_view workspace_id,
                                               std::int64_t expected_generation,
                                               std::string_view operation_id) {
  return prepare_document_share_operation(store_database(*m_store), document_id, workspace_id,
                                          PendingShareOperationKind::Revoke, expected_generation,
                                          operation_id, m_store->clock());
}

StorageResult<bool> ShareStore::finalize_publish(const DocumentShare& share, std::int64_t expected_generation,
                                                 std::string_view operation_id) {
  return finalize_document_share_publish(store_database(*m_store), share, expected_generation, operation_id);
}

StorageResult<bool> ShareStore::keep_recorded(std::string_view document_id, const ServiceShareVersion& held,
                                              std::int64_t expected_generation,
                                              std::string_view operation_id) {
  return keep_recorded_document_share(store_database(*m_store), document_id, held, expected_generation,
                                      operation_id);
}

StorageResult<bool> ShareStore::cancel(std::string_view document_id, PendingShareOperationKind kind,
                                       std::int64_t expected_generation, std::string_view operation_id) {
  return cancel_document_share_operation(store_database(*m_store), document_id, kind, expected_generation,
                                         operation_id);
}

StorageResult<void> ShareStore::finalize_revoke(std::string_view document_id) {
  return finalize_document_share_revoke(store_database(*m_store), document_id, m_store->clock());
}

StorageResult<void> ShareStore::preserve_remote_unknown(std::string_view document_id,
                                                        std::string_view workspace_id,
                                                        std::int64_t expected_generation,
                                                        std::string_view operation_id) {
  return preserve_remote_unknown_document_share(store_database(*m_store), document_id, workspace_id,
                                                expected_generation, operation_id, m_store->clock());
}

}  // namespace orvo::storage
