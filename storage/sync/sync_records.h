#pragma once
// The two plaintext records that travel inside sync objects and wait in the
// outbox as item payloads: PulledDocumentSnapshot, a whole document, and
// PurgeDocument, one permanent deletion. Their compact JSON is at once the
// outbox payload, the plaintext the envelope encrypts and what other devices
// read. Plain values and pure functions.
//
// Readers take the object form (every field exactly once, no other member,
// names case-sensitive) or the array form (the field values in field order,
// exactly as many). Types are strict; a time with any RFC 3339 offset is read
// as the same instant in UTC. Reading judges types only: validate_purge
// judges a purge's content.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_error.h"
#include "core/time/timestamp.h"
#include "storage/repository/document_snapshot.h"
#include "storage/storage_error.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::storage {

struct PulledDocumentSnapshot {
  DocumentSnapshot snapshot;
  bool is_inbox = false;
  friend bool operator==(const PulledDocumentSnapshot&, const PulledDocumentSnapshot&) = default;
};

// The purge record version this build writes and acts on.
inline constexpr std::uint32_t kPurgeSchemaVersion = 1;

struct PurgeDocument {
  std::uint32_t schema_version = kPurgeSchemaVersion;
  std::string purge_id;
  std::string document_id;
  core::Timestamp purged_at;  // UTC
  friend bool operator==(const PurgeDocument&, const PurgeDocument&) = default;
};

// {"snapshot":{...},"isInbox":true}
void write_pulled_document_snapshot(core::json::JsonWriter& out, const PulledDocumentSnapshot& record);
[[nodiscard]] std::string pulled_document_snapshot_json(const PulledDocumentSnapshot& record);
[[nodiscard]] core::json::JsonResult<PulledDocumentSnapshot> read_pulled_document_snapshot(
    const core::json::Node& value);
[[nodiscard]] core::json::JsonResult<PulledDocumentSnapshot> parse_pulled_document_snapshot(
    std::string_view text);

// {"schemaVersion":1,"purgeId":"..","documentId":"..","purgedAt":"..Z"};
// purgedAt with 0, 3, 6 or 9 fraction digits, as the value needs.
void write_purge_document(core::json::JsonWriter& out, const PurgeDocument& record);
[[nodiscard]] std::string purge_document_json(const PurgeDocument& record);
// A JSON array of the records in order; "[]" when empty.
[[nodiscard]] std::string purge_documents_json(const std::vector<PurgeDocument>& records);
[[nodiscard]] core::json::JsonResult<PurgeDocument> read_purge_document(const core::json::Node& value);
[[nodiscard]] core::json::JsonResult<PurgeDocument> parse_purge_document(std::string_view text);

// The first failing rule, in this order: InvalidData "unsupported purge
// schema" (schemaVersion other than 1), "purge ID cannot be empty", "document
// ID cannot be empty" (blank after trimming whitespace).
[[nodiscard]] StorageResult<void> validate_purge(const PurgeDocument& purge);

}  // namespace orvo::storage
