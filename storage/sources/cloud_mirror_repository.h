#pragma once
// The store side of mirroring library sources into a cloud-library
// organization: one mirror record per source file (source_cloud_mirrors) and
// a durable outbox with at most one "upload" and one "trash" item per source
// (cloud_mirror_outbox). The cloud library claims one due item at a time,
// makes the network call and reports back; every report is one transaction
// that moves the item and the mirror together. The operations on the store
// are in cloud_mirror_store.h; this header holds the records, the codec and
// the functions that run on a connection or inside a caller's transaction.
//
// Times written here are UTC with exactly three fraction digits and "Z"
// (format_timestamp_millis), so they compare as text; they are kept and
// sent as text, never parsed. A claimed item is leased for 300 s; a failed
// one is retried 300 s after its failure, whatever its attempt count.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/source/source_records.h"
#include "core/time/timestamp.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::core::json {
class JsonWriter;
}

namespace orvo::storage {

inline constexpr std::int64_t kCloudMirrorLeaseSeconds = 300;
inline constexpr std::int64_t kCloudMirrorRetrySeconds = 300;

// The texts in JSON and in the state column, in declaration order:
// "pending_upload", "uploading", "mirrored", "upload_failed",
// "pending_trash", "trashing", "trash_failed", "protected",
// "remote_deleted", "trashed", "detached".
enum class CloudMirrorState : std::uint8_t {
  PendingUpload,
  Uploading,
  Mirrored,
  UploadFailed,
  PendingTrash,
  Trashing,
  TrashFailed,
  Protected,
  RemoteDeleted,
  Trashed,
  Detached,
};
// "upload", "trash".
enum class CloudMirrorOperation : std::uint8_t { Upload, Trash };

[[nodiscard]] std::string_view cloud_mirror_state_text(CloudMirrorState state);
[[nodiscard]] std::string_view cloud_mirror_operation_text(CloudMirrorOperation operation);

// Errors: InvalidData "invalid Cloud mirror state: {text}" / "invalid Cloud
// mirror operation: {text}".
[[nodiscard]] StorageResult<CloudMirrorState> decode_state(std::string_view text);
[[nodiscard]] StorageResult<CloudMirrorOperation> decode_operation(std::string_view text);

// One row of source_cloud_mirrors.
struct SourceCloudMirror {
  std::string source_file_id;
  std::string workspace_id;
  std::string tenant_id;
  std::optional<std::string> cloud_document_id;
  std::string content_hash;
  CloudMirrorState state = CloudMirrorState::PendingUpload;
  std::optional<std::int64_t> cloud_content_version;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error_message;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const SourceCloudMirror&, const SourceCloudMirror&) = default;
};

// What a claim hands to the cloud library.
struct CloudMirrorWork {
  std::string outbox_id;
  CloudMirrorOperation operation = CloudMirrorOperation::Upload;
  std::optional<core::source::SourceFile> source_file;  // an upload's source, when it could be read
  SourceCloudMirror mirror;                             // as it stands after the claim
  friend bool operator==(const CloudMirrorWork&, const CloudMirrorWork&) = default;
};

// All eleven keys in declared order, absent values as null.
void write_source_cloud_mirror(core::json::JsonWriter& out, const SourceCloudMirror& mirror);
[[nodiscard]] std::string source_cloud_mirror_json(const SourceCloudMirror& mirror);

// A tenant id or cloud document id: 1 to 200 bytes, each an ASCII letter or
// digit or one of "-", ".", ":", "_".
[[nodiscard]] bool is_valid_cloud_identifier(std::string_view text);

// The mirror of a source, or nullopt. An undecodable row is Sqlite (a
// conversion error of its column carrying the decoder's text).
[[nodiscard]] StorageResult<std::optional<SourceCloudMirror>> load_source_cloud_mirror(
    Database& db, std::string_view source_file_id);

// Inside the caller's transaction: a new "pending" item ("cmob_" and a fresh
// id, attempt 0, created and updated at `now`), or, when the source already
// has an item of this operation, that item back to "pending" with these
// tenant, cloud document and content hash, no next attempt and no error; it
// keeps its id, workspace, attempt count and created_at (its queue place).
[[nodiscard]] StorageResult<void> upsert_outbox(Database& db, std::string_view source_file_id,
                                                std::string_view workspace_id, CloudMirrorOperation operation,
                                                std::string_view tenant_id,
                                                const std::optional<std::string>& cloud_document_id,
                                                std::string_view content_hash, const std::string& now);

// Inside the caller's transaction, when a source leaves the library:
//   no mirror: nothing;
//   no cloud document: "uploading" or "detached" -> "detached"; "upload_failed"
//     -> its failed upload item made due again, "detached"; any other state
//     -> its unfinished upload items cancelled, "detached";
//   a cloud document: "pending_upload" to "trash_failed" -> unfinished upload
//     items cancelled, "pending_trash" and a trash item queued; the final
//     states and "detached": nothing.
// Commits nothing.
[[nodiscard]] StorageResult<void> queue_cloud_mirror_removal_in_transaction(Database& db,
                                                                            std::string_view source_file_id,
                                                                            core::Timestamp now);

}  // namespace orvo::storage
