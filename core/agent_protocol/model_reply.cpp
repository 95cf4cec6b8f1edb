/*
 * Turns the body of one model reply into checked tool calls, or into a single error. The JSON is
 * first read into plain wire structs, which fix only the shape; the rules on the values themselves
 * follow in parse. Each call then goes through accept_call, which parses its argument text as a
 * JSON document of its own, rewrites it compactly and hashes the result. The first failed check
 * ends the work, so the order of the checks decides which error the caller sees.
 */
#include "core/agent_protocol/model_reply.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <unordered_set>

#include "core/agent_tools/tool_registry.h"
#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::agent_protocol {
namespace {

using Error = DocumentAgentProtocolError;
using json::FieldSpec;
using json::JsonResult;
using json::Node;

// The arguments are JSON inside a string: reading the envelope leaves them as text, and
// accept_call parses them.
struct WireFunction {
  std::string name;
  std::string arguments;
};

struct WireCall {
  std::string id;
  std::string type;
  WireFunction function;
};

// Without a "tool_calls" member the list stays empty, which parse refuses by its count. Absent and
// null content both end as an empty optional.
struct WireMessage {
  std::string role;
  std::optional<std::string> content;
  std::vector<WireCall> tool_calls;
};

struct WireEnvelope {
  std::string request_id;
  std::string model;
  WireMessage message;
  std::optional<std::string> finish_reason;
  DocumentAgentGatewayUsage usage;
};

// Members not named are ignored; a named one given twice, missing when
// required or of the wrong type fails the reading.
JsonResult<void> read_object(const Node& node, std::string_view expecting,
                             std::span<const FieldSpec> fields) {
  if (node.type != json::NodeType::Object) return std::unexpected(json::invalid_type(node, expecting));
  return json::read_fields(node, fields);
}

JsonResult<std::optional<std::string>> read_nullable_string(const Node& node) {
  if (node.is_null()) return std::optional<std::string>();
  return TRY(json::read_string(node));
}

JsonResult<WireFunction> read_function(const Node& node) {
  WireFunction function;
  const std::array<FieldSpec, 2> fields = {{
      {"name", true, json::store_into(function.name, json::read_string)},
      {"arguments", true, json::store_into(function.arguments, json::read_string)},
  }};
  TRY(read_object(node, "struct GatewayToolFunction", fields));
  return function;
}

// The type may be any string here; parse compares it with "function" later.
JsonResult<WireCall> read_call(const Node& node) {
  WireCall call;
  const std::array<FieldSpec, 3> fields = {{
      {"id", true, json::store_into(call.id, json::read_string)},
      {"type", true, json::store_into(call.type, json::read_string)},
      {"function", true, json::store_into(call.function, read_function)},
  }};
  TRY(read_object(node, "struct GatewayToolCall", fields));
  return call;
}

JsonResult<WireMessage> read_message_envelope(const Node& node) {
  WireMessage message;
  const std::array<FieldSpec, 3> fields = {{
      {"role", true, json::store_into(message.role, json::read_string)},
      {"content", false, json::store_into(message.content, read_nullable_string)},
      {"tool_calls", false,
       json::store_into(message.tool_calls,
                        [](const Node& list) { return json::read_list(list, read_call); })},
  }};
  TRY(read_object(node, "struct GatewayMessage", fields));
  return message;
}

JsonResult<DocumentAgentGatewayUsage> read_usage(const Node& node) {
  DocumentAgentGatewayUsage usage;
  const std::array<FieldSpec, 2> fields = {{
      {"inputTokens", true, json::store_into(usage.input_tokens, json::read_u64)},
      {"outputTokens", true, json::store_into(usage.output_tokens, json::read_u64)},
  }};
  TRY(read_object(node, "struct GatewayUsage", fields));
  return usage;
}

JsonResult<WireEnvelope> read_envelope(std::string_view body) {
  const Node root = TRY(json::parse(body));
  WireEnvelope envelope;
  const std::array<FieldSpec, 5> fields = {{
      {"requestId", true, json::store_into(envelope.request_id, json::read_string)},
      {"model", true, json::store_into(envelope.model, json::read_string)},
      {"message", true, json::store_into(envelope.message, read_message_envelope)},
      {"finishReason", false, json::store_into(envelope.finish_reason, read_nullable_string)},
      {"usage", true, json::store_into(envelope.usage, read_usage)},
  }};
  TRY(read_object(root, "struct GatewayEnvelope", fields));
  return envelope;
}

// One call's arguments: parsed (a repeated member keeps its last value), an
// object without NUL, written back within the bound and hashed.
ProtocolResult<DocumentAgentModelToolCall> accept_call(WireCall call) {
  // Bounds the text before it is parsed, so an oversized argument costs no parsing.
  if (call.function.arguments.size() > kMaxToolArgumentBytes)
    return std::unexpected(Error::InvalidToolArguments);
  auto arguments = json::parse_value(call.function.arguments);
  if (!arguments || !arguments->is_object() || json_contains_nul(*arguments)) {
    return std::unexpected(Error::InvalidToolArguments);
  }
  const std::string text = TRY(compact_value_text(*arguments));
  // The rewritten text can differ in length from the one received, so it is measured again. A
  // later request carries this compact text, and DocumentAgentModelRequest::create holds it to the
  // same bound.
  if (text.size() > kMaxToolArgumentBytes) return std::unexpected(Error::InvalidToolArguments);
  // The hash covers the rewritten value, not the received text: {"a": 1} and {"a":1} parse to the
  // same value and so get the same hash.
  return agent_tools::make_model_tool_call(std::move(call.id), std::move(call.function.name), *arguments,
                                           hash::sha256_hex(text));
}

}  // namespace

ProtocolResult<DocumentAgentGatewayResponse> DocumentAgentGatewayResponse::parse(
    std::string_view body, const agent_tools::DocumentAgentToolRegistry& registry,
    std::uint32_t allowed_calls) {
  if (body.size() > kMaxReplyBodyBytes) return std::unexpected(Error::ResponseTooLarge);
  // With a maximum of 4, both 0 and 5 are refused here, before the body is parsed.
  if (allowed_calls < 1 || allowed_calls > kMaxReplyToolCalls) return std::unexpected(Error::ToolCallCount);

  // The reader's own error text is dropped; malformed JSON and a missing member look the same to
  // the caller.
  auto read = read_envelope(body);
  if (!read) return std::unexpected(Error::InvalidResponse);
  WireEnvelope envelope = *std::move(read);
  if (!valid_identifier(envelope.request_id) || !valid_identifier(envelope.model)) {
    return std::unexpected(Error::InvalidResponse);
  }
  // An absent or null finish reason is an empty optional, which compares unequal to the literal
  // and is refused too.
  if (envelope.finish_reason != "tool_calls" || envelope.message.role != "assistant") {
    return std::unexpected(Error::InvalidResponse);
  }
  // Content of whitespace alone passes, but is not carried into the response.
  if (envelope.message.content && !text::is_blank(*envelope.message.content)) {
    return std::unexpected(Error::UnexpectedContent);
  }
  std::vector<WireCall>& wire_calls = envelope.message.tool_calls;
  if (wire_calls.empty() || wire_calls.size() > allowed_calls) return std::unexpected(Error::ToolCallCount);

  std::vector<DocumentAgentModelToolCall> calls;
  calls.reserve(wire_calls.size());
  // Holds copies of the ids, because each call is moved away at the end of its turn in the loop.
  std::unordered_set<std::string> ids;
  for (WireCall& call : wire_calls) {
    // Each call is checked completely before the next. If the second call repeats the first one's
    // id and also names an unknown tool, the error is DuplicateToolCallId.
    if (call.type != "function" || !valid_identifier(call.id)) return std::unexpected(Error::InvalidResponse);
    if (!ids.insert(call.id).second) return std::unexpected(Error::DuplicateToolCallId);
    if (!registry.contains(call.function.name)) return std::unexpected(Error::UnknownTool);
    calls.push_back(TRY(accept_call(std::move(call))));
  }
  // Runs after the loop, so a fault in any single call is reported before a terminal tool in
  // company.
  if (calls.size() > 1) {
    for (const DocumentAgentModelToolCall& call : calls) {
      if (agent_tools::is_terminal(call.name)) return std::unexpected(Error::TerminalToolNotAlone);
    }
  }
  return DocumentAgentGatewayResponse{std::move(envelope.request_id), std::move(envelope.model),
                                      std::move(calls), envelope.usage};
}

}  // namespace orvo::core::agent_protocol
