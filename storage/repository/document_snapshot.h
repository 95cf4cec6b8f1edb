#pragma once
// DocumentSnapshot: a full copy of one document with its blocks at one
// revision, the form in which sync carries a document whole. This file holds
// the record, its JSON form and the check a snapshot passes before anything
// is written from it. Plain values and pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_error.h"
#include "core/model/document.h"
#include "core/time/timestamp.h"
#include "storage/storage_error.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::storage {

struct DocumentSnapshot {
  std::string snapshot_id;
  std::string document_id;    // equals document.id
  std::int64_t revision = 0;  // equals document.revision
  core::model::Document document;
  std::string blocks_hash;  // blocks_hash(document)
  std::string device_id;    // the device that made the snapshot
  core::Timestamp created_at;

  friend bool operator==(const DocumentSnapshot&, const DocumentSnapshot&) = default;
};

// One compact object: "snapshotId", "documentId", "revision", "document",
// "blocksHash", "deviceId", "createdAt", in this order, none omitted.
void write_document_snapshot(core::json::JsonWriter& out, const DocumentSnapshot& snapshot);
[[nodiscard]] std::string document_snapshot_json(const DocumentSnapshot& snapshot);

// Reads the object form (keys in any order, all seven required, others
// skipped, none twice) or the array form of exactly seven values in the
// order above. Anything else: "invalid type: ..., expected struct
// DocumentSnapshot".
[[nodiscard]] core::json::JsonResult<DocumentSnapshot> read_document_snapshot(const core::json::Node& value);
[[nodiscard]] core::json::JsonResult<DocumentSnapshot> parse_document_snapshot(std::string_view text);

// Checks a snapshot without reading the database; never repairs it.
// Errors, the first failure wins: InvalidData ("snapshot ID cannot be empty",
// "document ID cannot be empty", "device ID cannot be empty", "snapshot
// metadata does not match its document", "workspace ID cannot be empty",
// "parent document ID cannot be empty", "notebook ID cannot be empty",
// "document title cannot be empty", the block checks of validate_blocks,
// "snapshot Block hash does not match its document"); Domain from the block
// checks; Serialization from blocks_hash.
[[nodiscard]] StorageResult<void> validate_snapshot(const DocumentSnapshot& snapshot);

}  // namespace orvo::storage
