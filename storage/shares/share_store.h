/*
 * Lets a caller follow a document's share from publish to withdrawal without handling the database
 * or the clock. A prepare call writes the pending operation first; later calls name it by kind,
 * generation and operation id, and answer false if it is no longer the pending one. The object has
 * no state besides the store pointer, so several of them over one store work on the same rows.
 */
#pragma once
// ShareStore: the public-share records of one ProfileStore (document_shares.h)
// under the store's clock, for callers outside storage/. It borrows the store
// and must not outlive it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/shares/document_shares.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// A forward declaration is enough for the pointer and the reference here; share_store.cpp includes
// the full type.
class StoreHandle;

class ShareStore {
 public:
  // Taking a reference rules out null, and keeping a pointer leaves the object assignable.
  explicit ShareStore(StoreHandle& store) : m_store(&store) {}

  // Two layers to check: an error means the read failed, while success with an empty optional
  // means there is no share row.
  [[nodiscard]] StorageResult<std::optional<DocumentShare>> get(std::string_view document_id);
  [[nodiscard]] StorageResult<bool> requires_revoke(std::string_view document_id);
  [[nodiscard]] StorageResult<std::optional<PendingDocumentShareRevoke>> pending(
      std::string_view document_id);
  [[nodiscard]] StorageResult<std::vector<PendingDocumentShareRevoke>> list_pending(
      std::string_view workspace_id);
  [[nodiscard]] StorageResult<std::vector<std::string>> list_active_rows(std::string_view workspace_id);
  // The store's clock, which every time written here reads.
  [[nodiscard]] core::Timestamp now() const;
  [[nodiscard]] StorageResult<void> prepare_publish_cleanup(
      std::string_view document_id, std::string_view workspace_id, std::int64_t expected_generation,
      std::string_view operation_id, std::optional<core::Timestamp> landing_deadline = std::nullopt);
  // Leave landing_operation_id empty unless the upload still on its way is a different operation
  // from the one named by operation_id.
  [[nodiscard]] StorageResult<void> prepare_revoke(
      std::string_view document_id, std::string_view workspace_id, std::int64_t expected_generation,
      std::string_view operation_id, std::optional<core::Timestamp> landing_deadline = std::nullopt,
      std::optional<std::string_view> landing_operation_id = std::nullopt);
  // Passing no deadline clears the stored one. The operation needs both a generation and an
  // operation id, so a legacy one is refused with InvalidData.
  [[nodiscard]] StorageResult<bool> set_landing_deadline(const PendingDocumentShareRevoke& operation,
                                                         std::optional<core::Timestamp> landing_deadline);
  // Records that the service was just read for `operation` (at the store's clock).
  [[nodiscard]] StorageResult<bool> mark_read(const PendingDocumentShareRevoke& operation);
  [[nodiscard]] StorageResult<bool> note_version(std::string_view document_id, std::int64_t generation,
                                                 std::string_view operation_id);
  // False is not an error but means the share was not recorded, because the pending operation is a
  // different one or gone.
  [[nodiscard]] StorageResult<bool> finalize_publish(const DocumentShare& share,
                                                     std::int64_t expected_generation,
                                                     std::string_view operation_id);
  [[nodiscard]] StorageResult<bool> cancel(std::string_view document_id, PendingShareOperationKind kind,
                                           std::int64_t expected_generation, std::string_view operation_id);
  [[nodiscard]] StorageResult<void> finalize_revoke(std::string_view document_id);
  [[nodiscard]] StorageResult<void> preserve_remote_unknown(std::string_view document_id,
                                                            std::string_view workspace_id,
                                                            std::int64_t expected_generation,
                                                            std::string_view operation_id);

 private:
  // Not owned, and never null after construction.
  StoreHandle* m_store;
};

}  // namespace orvo::storage
