#pragma once
// CloudMirrorStore: the cloud-mirror queue of one ProfileStore (records and
// rules in cloud_mirror_repository.h), under the store's clock. Each write is
// one BEGIN IMMEDIATE transaction; an error leaves nothing of it. It borrows
// the store and must not outlive it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/sources/cloud_mirror_repository.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle;

class CloudMirrorStore {
 public:
  explicit CloudMirrorStore(StoreHandle& store) : m_store(&store) {}

  // Asks for an upload of a library source to an organization: a new mirror
  // "pending_upload" with an upload item; "pending_upload", "uploading" and
  // "upload_failed" back to "pending_upload" with the item re-queued;
  // "mirrored" unchanged. Errors: InvalidData "invalid Cloud organization
  // id", "only active workspace knowledge can be mirrored", "a source can
  // have only one Cloud mirror target", "a detached or deleted Cloud mirror
  // is never recreated automatically", "Cloud mirror state disappeared";
  // NotFound("source file", id); Sqlite.
  [[nodiscard]] StorageResult<SourceCloudMirror> queue_source_cloud_mirror(std::string_view source_file_id,
                                                                           std::string_view tenant_id);

  // The next due item of the store: "pending", or "failed" whose next
  // attempt has come, or "processing" whose lease ran out; oldest created
  // first, ties by id. nullopt when none. Errors: InvalidData "Cloud mirror
  // state missing"; Sqlite.
  [[nodiscard]] StorageResult<std::optional<CloudMirrorWork>> claim_next_cloud_mirror_work();

  // Errors: InvalidData "invalid Cloud document id", "invalid Cloud content
  // version", "Cloud mirror state missing"; Sqlite.
  [[nodiscard]] StorageResult<SourceCloudMirror> complete_cloud_mirror_upload(
      std::string_view outbox_id, std::string_view source_file_id, std::string_view cloud_document_id,
      std::int64_t cloud_content_version);
  [[nodiscard]] StorageResult<SourceCloudMirror> complete_cloud_mirror_trash(const CloudMirrorWork& work);

  // Without a final state the item is retried 300 s from now; with one it
  // completes and the mirror takes that state. Errors: InvalidData "Cloud
  // mirror state missing"; Sqlite (a code over 100 or a message over 500
  // characters).
  [[nodiscard]] StorageResult<SourceCloudMirror> fail_cloud_mirror_work(
      const CloudMirrorWork& work, std::string_view error_code, std::string_view error_message,
      std::optional<CloudMirrorState> final_state = std::nullopt);

  [[nodiscard]] StorageResult<std::optional<SourceCloudMirror>> get_source_cloud_mirror(
      std::string_view source_file_id);
  // The store workspace's mirrors, newest update first, ties by source id.
  [[nodiscard]] StorageResult<std::vector<SourceCloudMirror>> list_source_cloud_mirrors();
  // True when the mirror has no cloud document, is "uploading" or
  // "upload_failed", and its upload item is "processing" or "failed": the
  // upload may have reached the cloud unbeknown to the store.
  [[nodiscard]] StorageResult<bool> source_cloud_mirror_needs_upload_reconciliation(
      std::string_view source_file_id);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
