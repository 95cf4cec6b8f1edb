#include "storage/repository/document_snapshot.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "storage/repository/blocks_hash.h"
#include "storage/repository/document_checks.h"

namespace orvo::storage {
namespace {

using core::json::FieldSpec;
using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;

constexpr std::size_t kFieldCount = 7;

std::vector<FieldSpec> snapshot_fields(DocumentSnapshot& s) {
  return {
      {"snapshotId", true, core::json::store_into(s.snapshot_id, core::json::read_string)},
      {"documentId", true, core::json::store_into(s.document_id, core::json::read_string)},
      {"revision", true, core::json::store_into(s.revision, core::json::read_i64)},
      {"document", true, core::json::store_into(s.document, core::model::read_document)},
      {"blocksHash", true, core::json::store_into(s.blocks_hash, core::json::read_string)},
      {"deviceId", true, core::json::store_into(s.device_id, core::json::read_string)},
      {"createdAt", true, core::json::store_into(s.created_at, core::json::read_timestamp)},
  };
}

}  // namespace

void write_document_snapshot(core::json::JsonWriter& out, const DocumentSnapshot& snapshot) {
  out.begin_object();
  out.key("snapshotId").string(snapshot.snapshot_id);
  out.key("documentId").string(snapshot.document_id);
  out.key("revision").integer(snapshot.revision);
  out.key("document");
  core::model::write_document(out, snapshot.document);
  out.key("blocksHash").string(snapshot.blocks_hash);
  out.key("deviceId").string(snapshot.device_id);
  out.key("createdAt").string(snapshot.created_at.to_rfc3339());
  out.end_object();
}

std::string document_snapshot_json(const DocumentSnapshot& snapshot) {
  core::json::JsonWriter out;
  write_document_snapshot(out, snapshot);
  return out.take();
}

JsonResult<DocumentSnapshot> read_document_snapshot(const Node& value) {
  DocumentSnapshot snapshot;
  const std::vector<FieldSpec> fields = snapshot_fields(snapshot);
  if (value.type == core::json::NodeType::Object) {
    TRY(core::json::read_fields(value, fields));
    return snapshot;
  }
  if (value.type == core::json::NodeType::Array) {
    const std::size_t given = value.elements.size();
    if (given < kFieldCount) {
      return std::unexpected(JsonError{fmt::format(
          "invalid length {}, expected struct DocumentSnapshot with {} elements", given, kFieldCount)});
    }
    if (given > kFieldCount) {
      return std::unexpected(
          JsonError{fmt::format("invalid length {}, expected {} elements in sequence", given, kFieldCount)});
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) TRY(fields[i].read(value.elements[i]));
    return snapshot;
  }
  return std::unexpected(core::json::invalid_type(value, "struct DocumentSnapshot"));
}

JsonResult<DocumentSnapshot> parse_document_snapshot(std::string_view text) {
  const Node node = TRY(core::json::parse(text));
  return read_document_snapshot(node);
}

StorageResult<void> validate_snapshot(const DocumentSnapshot& snapshot) {
  TRY(validate_id("snapshot", snapshot.snapshot_id));
  TRY(validate_id("document", snapshot.document_id));
  TRY(validate_id("device", snapshot.device_id));
  const core::model::Document& document = snapshot.document;
  if (snapshot.document_id != document.id || snapshot.revision != document.revision)
    return std::unexpected(StorageError::invalid_data("snapshot metadata does not match its document"));
  TRY(validate_id("workspace", document.workspace_id));
  if (document.parent_document_id) TRY(validate_id("parent document", *document.parent_document_id));
  if (document.notebook_id) TRY(validate_id("notebook", *document.notebook_id));
  TRY(normalize_title(document.title));
  TRY(validate_blocks(document.blocks));
  const std::string hash = TRY(blocks_hash(document));
  if (hash != snapshot.blocks_hash)
    return std::unexpected(StorageError::invalid_data("snapshot Block hash does not match its document"));
  return {};
}

}  // namespace orvo::storage
