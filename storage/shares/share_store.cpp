/*
 * Carries each share call to the matching function of document_shares.h, run on the database of
 * the borrowed store, and hands over the store's clock where that function stamps a time. A
 * publish goes from prepare_publish_cleanup to finalize_publish, to cancel, or to
 * preserve_remote_unknown when its outcome is unclear; a withdrawal goes from prepare_revoke to
 * finalize_revoke. In between, set_landing_deadline and mark_read update the pending operation,
 * which they take as a whole record. Nothing is cached here, so a caller sees the tables as they
 * stand at each call.
 */
#include "storage/shares/share_store.h"

#include <utility>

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

StorageResult<std::vector<std::string>> ShareStore::list_active_rows(std::string_view workspace_id) {
  return list_active_document_share_rows(store_database(*m_store), workspace_id);
}

// clock() gives the clock itself and the second pair of parentheses reads it. The prepare calls
// and finalize_revoke pass the clock on unread.
core::Timestamp ShareStore::now() const { return m_store->clock()(); }

StorageResult<void> ShareStore::prepare_publish_cleanup(std::string_view document_id,
                                                        std::string_view workspace_id,
                                                        std::int64_t expected_generation,
                                                        std::string_view operation_id,
                                                        std::optional<core::Timestamp> landing_deadline) {
  // No landing operation id is passed: the upload that may still arrive is the operation's own, so
  // operation_id already names it.
  return prepare_document_share_operation(store_database(*m_store), document_id, workspace_id,
                                          PendingShareOperationKind::PublishCleanup, expected_generation,
                                          operation_id, m_store->clock(), landing_deadline);
}

StorageResult<void> ShareStore::prepare_revoke(std::string_view document_id, std::string_view workspace_id,
                                               std::int64_t expected_generation,
                                               std::string_view operation_id,
                                               std::optional<core::Timestamp> landing_deadline,
                                               std::optional<std::string_view> landing_operation_id) {
  // A withdrawal can run while an earlier upload is still on its way. Then operation_id names the
  // version being withdrawn and landing_operation_id names that other upload, so both stay on
  // record.
  return prepare_document_share_operation(
      store_database(*m_store), document_id, workspace_id, PendingShareOperationKind::Revoke,
      expected_generation, operation_id, m_store->clock(), landing_deadline, landing_operation_id);
}

namespace {
// The exact operation a caller names: a "legacy" one names none.
StorageResult<std::pair<std::int64_t, std::string_view>> named_operation(
    const PendingDocumentShareRevoke& operation) {
  // Both fields are optional in the record, and the pair below dereferences both. A legacy row
  // that has generation 3 but no operation id is refused here.
  if (!operation.expected_generation || !operation.operation_id)
    return std::unexpected(StorageError::invalid_data("pending share operation id is missing"));
  // The view points into the caller's operation, so the pair must not outlive it. Both callers use
  // it up before they return.
  return std::pair<std::int64_t, std::string_view>(*operation.expected_generation, *operation.operation_id);
}
}  // namespace

StorageResult<bool> ShareStore::set_landing_deadline(const PendingDocumentShareRevoke& operation,
                                                     std::optional<core::Timestamp> landing_deadline) {
  // A legacy operation returns its error here, before the database is touched.
  const auto [generation, operation_id] = TRY(named_operation(operation));
  return set_document_share_landing_deadline(store_database(*m_store), operation.document_id, operation.kind,
                                             generation, operation_id, landing_deadline);
}

StorageResult<bool> ShareStore::mark_read(const PendingDocumentShareRevoke& operation) {
  const auto [generation, operation_id] = TRY(named_operation(operation));
  // The time is read at this call, so mark_read belongs right after the answer of the service. If
  // another operation has replaced this one meanwhile, the result is false and the newer row keeps
  // its own read time.
  return mark_document_share_operation_read(store_database(*m_store), operation.document_id, operation.kind,
                                            generation, operation_id, m_store->clock()());
}

StorageResult<bool> ShareStore::note_version(std::string_view document_id, std::int64_t generation,
                                             std::string_view operation_id) {
  return note_document_share_version(store_database(*m_store), document_id, generation, operation_id);
}

StorageResult<bool> ShareStore::finalize_publish(const DocumentShare& share, std::int64_t expected_generation,
                                                 std::string_view operation_id) {
  // Two versions are in play: expected_generation and operation_id pick out the pending row, while
  // share.generation and share.operation_id are what gets recorded.
  return finalize_document_share_publish(store_database(*m_store), share, expected_generation, operation_id);
}

StorageResult<bool> ShareStore::cancel(std::string_view document_id, PendingShareOperationKind kind,
                                       std::int64_t expected_generation, std::string_view operation_id) {
  // The kind is part of the match: cancelling publish_cleanup (3, "a") leaves a revoke with the
  // same generation and id in place.
  return cancel_document_share_operation(store_database(*m_store), document_id, kind, expected_generation,
                                         operation_id);
}

StorageResult<void> ShareStore::finalize_revoke(std::string_view document_id) {
  // No generation or operation id is matched here, unlike in cancel: whatever operation is pending
  // for the document goes.
  return finalize_document_share_revoke(store_database(*m_store), document_id, m_store->clock());
}

StorageResult<void> ShareStore::preserve_remote_unknown(std::string_view document_id,
                                                        std::string_view workspace_id,
                                                        std::int64_t expected_generation,
                                                        std::string_view operation_id) {
  // The share row turns revoked locally although the service may hold a live share; the
  // remote_unknown row written with it is what keeps that possibility known.
  return preserve_remote_unknown_document_share(store_database(*m_store), document_id, workspace_id,
                                                expected_generation, operation_id, m_store->clock());
}

}  // namespace orvo::storage
