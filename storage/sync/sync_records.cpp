/*
 * Converts the two sync records to compact JSON and back, and checks the content of a purge. Text
 * goes through parse_with into a node tree; a record's reader then lists its fields as rows of
 * name, flag and setter, and read_strict_record applies that table to either JSON form. Writers
 * append to a JsonWriter the caller owns, so a record can sit inside a larger value, and the
 * string variants wrap them with a writer of their own. Content is judged separately, after
 * reading.
 */
#include "storage/sync/sync_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <span>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/text/utf8.h"

namespace orvo::storage {
namespace {

using core::json::FieldSpec;
using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;
using core::json::NodeType;

// Object form: every field once and no other member; array form: the field
// values in field order, exactly as many.
JsonResult<void> read_strict_record(const Node& value, std::string_view record,
                                    std::span<const FieldSpec> fields) {
  // Unknown names are refused before any field is read, so an object with a stray member and a bad
  // value reports the stray member and leaves the record untouched.
  if (value.type == NodeType::Object) {
    for (const core::json::Member& member : value.members) {
      const bool known =
          std::ranges::any_of(fields, [&](const FieldSpec& f) { return f.name == member.key; });
      if (!known) {
        std::string expected;
        for (const FieldSpec& f : fields)
          expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", f.name);
        return std::unexpected(
            JsonError{fmt::format("unknown field `{}`, expected one of {}", member.key, expected)});
      }
    }
    return core::json::read_fields(value, fields);
  }
  if (value.type == NodeType::Array) {
    const std::size_t given = value.elements.size();
    // Checked before any read, which keeps `fields[i]` below in range. Three elements for a purge
    // give "invalid length 3, expected struct PurgeDocument with 4 elements".
    if (given != fields.size()) {
      return std::unexpected(JsonError{
          fmt::format("invalid length {}, expected {} with {} elements", given, record, fields.size())});
    }
    // Stops at the first failing element, with earlier fields already stored; the record readers
    // then return the error and not the half-filled record.
    for (std::size_t i = 0; i < given; ++i) TRY(fields[i].read(value.elements[i]));
    return {};
  }
  return std::unexpected(core::json::invalid_type(value, record));
}

// Reads 64 bits first so that an oversized number is refused, not cut: the cast alone would turn
// 4294967296 into 0.
JsonResult<std::uint32_t> read_u32(const Node& node) {
  const std::uint64_t value = TRY(core::json::read_u64(node));
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected u32", value)});
  }
  return static_cast<std::uint32_t>(value);
}

// The node tree ends with this call, so `read` must return a value that holds no references into
// it.
template <class T, class Read>
JsonResult<T> parse_with(std::string_view text, Read read) {
  const Node node = TRY(core::json::parse(text));
  return read(node);
}

}  // namespace

void write_pulled_document_snapshot(core::json::JsonWriter& out, const PulledDocumentSnapshot& record) {
  out.begin_object();
  out.key("snapshot");
  write_document_snapshot(out, record.snapshot);
  out.key("isInbox").boolean(record.is_inbox);
  out.end_object();
}

std::string pulled_document_snapshot_json(const PulledDocumentSnapshot& record) {
  core::json::JsonWriter out;
  write_pulled_document_snapshot(out, record);
  return out.take();
}

JsonResult<PulledDocumentSnapshot> read_pulled_document_snapshot(const Node& value) {
  PulledDocumentSnapshot record;
  // The setters fill `record` in place. Row order is the array form's format: swapping the two
  // rows would break arrays already written as snapshot, then flag.
  const FieldSpec fields[] = {
      {"snapshot", true, core::json::store_into(record.snapshot, read_document_snapshot)},
      {"isInbox", true, core::json::store_into(record.is_inbox, core::json::read_bool)},
  };
  TRY(read_strict_record(value, "struct PulledDocumentSnapshot", fields));
  return record;
}

JsonResult<PulledDocumentSnapshot> parse_pulled_document_snapshot(std::string_view text) {
  return parse_with<PulledDocumentSnapshot>(text,
                                            [](const Node& n) { return read_pulled_document_snapshot(n); });
}

void write_purge_document(core::json::JsonWriter& out, const PurgeDocument& record) {
  out.begin_object();
  out.key("schemaVersion").unsigned_integer(record.schema_version);
  out.key("purgeId").string(record.purge_id);
  out.key("documentId").string(record.document_id);
  out.key("purgedAt").string(record.purged_at.to_rfc3339());
  out.end_object();
}

std::string purge_document_json(const PurgeDocument& record) {
  core::json::JsonWriter out;
  write_purge_document(out, record);
  return out.take();
}

std::string purge_documents_json(const std::vector<PurgeDocument>& records) {
  core::json::JsonWriter out;
  out.begin_array();
  for (const PurgeDocument& record : records) write_purge_document(out, record);
  out.end_array();
  return out.take();
}

JsonResult<PurgeDocument> read_purge_document(const Node& value) {
  PurgeDocument record;
  // A key added to write_purge_document needs a row here too, or this reader refuses the writer's
  // own output as having an unknown field.
  const FieldSpec fields[] = {
      {"schemaVersion", true, core::json::store_into(record.schema_version, read_u32)},
      {"purgeId", true, core::json::store_into(record.purge_id, core::json::read_string)},
      {"documentId", true, core::json::store_into(record.document_id, core::json::read_string)},
      {"purgedAt", true, core::json::store_into(record.purged_at, core::json::read_timestamp)},
  };
  TRY(read_strict_record(value, "struct PurgeDocument", fields));
  return record;
}

JsonResult<PurgeDocument> parse_purge_document(std::string_view text) {
  return parse_with<PurgeDocument>(text, [](const Node& n) { return read_purge_document(n); });
}

// Works on a record whose types are already settled: schemaVersion 2 or a blank ID passes
// read_purge_document and is turned down only here.
StorageResult<void> validate_purge(const PurgeDocument& purge) {
  // An exact match, not a minimum: 0 and 2 both fail.
  if (purge.schema_version != kPurgeSchemaVersion) {
    return std::unexpected(StorageError::invalid_data("unsupported purge schema"));
  }
  if (core::text::is_blank(purge.purge_id)) {
    return std::unexpected(StorageError::invalid_data("purge ID cannot be empty"));
  }
  if (core::text::is_blank(purge.document_id)) {
    return std::unexpected(StorageError::invalid_data("document ID cannot be empty"));
  }
  return {};
}

}  // namespace orvo::storage
