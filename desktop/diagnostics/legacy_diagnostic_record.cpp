#include "desktop/diagnostics/legacy_diagnostic_record.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "desktop/diagnostics/diagnostic_event_json.h"

namespace orvo::desktop::diagnostics {
namespace {

using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;
using core::json::NodeType;

constexpr std::string_view kRecordName = "struct LegacyDiagnosticRecord";

JsonResult<std::optional<std::string>> optional_text(const Node* node) {
  if (node == nullptr || node->is_null()) return std::optional<std::string>{};
  return TRY(core::json::read_string(*node));
}

JsonResult<std::optional<DiagnosticSource>> optional_source(const Node* node) {
  if (node == nullptr || node->is_null()) return std::optional<DiagnosticSource>{};
  return TRY(read_source(*node));
}

JsonResult<std::optional<DiagnosticSeverity>> optional_severity(const Node* node) {
  if (node == nullptr || node->is_null()) return std::optional<DiagnosticSeverity>{};
  return TRY(read_severity(*node));
}

JsonResult<std::optional<std::uint16_t>> optional_status(const Node* node) {
  if (node == nullptr || node->is_null()) return std::optional<std::uint16_t>{};
  return TRY(read_http_status(*node));
}

std::size_t count_key(const Node& object, std::string_view key) {
  return static_cast<std::size_t>(std::count_if(object.members.begin(), object.members.end(),
                                                [&](const core::json::Member& m) { return m.key == key; }));
}

// A required string field that may also be spelled `alias`; the two together
// count as one field given twice.
JsonResult<std::string> aliased_string(core::json::ObjectReader& reader, const Node& object,
                                       std::string_view key, std::string_view alias) {
  const std::size_t given = count_key(object, key) + count_key(object, alias);
  if (given > 1) return std::unexpected(JsonError{fmt::format("duplicate field `{}`", key)});
  if (given == 0) return std::unexpected(JsonError{fmt::format("missing field `{}`", key)});
  return reader.required_string(count_key(object, key) == 1 ? key : alias);
}

JsonResult<LegacyDiagnosticRecord> read_array(const Node& node) {
  if (node.elements.size() != 17) {
    return std::unexpected(JsonError{
        fmt::format("invalid length {}, expected {} with 17 elements", node.elements.size(), kRecordName)});
  }
  const auto& e = node.elements;
  LegacyDiagnosticRecord record;
  DiagnosticEvent& f = record.fields;
  f.occurred_at = TRY(core::json::read_string(e[0]));
  f.diagnostic_id = TRY(core::json::read_string(e[1]));
  f.category = TRY(core::json::read_string(e[2]));
  f.event_code = TRY(core::json::read_string(e[3]));
  f.user_facing_code = TRY(optional_text(&e[4]));
  record.source = TRY(optional_source(&e[5]));
  record.severity = TRY(optional_severity(&e[6]));
  f.app_version = TRY(optional_text(&e[7]));
  f.release_channel = TRY(optional_text(&e[8]));
  f.platform = TRY(optional_text(&e[9]));
  f.architecture = TRY(optional_text(&e[10]));
  f.os_version = TRY(optional_text(&e[11]));
  f.fault_fingerprint = TRY(optional_text(&e[12]));
  f.remote_service = TRY(optional_text(&e[13]));
  f.remote_request_id = TRY(optional_text(&e[14]));
  f.client_request_id = TRY(optional_text(&e[15]));
  f.http_status = TRY(optional_status(&e[16]));
  return record;
}

JsonResult<LegacyDiagnosticRecord> read_object(const Node& node) {
  auto reader = TRY(core::json::ObjectReader::open(node, kRecordName, core::json::UnknownKeys::Ignore));
  LegacyDiagnosticRecord record;
  DiagnosticEvent& f = record.fields;
  f.occurred_at = TRY(aliased_string(reader, node, "occurredAt", "timestamp"));
  f.diagnostic_id = TRY(reader.required_string("diagnosticId"));
  f.category = TRY(reader.required_string("category"));
  f.event_code = TRY(aliased_string(reader, node, "eventCode", "detail"));
  f.user_facing_code = TRY(reader.optional_string("userFacingCode"));
  const Node* source = TRY(reader.optional("source"));
  record.source = TRY(optional_source(source));
  const Node* severity = TRY(reader.optional("severity"));
  record.severity = TRY(optional_severity(severity));
  f.app_version = TRY(reader.optional_string("appVersion"));
  f.release_channel = TRY(reader.optional_string("releaseChannel"));
  f.platform = TRY(reader.optional_string("platform"));
  f.architecture = TRY(reader.optional_string("architecture"));
  f.os_version = TRY(reader.optional_string("osVersion"));
  f.fault_fingerprint = TRY(reader.optional_string("faultFingerprint"));
  f.remote_service = TRY(reader.optional_string("remoteService"));
  f.remote_request_id = TRY(reader.optional_string("remoteRequestId"));
  f.client_request_id = TRY(reader.optional_string("clientRequestId"));
  const Node* status = TRY(reader.optional("httpStatus"));
  f.http_status = TRY(optional_status(status));
  return record;
}

}  // namespace

JsonResult<LegacyDiagnosticRecord> read_legacy_diagnostic_record(std::string_view line) {
  const Node node = TRY(core::json::parse(line));
  if (node.type == NodeType::Array) return read_array(node);
  return read_object(node);
}

DiagnosticEvent to_event(LegacyDiagnosticRecord record) {
  DiagnosticEvent event = std::move(record.fields);
  event.source = record.source.value_or(DiagnosticSource::LegacyImport);
  event.severity = record.severity.value_or(DiagnosticSeverity::Error);
  return event;
}

}  // namespace orvo::desktop::diagnostics
