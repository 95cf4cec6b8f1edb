/*
 * Translates both directions of a chat-completions call: gateway-shaped JSON into a request body,
 * and a whole or streamed reply into the gateway's envelope. For a stream, the caller gives push()
 * each chunk in order; it cuts complete events out of a pending buffer and passes them to
 * handle(), which collects text, finish reason and end marker. finish() comes after the last chunk
 * and judges what was collected. Both reply paths end in envelope(), which adds the request id. A
 * reply cut off by length has its own error, OutputTruncated, apart from the general
 * ModelIncompatible.
 */
#include "core/byok/openai_wire.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "core/gateway/sse_frame.h"
#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/text/utf8.h"

namespace orvo::core::byok {
namespace {

using E = ByokError;
using nlohmann::json;
namespace cj = core::json;

constexpr std::array<std::string_view, 4> kRoles = {"system", "user", "assistant", "tool"};

bool is_string_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// The gateway's flat id, name and arguments become a call with name and arguments nested under
// "function". The arguments stay a string of JSON text and are not parsed here; other members are
// dropped.
ByokResult<json> openai_tool_call(const json& call) {
  // These checks must come before the lookups below, because operator[] on a const json may not be
  // used with a missing key.
  if (!call.is_object() || !is_string_member(call, "id") || !is_string_member(call, "name") ||
      !is_string_member(call, "arguments")) {
    return std::unexpected(E::ModelIncompatible);
  }
  return json{{"id", call["id"]},
              {"type", "function"},
              {"function", json{{"name", call["name"]}, {"arguments", call["arguments"]}}}};
}

// The schema only has to be present; its content is passed on unchecked.
ByokResult<json> openai_tool(const json& tool) {
  if (!tool.is_object() || !is_string_member(tool, "name") || !tool.contains("inputSchema")) {
    return std::unexpected(E::ModelIncompatible);
  }
  // A missing or non-string description does not fail the tool; an empty text takes its place, so
  // the key is sent in either case.
  json description = is_string_member(tool, "description") ? tool["description"] : json("");
  return json{
      {"type", "function"},
      {"function",
       json{{"name", tool["name"]}, {"description", description}, {"parameters", tool["inputSchema"]}}}};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Usage never makes a reply fail: a missing object, a missing key, -3 or 1.5 each count as 0.
std::uint64_t token_count(const json& reply, const char* key) {
  auto usage = reply.find("usage");
  if (usage == reply.end() || !usage->is_object()) return 0;
  auto value = usage->find(key);
  if (value == usage->end()) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  return 0;  // negative, fractional or not a number
}

// The id goes both into the JSON body and beside it, so it is copied into the body before being
// moved into the response.
gateway::GatewayResponse envelope(json body, std::string request_id) {
  body["requestId"] = request_id;
  gateway::GatewayResponse out;
  out.body = SecretText(cj::to_json_text(body));
  out.request_id = std::move(request_id);
  return out;
}

}  // namespace

ByokResult<json> openai_message(const json& message) {
  if (!message.is_object()) return std::unexpected(E::ModelIncompatible);
  auto role = message.find("role");
  // The comparison is exact, so "User" is refused.
  if (role == message.end() || !role->is_string() ||
      std::find(kRoles.begin(), kRoles.end(), role->get_ref<const std::string&>()) == kRoles.end()) {
    return std::unexpected(E::ModelIncompatible);
  }
  json out = json::object();
  out["role"] = *role;
  auto content = message.find("content");
  // The key is always written, as null when the gateway message has no content, for instance when
  // it carries only tool calls.
  out["content"] = content != message.end() ? *content : json(nullptr);
  if (auto name = message.find("name"); name != message.end()) out["name"] = *name;
  if (auto id = message.find("toolCallId"); id != message.end()) out["tool_call_id"] = *id;
  // A "toolCalls" that is not an array is left out without an error, but one malformed call inside
  // an array fails the whole message.
  if (auto calls = message.find("toolCalls"); calls != message.end() && calls->is_array()) {
    json translated = json::array();
    for (const json& call : *calls) {
      auto one = openai_tool_call(call);
      if (!one) return std::unexpected(one.error());
      translated.push_back(*std::move(one));
    }
    out["tool_calls"] = std::move(translated);
  }
  return out;
}

ByokResult<json> openai_request_body(std::string_view model, const json& request, bool stream) {
  if (!request.is_object()) return std::unexpected(E::ModelIncompatible);
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return std::unexpected(E::ModelIncompatible);
  json translated = json::array();
  for (const json& message : *messages) {
    auto one = openai_message(message);
    if (!one) return std::unexpected(one.error());
    translated.push_back(*std::move(one));
  }
  if (translated.empty() || translated.size() > kMaxOpenAiMessages)
    return std::unexpected(E::ModelIncompatible);
  // Starts from an empty object instead of a copy of the request, so members not named below never
  // reach the endpoint.
  json body = json::object();
  body["model"] = std::string(model);
  body["messages"] = std::move(translated);
  body["stream"] = stream;
  if (auto it = request.find("temperature"); it != request.end()) body["temperature"] = *it;
  if (auto it = request.find("maxOutputTokens"); it != request.end()) body["max_tokens"] = *it;
  if (auto it = request.find("responseFormat"); it != request.end()) {
    if (!it->is_object()) return std::unexpected(E::ModelIncompatible);
    json format = *it;
    // Only the key is renamed: {"type": ..., "jsonSchema": X} becomes {"type": ..., "json_schema":
    // X}. The value is copied out first because erase() invalidates the iterator to it.
    if (auto schema = format.find("jsonSchema"); schema != format.end()) {
      json moved = *schema;
      format.erase(schema);
      format["json_schema"] = std::move(moved);
    }
    body["response_format"] = std::move(format);
  }
  // Tools that are not an array are skipped, unlike a response format of the wrong type, which is
  // refused above.
  if (auto it = request.find("tools"); it != request.end() && it->is_array()) {
    json tools = json::array();
    for (const json& tool : *it) {
      auto one = openai_tool(tool);
      if (!one) return std::unexpected(one.error());
      tools.push_back(*std::move(one));
    }
    body["tools"] = std::move(tools);
  }
  if (auto it = request.find("toolChoice"); it != request.end()) body["tool_choice"] = *it;
  return body;
}

ByokResult<void> require_content_type(const std::optional<std::string>& content_type,
                                      std::string_view expected) {
  if (!content_type) return std::unexpected(E::ModelIncompatible);
  for (char c : *content_type) {
    // Bytes above 0x7E fail on either kind of char: where it is signed they are negative and below
    // 0x20, where it is unsigned they exceed 0x7E.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::unexpected(E::ModelIncompatible);
  }
  // Without a ';' find() gives npos and substr() keeps the whole value. "Application/JSON ;
  // charset=utf-8" leaves "Application/JSON", which matches "application/json" in the loop below.
  std::string_view media = trim_ascii(std::string_view(*content_type).substr(0, content_type->find(';')));
  if (media.size() != expected.size()) return std::unexpected(E::ModelIncompatible);
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (ascii_lower(media[i]) != ascii_lower(expected[i])) return std::unexpected(E::ModelIncompatible);
  }
  return {};
}

std::string new_byok_request_id() { return "byok-" + new_id(); }

// Reads only the first choice. Its finish reason is settled before the message is looked at, so a
// truncated reply reports OutputTruncated even if its message is unusable.
ByokResult<gateway::GatewayResponse> normalize_json_response(std::string_view body, std::string_view model) {
  auto parsed = cj::parse_value(body);
  if (!parsed) return std::unexpected(E::ModelIncompatible);
  const json& reply = *parsed;
  if (!reply.is_object()) return std::unexpected(E::ModelIncompatible);
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return std::unexpected(E::ModelIncompatible);
  }
  const json& choice = (*choices)[0];
  auto finish = choice.find("finish_reason");
  if (finish == choice.end() || !finish->is_string()) return std::unexpected(E::ModelIncompatible);
  const std::string& reason = finish->get_ref<const std::string&>();
  if (reason == "length") return std::unexpected(E::OutputTruncated);
  if (reason != "stop" && reason != "tool_calls") return std::unexpected(E::ModelIncompatible);
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return std::unexpected(E::ModelIncompatible);

  json out_message = json::object();
  auto role = message->find("role");
  out_message["role"] = role != message->end() && role->is_string() ? *role : json("assistant");
  auto content = message->find("content");
  out_message["content"] = content != message->end() ? *content : json(nullptr);
  // Tool calls are passed on in the endpoint's nested form, the one validate_required_tool_call
  // reads.
  if (auto calls = message->find("tool_calls"); calls != message->end()) out_message["tool_calls"] = *calls;

  json out = json::object();
  // The name is the caller's `model`, whatever model the reply itself mentions.
  out["model"] = std::string(model);
  out["message"] = std::move(out_message);
  out["finishReason"] = reason;
  out["usage"] = json{{"inputTokens", token_count(reply, "prompt_tokens")},
                      {"outputTokens", token_count(reply, "completion_tokens")}};
  return envelope(std::move(out), new_byok_request_id());
}

ByokResult<void> validate_required_tool_call(const std::optional<std::string>& finish_reason,
                                             std::span<const json> tool_calls) {
  if (tool_calls.size() != 1) return std::unexpected(E::ModelIncompatible);
  const json& call = tool_calls[0];
  if (!call.is_object()) return std::unexpected(E::ModelIncompatible);
  auto function = call.find("function");
  if (function == call.end() || !function->is_object() || !is_string_member(*function, "arguments")) {
    return std::unexpected(E::ModelIncompatible);
  }
  // The arguments are JSON inside a string and need a parse of their own. "{}" passes; "[]" parses
  // but is refused by the object check at the end.
  auto arguments = cj::parse_value((*function)["arguments"].get_ref<const std::string&>());
  if (!arguments) return std::unexpected(E::ModelIncompatible);
  // An empty optional compares unequal to the text, so a missing finish reason is refused too.
  if (finish_reason != "tool_calls") return std::unexpected(E::ModelIncompatible);
  auto type = call.find("type");
  if (type == call.end() || *type != "function") return std::unexpected(E::ModelIncompatible);
  auto name = function->find("name");
  if (name == function->end() || *name != "byok_compatibility_check")
    return std::unexpected(E::ModelIncompatible);
  if (!arguments->is_object()) return std::unexpected(E::ModelIncompatible);
  return {};
}

ByokResult<void> ByokSseAccumulator::push(std::string_view chunk, const Progress& progress) {
  // Saturating addition: a plain sum could wrap to a small number and slip under the cap. The
  // count covers raw bytes, framing included, and never goes down, so once the cap is passed each
  // later push fails as well.
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  m_received = chunk.size() > limit - m_received ? limit : m_received + chunk.size();
  if (m_received > kMaxReplyBytes) return std::unexpected(E::ResponseTooLarge);
  m_pending.buffer().append(chunk);
  // One chunk may hold several events or only part of one; an incomplete tail stays pending for
  // the next push. For "data: x", a blank line and "data", an end of (7, 2) hands over 7 bytes,
  // erases 9 and leaves "data".
  while (m_pending.size() >= 2) {
    auto end = gateway::find_sse_event_end(m_pending.view());
    if (!end) break;
    // Copied out before the erase, which shifts the buffer and would leave a view pointing at
    // other bytes.
    SecretText event(std::string(m_pending.view().substr(0, end->first)));
    m_pending.buffer().erase(0, end->first + end->second);
    auto handled = handle(event.view(), progress);
    if (!handled) return handled;
  }
  return {};
}

ByokResult<void> ByokSseAccumulator::handle(std::string_view event_text, const Progress& progress) {
  // UTF-8 is checked per event and not per chunk, because a chunk may end in the middle of a
  // character.
  if (!text::is_valid_utf8(event_text)) return std::unexpected(E::ModelIncompatible);
  gateway::SseEvent event = gateway::parse_sse_event(event_text);
  if (event.data.empty()) return {};
  if (event.data.view() == "[DONE]") {
    m_done = true;
    return {};
  }
  // Placed after the two early returns, so once the end marker has arrived an event without data
  // or a second "[DONE]" still passes, while further data is refused.
  if (m_done) return std::unexpected(E::ModelIncompatible);
  auto parsed = cj::parse_value(event.data.view());
  if (!parsed || !parsed->is_object()) return std::unexpected(E::ModelIncompatible);
  auto choices = parsed->find("choices");
  if (choices == parsed->end() || !choices->is_array() || choices->empty()) {
    return std::unexpected(E::ModelIncompatible);
  }
  const json& choice = (*choices)[0];
  if (!choice.is_object()) return {};
  if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
    auto content = delta->find("content");
    if (content != delta->end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      const std::string& piece = content->get_ref<const std::string&>();
      if (m_content.size() + piece.size() > kMaxReplyBytes) return std::unexpected(E::ResponseTooLarge);
      m_content.buffer().append(piece);
      // The callback may be empty, and calling an empty std::function would throw.
      if (progress) progress();
    }
  }
  if (auto finish = choice.find("finish_reason"); finish != choice.end() && finish->is_string()) {
    const std::string& reason = finish->get_ref<const std::string&>();
    // The same reason may be repeated; a different one contradicts the first and fails the stream.
    if (m_finish_reason && *m_finish_reason != reason) return std::unexpected(E::ModelIncompatible);
    m_finish_reason = reason;
  }
  return {};
}

// The && qualifier makes the caller write std::move(accumulator).finish(model), marking the
// accumulator as used up.
ByokResult<gateway::GatewayResponse> ByokSseAccumulator::finish(std::string_view model) && {
  // An event that never got its closing blank line is still pending here. A stream ending in
  // "data: [DONE]" without that line is therefore refused, while stray line breaks are accepted.
  for (char c : m_pending.view()) {
    if (!is_ascii_space(c)) return std::unexpected(E::ModelIncompatible);
  }
  if (!m_done) return std::unexpected(E::ModelIncompatible);
  if (m_finish_reason == "length") return std::unexpected(E::OutputTruncated);
  // "tool_calls" is refused here, unlike in normalize_json_response, because handle() gathers only
  // text. A missing reason fails as well.
  if (m_finish_reason != "stop") return std::unexpected(E::ModelIncompatible);
  if (text::is_blank(m_content.view())) {
    return std::unexpected(E::ModelIncompatible);
  }
  json out = json::object();
  out["model"] = std::string(model);
  out["message"] = json{{"content", m_content.str()}};
  out["finishReason"] = "stop";
  // handle() collects no usage from the stream, so both counts are written as zero.
  out["usage"] = json{{"inputTokens", 0}, {"outputTokens", 0}};
  return envelope(std::move(out), new_byok_request_id());
}

}  // namespace orvo::core::byok
