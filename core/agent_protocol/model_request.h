#pragma once
// One turn of the document agent's tool-calling conversation as the model is
// sent it: the messages (system, user, assistant tool calls, tool results),
// the definitions of the run's tools and fixed generation settings. The
// validating constructor refuses any conversation the protocol does not allow
// or that passes the run's budget; the request hash (SHA-256 over the compact
// text, 64 lower-case digits, no prefix) is part of a model call's durable
// identity, so the compact text of a request must never change for the same
// values.
//
// Compact text: no whitespace; the members of each record in declared order;
// object members inside JSON values (schemas, arguments) in ascending byte
// order; only the quotation mark, the reverse solidus and U+0000..U+001F
// escaped (the ordinary writer's escapes). The in-memory value has the same
// members and omissions with keys in byte order, so the bytes a transport
// writes from it have the same length.
//
// Plain values; every operation is pure and safe from any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_tools/tool_catalogue.h"
#include "core/agent_tools/tool_invocation.h"
#include "core/json/json_error.h"

namespace orvo::core::agent_run {
struct DocumentAgentBudget;
}

namespace orvo::core::agent_tools {
struct DocumentAgentToolRegistry;
}

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::agent_protocol {

using agent_tools::DocumentAgentModelToolCall;
using agent_tools::DocumentAgentToolDefinition;

// The refusals of the request and reply sides, without payload.
enum class DocumentAgentProtocolError : std::uint8_t {
  InvalidRequest,
  RequestTooLarge,
  ResponseTooLarge,
  InvalidResponse,
  UnexpectedContent,
  ToolCallCount,
  UnknownTool,
  DuplicateToolCallId,
  InvalidToolArguments,
  TerminalToolNotAlone,
};

// The value's name as written in code ("InvalidRequest"), for logs and tests.
[[nodiscard]] std::string_view protocol_error_name(DocumentAgentProtocolError error);

template <class T>
using ProtocolResult = std::expected<T, DocumentAgentProtocolError>;

// "system", "user", "assistant", "tool".
enum class DocumentAgentModelRole : std::uint8_t { System, User, Assistant, Tool };
[[nodiscard]] std::string_view role_text(DocumentAgentModelRole role);

// Arguments, as received and as written back, are at most this long.
inline constexpr std::size_t kMaxToolArgumentBytes = 131'072;
// Tool-call ids, request ids and model names are at most this long.
inline constexpr std::size_t kMaxIdentifierBytes = 160;
inline constexpr std::size_t kMaxToolDescriptionBytes = 1'000;

// One tool call inside an assistant message sent to the model; `arguments`
// is the compact JSON text of the call's arguments object.
struct DocumentAgentModelToolCallWire {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const DocumentAgentModelToolCallWire&,
                         const DocumentAgentModelToolCallWire&) = default;
};

struct DocumentAgentModelMessage {
  DocumentAgentModelRole role = DocumentAgentModelRole::User;
  std::optional<std::string> content;  // absent in the assistant messages the runner builds
  std::vector<DocumentAgentModelToolCallWire> tool_calls;  // assistant messages only
  std::optional<std::string> tool_call_id;                 // tool messages only

  // None of the four constructors validates; DocumentAgentModelRequest::create does.
  [[nodiscard]] static DocumentAgentModelMessage system(std::string content);
  [[nodiscard]] static DocumentAgentModelMessage user(std::string content);
  [[nodiscard]] static DocumentAgentModelMessage tool_result(std::string tool_call_id, std::string content);
  // One wire call per given call, in order, its arguments written as compact
  // JSON text; InvalidToolArguments when any arguments cannot be written.
  [[nodiscard]] static ProtocolResult<DocumentAgentModelMessage> assistant_tool_calls(
      std::span<const DocumentAgentModelToolCall> calls);

  friend bool operator==(const DocumentAgentModelMessage&, const DocumentAgentModelMessage&) = default;
};

// The only tool choice: the answer must consist of tool calls.
enum class DocumentAgentToolChoice : std::uint8_t { Required };

struct DocumentAgentModelRequest {
  std::vector<DocumentAgentModelMessage> messages;
  std::vector<DocumentAgentToolDefinition> tools;  // registry order
  DocumentAgentToolChoice tool_choice = DocumentAgentToolChoice::Required;
  std::uint64_t max_output_tokens = 0;
  std::uint8_t temperature = 0;
  bool stream = false;

  // The request of one turn, checked in order: the registry's definitions,
  // the output budget, the message count, the definitions, the conversation
  // message by message (roles and their order, texts, ids, arguments, the
  // tool-result sums), its end, and the compact length against the smaller of
  // maxModelRequestBytes and maxModelInputTokens. RequestTooLarge for the
  // result sums and the length; InvalidRequest for everything else. The
  // messages are dropped on failure.
  [[nodiscard]] static ProtocolResult<DocumentAgentModelRequest> create(
      std::vector<DocumentAgentModelMessage> messages, const agent_tools::DocumentAgentToolRegistry& registry,
      const agent_run::DocumentAgentBudget& budget);

  // SHA-256 of the compact text as 64 lower-case hex digits; InvalidRequest
  // when the request cannot be written.
  [[nodiscard]] ProtocolResult<std::string> request_hash() const;

  friend bool operator==(const DocumentAgentModelRequest&, const DocumentAgentModelRequest&) = default;
};

// Not blank after trimming Unicode whitespace, equal to its trimmed form, no
// NUL, at most 160 bytes.
[[nodiscard]] bool valid_identifier(std::string_view text);
// A string holding U+0000 anywhere in the value; member names are not looked at.
[[nodiscard]] bool json_contains_nul(const nlohmann::json& value);

// The compact text of a JSON value inside a record (keys in byte order).
// InvalidToolArguments when a string is not UTF-8.
[[nodiscard]] ProtocolResult<std::string> compact_value_text(const nlohmann::json& value);

// --- Compact text (record order). Each fails with InvalidRequest when a text
// is not UTF-8 (a stored call's arguments: InvalidToolArguments). ---
[[nodiscard]] ProtocolResult<std::string> request_text(const DocumentAgentModelRequest& request);
[[nodiscard]] ProtocolResult<std::string> message_text(const DocumentAgentModelMessage& message);
[[nodiscard]] ProtocolResult<std::string> tool_call_wire_text(const DocumentAgentModelToolCallWire& call);
[[nodiscard]] ProtocolResult<std::string> tool_call_text(const DocumentAgentModelToolCall& call);
[[nodiscard]] ProtocolResult<std::string> tool_definition_text(const DocumentAgentToolDefinition& definition);

// --- In-memory values (same members and omissions; keys in byte order) ---
[[nodiscard]] ProtocolResult<nlohmann::json> request_value(const DocumentAgentModelRequest& request);
[[nodiscard]] ProtocolResult<nlohmann::json> message_value(const DocumentAgentModelMessage& message);
[[nodiscard]] nlohmann::json tool_call_wire_value(const DocumentAgentModelToolCallWire& call);
[[nodiscard]] ProtocolResult<nlohmann::json> tool_call_value(const DocumentAgentModelToolCall& call);
[[nodiscard]] ProtocolResult<nlohmann::json> tool_definition_value(
    const DocumentAgentToolDefinition& definition);

// --- Readers of the stored forms (a run checkpoint's "messages" and pending
// "calls"): an object whose members are among the record's, none repeated,
// or an array of the member values in declared order, no longer than the
// record. A message's "content" and "toolCallId" missing or null read as
// absent, a missing "toolCalls" as none; the other members are required.
// Shape only: the runner validates a restored conversation with create. ---
[[nodiscard]] json::JsonResult<DocumentAgentModelRole> read_role(const json::Node& node);
[[nodiscard]] json::JsonResult<DocumentAgentModelToolCallWire> read_tool_call_wire(const json::Node& node);
[[nodiscard]] json::JsonResult<DocumentAgentModelToolCall> read_tool_call(const json::Node& node);
[[nodiscard]] json::JsonResult<DocumentAgentModelMessage> read_message(const json::Node& node);
// The same from a generic value (a checkpoint payload's member).
[[nodiscard]] json::JsonResult<DocumentAgentModelMessage> read_message_value(const nlohmann::json& value);
[[nodiscard]] json::JsonResult<DocumentAgentModelToolCall> read_tool_call_value(const nlohmann::json& value);

}  // namespace orvo::core::agent_protocol
