/*
 * Converts broker requests and responses to and from JSON text, and holds the small checks and the
 * length coding used around them. A reader parses the text into a node tree, then hands a table of
 * field specs to the record reader, which stores members straight into a local record; a parse or
 * field error ends the read. The writers emit their members in a fixed order. The readers judge
 * shape and type only, so protocol version, identifiers and secret still have to be checked by the
 * caller.
 */
#include "core/local_agent/broker_records.h"

#include <array>
#include <limits>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::local_agent {
namespace {

using json::FieldSpec;
using json::JsonError;
using json::JsonResult;
using json::JsonWriter;
using json::Node;
using json::NodeType;

// Reading as 64 bits first lets a value such as 4,294,967,296 be refused instead of wrapping to 0.
// Whether the version is a supported one is not decided here.
JsonResult<std::uint32_t> read_protocol_version(const Node& node) {
  const std::uint64_t value = TRY(json::read_u64(node));
  if (value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(JsonError{"invalid value: protocol version out of range for u32"});
  return static_cast<std::uint32_t>(value);
}

JsonResult<LocalAgentError> read_error(const Node& node) {
  LocalAgentError error;
  const std::array fields{
      FieldSpec{"code", true, json::store_into(error.code, json::read_string)},
      FieldSpec{"message", true, json::store_into(error.message, json::read_string)},
  };
  TRY(json::read_record(node, "struct LocalAgentError", fields, fields.size()));
  return error;
}

}  // namespace

JsonResult<BrokerRequest> read_broker_request(std::string_view text) {
  const Node root = TRY(json::parse(text));
  BrokerRequest request;
  const std::array fields{
      FieldSpec{"protocolVersion", true, json::store_into(request.protocol_version, read_protocol_version)},
      FieldSpec{"sessionId", true, json::store_into(request.session_id, json::read_string)},
      FieldSpec{"integrationId", true, json::store_into(request.integration_id, json::read_string)},
      FieldSpec{"secret", true, json::store_into(request.secret, json::read_string)},
      FieldSpec{"operation", true, json::store_into(request.operation, json::read_string)},
      FieldSpec{"arguments", true,
                [&request](const Node& node) -> JsonResult<void> {
                  // The node is stored whatever its type, null included, so each operation has to
                  // check its own arguments.
                  request.arguments = node;
                  return {};
                }},
  };
  TRY(json::read_record(root, "struct BrokerRequest", fields, fields.size()));
  return request;
}

std::string broker_request_text(std::string_view session_id, std::string_view integration_id,
                                std::string_view secret, std::string_view operation,
                                std::string_view arguments_json) {
  JsonWriter out;
  out.begin_object();
  out.key("protocolVersion").unsigned_integer(kBrokerProtocolVersion);
  out.key("sessionId").string(session_id);
  out.key("integrationId").string(integration_id);
  out.key("secret").string(secret);
  out.key("operation").string(operation);
  // Written without quoting or checking, so the text must be one complete JSON value: {"a":1}
  // becomes "arguments":{"a":1}, while an empty text would make the whole request invalid JSON.
  out.key("arguments").raw(arguments_json);
  out.end_object();
  return out.take();
}

// A null result is written as {"result":null}, which read_broker_response reports as no result at
// all.
std::string broker_result_text(const nlohmann::json& result) {
  JsonWriter out;
  out.begin_object().key("result").value(result).end_object();
  return out.take();
}

std::string broker_error_text(const LocalAgentError& error) {
  JsonWriter out;
  out.begin_object().key("error").begin_object();
  out.key("code").string(error.code).key("message").string(error.message);
  out.end_object().end_object();
  return out.take();
}

JsonResult<BrokerResponse> read_broker_response(std::string_view text) {
  const Node root = TRY(json::parse(text));
  BrokerResponse response;
  const std::array fields{
      FieldSpec{"result", false,
                [&response](const Node& node) -> JsonResult<void> {
                  if (!node.is_null()) response.result = node;
                  return {};
                }},
      FieldSpec{"error", false,
                [&response](const Node& node) -> JsonResult<void> {
                  if (node.is_null()) return {};
                  response.error = TRY(read_error(node));
                  return {};
                }},
  };
  // Neither member is required and they do not exclude each other, so a caller must handle a
  // response with both or with none.
  TRY(json::read_record(root, "struct BrokerResponse", fields, 0));
  return response;
}

// The limit counts bytes, not characters: 42 three-byte characters (126 bytes) fit, 43 do not.
bool valid_local_agent_identifier(std::string_view text) {
  return text.size() <= kMaxLocalAgentIdentifierBytes && !text::is_blank(text) &&
         text.find('\0') == std::string_view::npos;
}

bool secret_has_form(std::string_view secret) {
  if (secret.size() != 64) return false;
  for (char c : secret) {
    // Explicit ranges keep the test independent of the locale and safe for negative char values,
    // which fail all three.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::array<unsigned char, 4> frame_length_prefix(std::uint32_t length) {
  // Each cast keeps the low eight bits of its shift, so 258 becomes 0, 0, 1, 2.
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

std::uint32_t frame_length_of(const std::array<unsigned char, 4>& prefix) {
  // Each byte is widened before shifting; otherwise it would promote to signed int, and a first
  // byte of 0x80 or more would reach the sign bit. Any 32-bit length comes back, so the range
  // check is separate.
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

}  // namespace orvo::core::local_agent
