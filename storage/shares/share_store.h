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

class StoreHandle;

class ShareStore {
 public:
  explicit ShareStore(StoreHandle& store) : m_store(&store) {}

  [[nodiscard]] StorageResult<std::optional<DocumentShare>> get(std::string_view document_id);
  [[nodiscard]] StorageResult<bool> requires_revoke(std::string_view document_id);
  [[nodiscard]] StorageResult<std::optional<PendingDocumentShareRevoke>> pending(
      std::string_view document_id);
  [[nodiscard]] StorageResult<std::vector<PendingDocumentShareRevoke>> list_pending(
      std::string_view workspace_id);
  [[nodiscard]] StorageResult<void> prepare_publish_cleanup(std::string_view document_id,
                                                            std::string_view workspace_id,
                                                            std::int64_t expected_generation,
                                                            std::string_view operation_id);
  [[nodiscard]] StorageResult<void> prepare_revoke(std::string_view document_id,
                                                   std::string_view workspace_id,
                                                   std::int64_t expected_generation,
                                                   std::string_view operation_id);
  [[nodiscard]] StorageResult<bool> finalize_publish(const DocumentShare& share,
                                                     std::int64_t expected_generation,
                                                     std::string_view operation_id);
  [[nodiscard]] StorageResult<bool> keep_recorded(std::string_view document_id,
                                                  const ServiceShareVersion& held,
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
  StoreHandle* m_store;
};

}  // namespace orvo::storage
