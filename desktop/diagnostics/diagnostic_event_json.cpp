#include "desktop/diagnostics/diagnostic_event_json.h"

#include <fmt/format.h>

#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::desktop::diagnostics {
namespace {

using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;
using core::json::NodeType;

constexpr std::size_t kFieldCount = 17;
constexpr std::string_view kRecordName = "struct DiagnosticEvent";

constexpr std::array<std::string_view, 5> kSourceVariants = {
    "native_command", "native_background", "renderer_unhandled", "native_panic", "legacy_import"};
constexpr std::array<std::string_view, 2> kSeverityVariants = {"error", "fatal"};

void optional_member(core::json::JsonWriter& writer, std::string_view key,
                     const std::optional<std::string>& value) {
  if (value) writer.key(key).string(*value);
}

// The variant name of an enum written as a string or as {"name": null}.
JsonResult<std::string_view> variant_name(const Node& node, std::string_view expected) {
  if (node.type == NodeType::String) return std::string_view(node.text);
  if (node.type == NodeType::Object && node.members.size() == 1 && node.members[0].value.is_null()) {
    return std::string_view(node.members[0].key);
  }
  return std::unexpected(core::json::invalid_type(node, expected));
}

JsonResult<std::optional<std::string>> optional_text(const Node* node) {
  if (node == nullptr || node->is_null()) return std::optional<std::string>{};
  return TRY(core::json::read_string(*node));
}

JsonResult<std::optional<std::uint16_t>> optional_status(const Node* node) {
  if (node == nullptr || node->is_null()) return std::optional<std::uint16_t>{};
  return TRY(read_http_status(*node));
}

// The array form: the seventeen values in field order, each one present.
JsonResult<DiagnosticEvent> read_array(const Node& node) {
  if (node.elements.size() != kFieldCount) {
    return std::unexpected(JsonError{
        fmt::format("invalid length {}, expected {} with 17 elements", node.elements.size(), kRecordName)});
  }
  const auto& e = node.elements;
  DiagnosticEvent event;
  event.diagnostic_id = TRY(core::json::read_string(e[0]));
  event.occurred_at = TRY(core::json::read_string(e[1]));
  event.category = TRY(core::json::read_string(e[2]));
  event.event_code = TRY(core::json::read_string(e[3]));
  event.user_facing_code = TRY(optional_text(&e[4]));
  event.source = TRY(read_source(e[5]));
  event.severity = TRY(read_severity(e[6]));
  event.app_version = TRY(optional_text(&e[7]));
  event.release_channel = TRY(optional_text(&e[8]));
  event.platform = TRY(optional_text(&e[9]));
  event.architecture = TRY(optional_text(&e[10]));
  event.os_version = TRY(optional_text(&e[11]));
  event.fault_fingerprint = TRY(optional_text(&e[12]));
  event.remote_service = TRY(optional_text(&e[13]));
  event.remote_request_id = TRY(optional_text(&e[14]));
  event.client_request_id = TRY(optional_text(&e[15]));
  event.http_status = TRY(optional_status(&e[16]));
  return event;
}

JsonResult<DiagnosticEvent> read_object(const Node& node) {
  auto reader = TRY(core::json::ObjectReader::open(node, kRecordName, core::json::UnknownKeys::Refuse));
  DiagnosticEvent event;
  event.diagnostic_id = TRY(reader.required_string("diagnosticId"));
  event.occurred_at = TRY(reader.required_string("occurredAt"));
  event.category = TRY(reader.required_string("category"));
  event.event_code = TRY(reader.required_string("eventCode"));
  event.user_facing_code = TRY(reader.optional_string("userFacingCode"));
  const Node* source = TRY(reader.required("source"));
  event.source = TRY(read_source(*source));
  const Node* severity = TRY(reader.required("severity"));
  event.severity = TRY(read_severity(*severity));
  event.app_version = TRY(reader.optional_string("appVersion"));
  event.release_channel = TRY(reader.optional_string("releaseChannel"));
  event.platform = TRY(reader.optional_string("platform"));
  event.architecture = TRY(reader.optional_string("architecture"));
  event.os_version = TRY(reader.optional_string("osVersion"));
  event.fault_fingerprint = TRY(reader.optional_string("faultFingerprint"));
  event.remote_service = TRY(reader.optional_string("remoteService"));
  event.remote_request_id = TRY(reader.optional_string("remoteRequestId"));
  event.client_request_id = TRY(reader.optional_string("clientRequestId"));
  const Node* status = TRY(reader.optional("httpStatus"));
  event.http_status = TRY(optional_status(status));
  TRY(reader.finish());
  return event;
}

}  // namespace

std::string to_json(const DiagnosticEvent& event) {
  core::json::JsonWriter writer;
  writer.begin_object();
  writer.key("diagnosticId").string(event.diagnostic_id);
  writer.key("occurredAt").string(event.occurred_at);
  writer.key("category").string(event.category);
  writer.key("eventCode").string(event.event_code);
  optional_member(writer, "userFacingCode", event.user_facing_code);
  writer.key("source").string(source_name(event.source));
  writer.key("severity").string(severity_name(event.severity));
  optional_member(writer, "appVersion", event.app_version);
  optional_member(writer, "releaseChannel", event.release_channel);
  optional_member(writer, "platform", event.platform);
  optional_member(writer, "architecture", event.architecture);
  optional_member(writer, "osVersion", event.os_version);
  optional_member(writer, "faultFingerprint", event.fault_fingerprint);
  optional_member(writer, "remoteService", event.remote_service);
  optional_member(writer, "remoteRequestId", event.remote_request_id);
  optional_member(writer, "clientRequestId", event.client_request_id);
  if (event.http_status) writer.key("httpStatus").unsigned_integer(*event.http_status);
  writer.end_object();
  return writer.take();
}

JsonResult<DiagnosticSource> read_source(const Node& node) {
  const std::string_view name = TRY(variant_name(node, "enum DiagnosticSource"));
  if (auto source = source_from_name(name)) return *source;
  return std::unexpected(core::json::unknown_variant(name, kSourceVariants));
}

JsonResult<DiagnosticSeverity> read_severity(const Node& node) {
  const std::string_view name = TRY(variant_name(node, "enum DiagnosticSeverity"));
  if (auto severity = severity_from_name(name)) return *severity;
  return std::unexpected(core::json::unknown_variant(name, kSeverityVariants));
}

JsonResult<std::uint16_t> read_http_status(const Node& node) {
  const std::uint64_t value = TRY(core::json::read_u64(node));
  if (value > 65535) {
    return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected u16", value)});
  }
  return static_cast<std::uint16_t>(value);
}

JsonResult<DiagnosticEvent> read_diagnostic_event(std::string_view text) {
  const Node node = TRY(core::json::parse(text));
  if (node.type == NodeType::Array) return read_array(node);
  return read_object(node);
}

}  // namespace orvo::desktop::diagnostics
