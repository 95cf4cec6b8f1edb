/*
 * Builds the request sent to a model and converts its parts to compact text and in-memory JSON,
 * with readers for stored messages and tool calls. The create method is the gate: it walks the
 * conversation once as a small state machine, pairing each tool call with its result and adding up
 * result sizes, then measures the finished text against the budget. The text functions check that
 * everything can be written before they write, and use a fixed member order, so equal requests
 * give equal text and equal hashes. Readers check only the form of a record; the rules of a
 * conversation are applied by create.
 */
#include "core/agent_protocol/model_request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/agent_run/run_contract.h"
#include "core/agent_tools/tool_registry.h"
#include "core/hash/sha256.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::agent_protocol {
namespace {

using Json = nlohmann::json;
using Error = DocumentAgentProtocolError;

// Indexed by the numeric value of the role in role_text and handed to read_enum in read_role, so
// the order here must match the enumerators. Swapping two names would change both writing and
// reading.
constexpr std::array<std::string_view, 4> kRoleNames = {"system", "user", "assistant", "tool"};

// Every string of the value (member names included) is UTF-8 and every
// number finite: what the compact text needs to be written faithfully.
bool writable_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return text::is_valid_utf8(value.get_ref<const std::string&>());
    // JSON has no notation for NaN or infinity, so such a number could not be read back as itself.
    case Json::value_t::number_float: return std::isfinite(value.get<double>());
    case Json::value_t::array:
      for (const Json& element : value) {
        if (!writable_value(element)) return false;
      }
      return true;
    case Json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!text::is_valid_utf8(key) || !writable_value(member)) return false;
      }
      return true;
    // A discarded value is what nlohmann yields for a failed parse without exceptions; it stands
    // for no JSON value at all.
    case Json::value_t::discarded: return false;
    default: return true;
  }
}

bool utf8(std::string_view text) { return text::is_valid_utf8(text); }
bool optional_utf8(const std::optional<std::string>& text) { return !text || text::is_valid_utf8(*text); }

// Looks at the encoding only. Whether the arguments are a JSON object is tested in create, not
// here.
bool writable_wire(const DocumentAgentModelToolCallWire& call) {
  return utf8(call.id) && utf8(call.name) && utf8(call.arguments);
}

bool writable_message(const DocumentAgentModelMessage& message) {
  if (!optional_utf8(message.content) || !optional_utf8(message.tool_call_id)) return false;
  for (const auto& call : message.tool_calls) {
    if (!writable_wire(call)) return false;
  }
  return true;
}

// The schema is checked as text and not parsed. Since write_definition inserts it raw, it must
// already be one complete JSON value, or the surrounding text would not be JSON.
bool writable_definition(const DocumentAgentToolDefinition& definition) {
  return utf8(definition.name) && utf8(definition.description) && utf8(definition.input_schema);
}

// Writes the value alone; the caller must have written the key just before.
void write_optional(json::JsonWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// The arguments go out as a JSON string, so their quotes are escaped: {"a":1} becomes "{\"a\":1}".
// The tool_call_text function writes them as an object instead.
void write_wire(json::JsonWriter& out, const DocumentAgentModelToolCallWire& call) {
  out.begin_object();
  out.key("id").string(call.id);
  out.key("name").string(call.name);
  out.key("arguments").string(call.arguments);
  out.end_object();
}

// The "content" member is written even when there is none, as null, while "toolCalls" and
// "toolCallId" are left out when empty. An assistant turn thus has null content and a list of
// calls, and a user message has just role and content. The order of the keys is part of the text
// that request_hash covers, so moving one changes the hashes.
void write_message(json::JsonWriter& out, const DocumentAgentModelMessage& message) {
  out.begin_object();
  out.key("role").string(role_text(message.role));
  out.key("content");
  write_optional(out, message.content);
  if (!message.tool_calls.empty()) {
    out.key("toolCalls").begin_array();
    for (const auto& call : message.tool_calls) write_wire(out, call);
    out.end_array();
  }
  if (message.tool_call_id) out.key("toolCallId").string(*message.tool_call_id);
  out.end_object();
}

// The schema text is a definition's compact schema, written as it is.
void write_definition(json::JsonWriter& out, const DocumentAgentToolDefinition& definition) {
  out.begin_object();
  out.key("name").string(definition.name);
  out.key("description").string(definition.description);
  out.key("inputSchema").raw(definition.input_schema);
  out.end_object();
}

bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool blank(std::string_view text) { return text::is_blank(text); }

// A system or user message: text present, not blank, without NUL; nothing else.
bool valid_plain_message(const DocumentAgentModelMessage& message) {
  return message.content && !blank(*message.content) && !contains_nul(*message.content) &&
         message.tool_calls.empty() && !message.tool_call_id;
}

// Compares before adding, since an unsigned sum would wrap silently. With the sum 5 below the
// maximum, adding 5 succeeds and adding 6 returns false, leaving the sum as it was.
bool add_checked(std::uint64_t& sum, std::uint64_t amount) {
  if (sum > std::numeric_limits<std::uint64_t>::max() - amount) return false;
  sum += amount;
  return true;
}

// The known members of a stored record, refused otherwise; then the fields
// in declared order (object or positional array).
json::JsonResult<void> read_stored_record(const json::Node& node, std::string_view expecting,
                                          std::span<const json::FieldSpec> fields, std::size_t min_elements) {
  // Runs before any field is read, so an unknown member is reported ahead of a missing or mistyped
  // one. A positional array has no names to check and goes straight to read_record.
  if (node.type == json::NodeType::Object) {
    for (const json::Member& member : node.members) {
      bool known = false;
      for (const json::FieldSpec& field : fields) known = known || field.name == member.key;
      if (known) continue;
      std::string expected;
      // Builds the list for the message, for a wire call: `id`, `name`, `arguments`.
      for (const json::FieldSpec& field : fields) {
        expected += expected.empty() ? "" : ", ";
        expected += fmt::format("`{}`", field.name);
      }
      return std::unexpected(
          json::JsonError{fmt::format("unknown field `{}`, expected one of {}", member.key, expected)});
    }
  }
  return json::read_record(node, expecting, fields, min_elements);
}

// Null reads as an empty optional, the counterpart of write_optional; a value that is neither null
// nor a string fails in read_string.
json::JsonResult<std::optional<std::string>> read_optional_string(const json::Node& node) {
  if (node.is_null()) return std::optional<std::string>();
  return TRY(json::read_string(node));
}

}  // namespace

std::string_view protocol_error_name(DocumentAgentProtocolError error) {
  switch (error) {
    case Error::InvalidRequest: return "InvalidRequest";
    case Error::RequestTooLarge: return "RequestTooLarge";
    case Error::ResponseTooLarge: return "ResponseTooLarge";
    case Error::InvalidResponse: return "InvalidResponse";
    case Error::UnexpectedContent: return "UnexpectedContent";
    case Error::ToolCallCount: return "ToolCallCount";
    case Error::UnknownTool: return "UnknownTool";
    case Error::DuplicateToolCallId: return "DuplicateToolCallId";
    case Error::InvalidToolArguments: return "InvalidToolArguments";
    case Error::TerminalToolNotAlone: return "TerminalToolNotAlone";
  }
  // A value that matches no case is named like InvalidRequest, so the result is never empty.
  return "InvalidRequest";
}

// The index is not checked, so the role must be one of the four that have a name.
std::string_view role_text(DocumentAgentModelRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

// Length is counted in bytes. Whitespace at either end is refused, not trimmed away, so "a b"
// passes and " a" does not; two ids that differ only in outer spaces can therefore not both be
// accepted.
bool valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes || contains_nul(text)) return false;
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  return !trimmed.empty() && trimmed.size() == text.size();
}

bool json_contains_nul(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return contains_nul(value.get_ref<const std::string&>());
    case Json::value_t::array:
      for (const Json& element : value) {
        if (json_contains_nul(element)) return true;
      }
      return false;
    case Json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (json_contains_nul(member)) return true;
      }
      return false;
    default: return false;
  }
}

ProtocolResult<std::string> compact_value_text(const Json& value) {
  // Must come before the writing, so that a string with broken UTF-8 or a number that is not
  // finite gives an error instead of a text that differs from the value.
  if (!writable_value(value)) return std::unexpected(Error::InvalidToolArguments);
  std::string out;
  out.reserve(128);
  json::append_json_value(out, value);
  return out;
}

// --- Messages ---

DocumentAgentModelMessage DocumentAgentModelMessage::system(std::string content) {
  // The factories only fill the fields and check nothing. Blank content, for example, is accepted
  // here and refused in create.
  return {DocumentAgentModelRole::System, std::move(content), {}, std::nullopt};
}

DocumentAgentModelMessage DocumentAgentModelMessage::user(std::string content) {
  return {DocumentAgentModelRole::User, std::move(content), {}, std::nullopt};
}

// The id must be that of a call in the preceding assistant turn that has no result yet; create
// refuses the conversation otherwise.
DocumentAgentModelMessage DocumentAgentModelMessage::tool_result(std::string tool_call_id,
                                                                 std::string content) {
  return {DocumentAgentModelRole::Tool, std::move(content), {}, std::move(tool_call_id)};
}

// Turns accepted calls back into the form the conversation carries: the arguments are written out
// as compact text again and the argument hash is left behind. Absent arguments or a value that
// cannot be written fail the whole message. An empty span gives a message without calls, which
// create refuses.
ProtocolResult<DocumentAgentModelMessage> DocumentAgentModelMessage::assistant_tool_calls(
    std::span<const DocumentAgentModelToolCall> calls) {
  std::vector<DocumentAgentModelToolCallWire> wire;
  wire.reserve(calls.size());
  for (const DocumentAgentModelToolCall& call : calls) {
    if (!call.arguments) return std::unexpected(Error::InvalidToolArguments);
    std::string arguments = TRY(compact_value_text(*call.arguments));
    wire.push_back({call.id, call.name, std::move(arguments)});
  }
  return DocumentAgentModelMessage{DocumentAgentModelRole::Assistant, std::nullopt, std::move(wire),
                                   std::nullopt};
}

// --- The request ---

ProtocolResult<DocumentAgentModelRequest> DocumentAgentModelRequest::create(
    std::vector<DocumentAgentModelMessage> messages, const agent_tools::DocumentAgentToolRegistry& registry,
    const agent_run::DocumentAgentBudget& budget) {
  // Taken from the registry in its own order, so the same tools in another order give another
  // request text and another hash.
  std::vector<DocumentAgentToolDefinition> definitions;
  definitions.reserve(registry.tools.size());
  for (const agent_tools::DocumentAgentTool tool : registry.tools) {
    definitions.push_back(agent_tools::tool_definition(tool));
  }

  if (budget.max_model_output_tokens == 0) return std::unexpected(Error::InvalidRequest);
  if (messages.empty() || messages.size() > budget.max_model_messages) {
    return std::unexpected(Error::InvalidRequest);
  }

  if (definitions.size() != registry.tools.size()) return std::unexpected(Error::InvalidRequest);
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    const DocumentAgentToolDefinition& definition = definitions[i];
    // A definition's schema is compact text of a key-sorted value: an object
    // exactly when it opens with a brace.
    if (definition.name != agent_tools::tool_name(registry.tools[i]) || definition.input_schema.empty() ||
        definition.input_schema.front() != '{' || definition.description.size() > kMaxToolDescriptionBytes ||
        contains_nul(definition.description)) {
      return std::unexpected(Error::InvalidRequest);
    }
  }

  // Both sets hold views into the strings of messages, so the vector must stay untouched until the
  // last check on them; it is moved into the request only after that. One set keeps each call id
  // of the conversation, the other just those still waiting for a result.
  std::unordered_set<std::string_view> seen_ids;
  std::unordered_set<std::string_view> outstanding;
  bool user_seen = false;
  std::uint64_t exchange_bytes = 0;
  std::uint64_t total_bytes = 0;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    const DocumentAgentModelMessage& message = messages[index];
    // While a result is missing, nothing but tool messages may follow. After a turn with calls a
    // and b, the results may come as b, then a, but a user message between them is refused.
    if (!outstanding.empty() && message.role != DocumentAgentModelRole::Tool) {
      return std::unexpected(Error::InvalidRequest);
    }
    switch (message.role) {
      case DocumentAgentModelRole::System:
      case DocumentAgentModelRole::User:
        if (!valid_plain_message(message)) return std::unexpected(Error::InvalidRequest);
        // A system message is optional, but can only be the first message, which also limits it to
        // one.
        if (message.role == DocumentAgentModelRole::System && index != 0) {
          return std::unexpected(Error::InvalidRequest);
        }
        if (message.role == DocumentAgentModelRole::User) user_seen = true;
        break;
      case DocumentAgentModelRole::Assistant: {
        // An assistant turn needs a user message somewhere before it and at least one call. Blank
        // content counts as none, as it does when a reply is read.
        if (!user_seen || (message.content && !blank(*message.content)) || message.tool_calls.empty() ||
            message.tool_calls.size() > budget.max_tool_calls_per_model_turn || message.tool_call_id) {
          return std::unexpected(Error::InvalidRequest);
        }
        for (const DocumentAgentModelToolCallWire& call : message.tool_calls) {
          // An id may not return anywhere later in the conversation, even after its result has
          // arrived; otherwise two calls in the history would share one id.
          if (!valid_identifier(call.id) || !registry.contains(call.name) ||
              call.arguments.size() > kMaxToolArgumentBytes || seen_ids.contains(call.id)) {
            return std::unexpected(Error::InvalidRequest);
          }
          // Parsed only to be tested. The message keeps its own argument text, which is what gets
          // written.
          const auto arguments = json::parse_value(call.arguments);
          if (!arguments || !arguments->is_object() || json_contains_nul(*arguments)) {
            return std::unexpected(Error::InvalidRequest);
          }
          seen_ids.insert(call.id);
          outstanding.insert(call.id);
        }
        // The exchange sum starts again with each assistant turn, while the total runs on. With
        // limits of 100 per exchange and 150 in total, results of 60 and 30 pass; after the next
        // turn 50 brings the total to 140, and a further 20 fails at 160 although its exchange
        // holds only 70.
        exchange_bytes = 0;
        break;
      }
      case DocumentAgentModelRole::Tool: {
        // A single result above its own limit is an InvalidRequest, unlike the sums below, which
        // give RequestTooLarge.
        if (!message.tool_call_id || !message.content || !message.tool_calls.empty() ||
            blank(*message.content) || contains_nul(*message.content) ||
            message.content->size() > budget.max_tool_result_bytes) {
          return std::unexpected(Error::InvalidRequest);
        }
        // Nothing to erase means that the id was never called or already has its result. This also
        // refuses a tool message that follows no call.
        if (outstanding.erase(*message.tool_call_id) == 0) return std::unexpected(Error::InvalidRequest);
        const std::uint64_t size = message.content->size();
        // The sums are checked for overflow before they are compared, as a wrapped sum would look
        // small. Reaching a limit exactly is allowed.
        if (!add_checked(exchange_bytes, size) || !add_checked(total_bytes, size) ||
            exchange_bytes > budget.max_tool_exchange_bytes || total_bytes > budget.max_tool_content_bytes) {
          return std::unexpected(Error::RequestTooLarge);
        }
        break;
      }
    }
  }
  // The last message may be from the user or a tool, but not from the assistant, whose calls would
  // still be open. A conversation with only a system message ends here too.
  if (!user_seen || !outstanding.empty()) return std::unexpected(Error::InvalidRequest);

  // The tool choice, the zero and the false are the same for each request built here; only the
  // output limit comes from the budget.
  DocumentAgentModelRequest request{std::move(messages),
                                    std::move(definitions),
                                    DocumentAgentToolChoice::Required,
                                    budget.max_model_output_tokens,
                                    0,
                                    false};
  // Writing the text also checks the encoding of the messages and definitions, which the loops
  // above do not do in full.
  const std::string text = TRY(request_text(request));
  // The text's bytes are held against the token limit as well, counting a token as no less than
  // one byte. With 400,000 bytes and 100,000 tokens allowed, the text may have 100,000 bytes.
  if (text.size() > std::min(budget.max_model_request_bytes, budget.max_model_input_tokens)) {
    return std::unexpected(Error::RequestTooLarge);
  }
  return request;
}

// Writes the text anew at each call, so a field changed after create changes the hash. Text that
// cannot be written gives an error and no hash.
ProtocolResult<std::string> DocumentAgentModelRequest::request_hash() const {
  const std::string text = TRY(request_text(*this));
  return hash::sha256_hex(text);
}

// --- Compact text ---

ProtocolResult<std::string> request_text(const DocumentAgentModelRequest& request) {
  // Everything is checked before the writer starts, so the writing below has no failure to handle
  // halfway through.
  for (const auto& message : request.messages) {
    if (!writable_message(message)) return std::unexpected(Error::InvalidRequest);
  }
  for (const auto& definition : request.tools) {
    if (!writable_definition(definition)) return std::unexpected(Error::InvalidRequest);
  }
  json::JsonWriter out;
  out.begin_object();
  out.key("messages").begin_array();
  for (const auto& message : request.messages) write_message(out, message);
  out.end_array();
  out.key("tools").begin_array();
  for (const auto& definition : request.tools) write_definition(out, definition);
  out.end_array();
  // Written as a constant and not taken from the request's own field; another choice would need a
  // change here and in request_value.
  out.key("toolChoice").string("required");
  out.key("maxOutputTokens").unsigned_integer(request.max_output_tokens);
  out.key("temperature").unsigned_integer(request.temperature);
  out.key("stream").boolean(request.stream);
  out.end_object();
  return out.take();
}

// Uses the same writer as request_text, so the result equals the message's part of the whole
// request, byte for byte.
ProtocolResult<std::string> message_text(const DocumentAgentModelMessage& message) {
  if (!writable_message(message)) return std::unexpected(Error::InvalidRequest);
  json::JsonWriter out;
  write_message(out, message);
  return out.take();
}

ProtocolResult<std::string> tool_call_wire_text(const DocumentAgentModelToolCallWire& call) {
  if (!writable_wire(call)) return std::unexpected(Error::InvalidRequest);
  json::JsonWriter out;
  write_wire(out, call);
  return out.take();
}

// The arguments are inserted as a JSON value and not as an escaped string, so they need their own
// check in compact_value_text. The hash is written as the call holds it, without being computed
// again.
ProtocolResult<std::string> tool_call_text(const DocumentAgentModelToolCall& call) {
  if (!call.arguments || !utf8(call.id) || !utf8(call.name) || !utf8(call.argument_hash)) {
    return std::unexpected(Error::InvalidToolArguments);
  }
  const std::string arguments = TRY(compact_value_text(*call.arguments));
  json::JsonWriter out;
  out.begin_object();
  out.key("id").string(call.id);
  out.key("name").string(call.name);
  out.key("arguments").raw(arguments);
  out.key("argumentHash").string(call.argument_hash);
  out.end_object();
  return out.take();
}

// Succeeds for any schema in valid UTF-8, while tool_definition_value also needs one that parses.
ProtocolResult<std::string> tool_definition_text(const DocumentAgentToolDefinition& definition) {
  if (!writable_definition(definition)) return std::unexpected(Error::InvalidRequest);
  json::JsonWriter out;
  write_definition(out, definition);
  return out.take();
}

// --- In-memory values ---

Json tool_call_wire_value(const DocumentAgentModelToolCallWire& call) {
  // nlohmann makes an object of this list because each entry is a pair that starts with a string.
  // The encoding is not checked here; message_value does that before it calls.
  return Json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

// Has the same members as message_text, under the same conditions. The default nlohmann object
// sorts its keys, however, so "content" comes before "role" when this value is dumped; for hashing
// use the text functions, which keep their own order.
ProtocolResult<Json> message_value(const DocumentAgentModelMessage& message) {
  if (!writable_message(message)) return std::unexpected(Error::InvalidRequest);
  Json value = Json::object();
  value["role"] = role_text(message.role);
  value["content"] = message.content ? Json(*message.content) : Json(nullptr);
  if (!message.tool_calls.empty()) {
    Json calls = Json::array();
    for (const auto& call : message.tool_calls) calls.push_back(tool_call_wire_value(call));
    value["toolCalls"] = std::move(calls);
  }
  if (message.tool_call_id) value["toolCallId"] = *message.tool_call_id;
  return value;
}

// The arguments are copied in full, so changing the returned value leaves the call's shared
// arguments alone.
ProtocolResult<Json> tool_call_value(const DocumentAgentModelToolCall& call) {
  if (!call.arguments || !writable_value(*call.arguments) || !utf8(call.id) || !utf8(call.name) ||
      !utf8(call.argument_hash)) {
    return std::unexpected(Error::InvalidToolArguments);
  }
  return Json{{"id", call.id},
              {"name", call.name},
              {"arguments", *call.arguments},
              {"argumentHash", call.argument_hash}};
}

ProtocolResult<Json> tool_definition_value(const DocumentAgentToolDefinition& definition) {
  if (!writable_definition(definition)) return std::unexpected(Error::InvalidRequest);
  // The schema is kept as text in the definition and becomes a real JSON value only here.
  auto schema = json::parse_value(definition.input_schema);
  if (!schema) return std::unexpected(Error::InvalidRequest);
  return Json{{"name", definition.name},
              {"description", definition.description},
              {"inputSchema", *std::move(schema)}};
}

ProtocolResult<Json> request_value(const DocumentAgentModelRequest& request) {
  // Needs no checks of its own: each element's conversion makes them, and the first failure ends
  // the whole with that error.
  Json messages = Json::array();
  for (const auto& message : request.messages) messages.push_back(TRY(message_value(message)));
  Json tools = Json::array();
  for (const auto& definition : request.tools) tools.push_back(TRY(tool_definition_value(definition)));
  Json value = Json::object();
  value["messages"] = std::move(messages);
  value["tools"] = std::move(tools);
  value["toolChoice"] = "required";
  value["maxOutputTokens"] = request.max_output_tokens;
  // Stored as an unsigned integer, the kind of number request_text writes.
  value["temperature"] = static_cast<std::uint64_t>(request.temperature);
  value["stream"] = request.stream;
  return value;
}

// --- Readers ---

json::JsonResult<DocumentAgentModelRole> read_role(const json::Node& node) {
  return json::read_enum<DocumentAgentModelRole>(node, kRoleNames);
}

// All three fields are required, in the positional form as well. The arguments stay text and are
// not parsed, so malformed ones are noticed only when create sees the message.
json::JsonResult<DocumentAgentModelToolCallWire> read_tool_call_wire(const json::Node& node) {
  DocumentAgentModelToolCallWire call;
  const std::array<json::FieldSpec, 3> fields = {{
      {"id", true, json::store_into(call.id, json::read_string)},
      {"name", true, json::store_into(call.name, json::read_string)},
      {"arguments", true, json::store_into(call.arguments, json::read_string)},
  }};
  TRY(read_stored_record(node, "struct DocumentAgentModelToolCallWire", fields, fields.size()));
  return call;
}

json::JsonResult<DocumentAgentModelToolCall> read_tool_call(const json::Node& node) {
  DocumentAgentModelToolCall call;
  // Collected in a local value, because the call holds its arguments through a pointer to const;
  // that is set once the whole record has been read.
  Json arguments;
  const std::array<json::FieldSpec, 4> fields = {{
      {"id", true, json::store_into(call.id, json::read_string)},
      {"name", true, json::store_into(call.name, json::read_string)},
      {"arguments", true,
       [&arguments](const json::Node& value) -> json::JsonResult<void> {
         // Takes any JSON value, not only an object, and does not compare it with the stored hash;
         // a caller that relies on either must check it.
         arguments = json::to_value(value);
         return {};
       }},
      {"argumentHash", true, json::store_into(call.argument_hash, json::read_string)},
  }};
  TRY(read_stored_record(node, "struct DocumentAgentModelToolCall", fields, fields.size()));
  call.arguments = std::make_shared<const Json>(std::move(arguments));
  return call;
}

// Only the role is required, so a positional record may stop after one element. The role and the
// other fields are not checked against each other; a user message with tool calls is read and then
// refused by create.
json::JsonResult<DocumentAgentModelMessage> read_message(const json::Node& node) {
  DocumentAgentModelMessage message;
  const std::array<json::FieldSpec, 4> fields = {{
      {"role", true, json::store_into(message.role, read_role)},
      {"content", false, json::store_into(message.content, read_optional_string)},
      {"toolCalls", false,
       json::store_into(message.tool_calls,
                        [](const json::Node& list) { return json::read_list(list, read_tool_call_wire); })},
      {"toolCallId", false, json::store_into(message.tool_call_id, read_optional_string)},
  }};
  TRY(read_stored_record(node, "struct DocumentAgentModelMessage", fields, 1));
  return message;
}

// Goes through text so that a value in memory meets the same reader, and so the same rules on
// unknown and missing members, as a stored record.
json::JsonResult<DocumentAgentModelMessage> read_message_value(const Json& value) {
  const json::Node node = TRY(json::parse(json::to_json_text(value)));
  return read_message(node);
}

json::JsonResult<DocumentAgentModelToolCall> read_tool_call_value(const Json& value) {
  const json::Node node = TRY(json::parse(json::to_json_text(value)));
  return read_tool_call(node);
}

}  // namespace orvo::core::agent_protocol
