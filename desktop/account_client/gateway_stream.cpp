/*
 * Turns a model reply that arrives as server-sent events into a single JSON body, or into the
 * failure that ended it. The transport hands raw pieces to feed(), which buffers them, cuts off
 * complete events and passes each to apply(). There the event's name drives a small state: text
 * grows until "done" or "error" arrives, and an event out of order breaks the protocol. finish()
 * is called once after the last piece and judges that state; it also clears the text, so it cannot
 * be repeated.
 */
#include "desktop/account_client/gateway_stream.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "core/json/json_reader.h"
#include "core/text/utf8.h"

namespace orvo::desktop::account {
namespace {

using http::SinkVerdict;
using E = AccountClientError;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Returns null for a value that is not an object as well as for a missing key, so lookups can be
// chained without a type check in between.
const core::json::Node* member(const core::json::Node& object, std::string_view key) {
  if (object.type != core::json::NodeType::Object) return nullptr;
  for (const core::json::Member& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Looks for the string at error.code. If it is missing, not a string or not one of the codes
// below, the gateway counts as unavailable.
AccountClientError stream_error(const core::json::Node& data) {
  const core::json::Node* error = member(data, "error");
  const core::json::Node* code = error != nullptr ? member(*error, "code") : nullptr;
  std::string_view text = code != nullptr && code->type == core::json::NodeType::String
                              ? std::string_view(code->text)
                              : std::string_view();
  if (text == "MODEL_OUTPUT_TRUNCATED") return E::OutputTruncated;
  if (text == "DAILY_QUOTA_EXHAUSTED") return E::AgentQuotaExceeded;
  if (text == "MODEL_INPUT_TOO_LARGE") return E::ContextTooLarge;
  return E::GatewayUnavailable;
}

}  // namespace

AccountResult<void> require_sse_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return std::unexpected(E::InvalidResponse);
  // Parameters are cut off and case is ignored, so "Text/Event-Stream; charset=utf-8" passes.
  // Without a ";" find() gives npos and substr() keeps the whole value.
  std::string_view media = trim(std::string_view(*content_type).substr(0, content_type->find(';')));
  constexpr std::string_view kEventStream = "text/event-stream";
  if (media.size() != kEventStream.size()) return std::unexpected(E::InvalidResponse);
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (ascii_lower(media[i]) != kEventStream[i]) return std::unexpected(E::InvalidResponse);
  }
  return {};
}

// Sets both marks: m_violation makes finish() fail, and m_stopped tells the dispatch that the
// accumulator, not the network, ended the transfer.
SinkVerdict GatewaySseAccumulator::violation() {
  m_violation = true;
  m_stopped = SinkVerdict::ProtocolViolation;
  return SinkVerdict::ProtocolViolation;
}

SinkVerdict GatewaySseAccumulator::feed(std::string_view piece) {
  m_pending.buffer().append(piece);
  while (m_pending.size() >= 2) {
    auto end = find_sse_event_end(m_pending.view());
    if (!end) {
      // The limit applies only to an event still lacking its end. A large piece made of many
      // complete events is worked off first and does not count against it.
      if (m_pending.size() <= kMaxPendingEventBytes) return SinkVerdict::Continue;
      return violation();
    }
    core::SecretText event(std::string(m_pending.view().substr(0, end->first)));
    // Removes the event together with its terminator: 40 bytes of text and a 2-byte end take 42
    // bytes off the buffer.
    m_pending.buffer().erase(0, end->first + end->second);
    // Checked per complete event, not per piece, because a piece may end in the middle of a
    // multi-byte character.
    if (!core::text::is_valid_utf8(event.view())) return violation();
    SinkVerdict verdict = apply(event.view());
    if (verdict != SinkVerdict::Continue) return verdict;
  }
  return SinkVerdict::Continue;
}

SinkVerdict GatewaySseAccumulator::apply(std::string_view event_text) {
  SseEvent event = parse_sse_event(event_text);
  const std::optional<std::string>& name = event.name;
  const core::SecretText& data = event.data;
  // Events without a name are skipped before their data is parsed, so they need not hold JSON.
  if (!name) return SinkVerdict::Continue;
  auto parsed = core::json::parse(data.view());
  if (!parsed) return violation();
  const core::json::Node& node = *parsed;
  if (*name == "delta") {
    if (m_done || m_error_seen) return violation();
    const core::json::Node* delta = member(node, "delta");
    const core::json::Node* content = delta != nullptr ? member(*delta, "content") : nullptr;
    if (content != nullptr && content->type == core::json::NodeType::String && !content->text.empty()) {
      // Tested before appending, so the collected text never exceeds the limit; reaching it
      // exactly is allowed. m_violation stays unset, which lets the caller tell this from a
      // protocol error.
      if (m_content.size() + content->text.size() > kMaxStreamTextBytes) {
        m_stopped = SinkVerdict::TooLarge;
        return SinkVerdict::TooLarge;
      }
      m_content.buffer().append(content->text);
      ++m_progress_count;
      if (m_progress) m_progress(GatewayStreamProgress{});
    }
    return SinkVerdict::Continue;
  }
  if (*name == "usage") {
    // The figures are not kept, but the event must still hold valid JSON and come before "done" or
    // "error".
    if (m_done || m_error_seen) return violation();
    return SinkVerdict::Continue;
  }
  if (*name == "error") {
    if (m_done) return violation();
    if (const core::json::Node* id = member(node, "requestId");
        id != nullptr && id->type == core::json::NodeType::String) {
      if (!core::gateway::is_gateway_request_id(id->text)) return violation();
      m_request_id = id->text;
    }
    // Reading goes on after an error event. finish() reports the error later, and until then only
    // a further "error" may follow among the named events.
    m_error = stream_error(node);
    m_error_seen = true;
    return SinkVerdict::Continue;
  }
  if (*name == "done") {
    if (m_done || m_error_seen) return violation();
    const core::json::Node* id = member(node, "requestId");
    // Unlike in an error event, the request id is required here: without a valid one the stream
    // does not count as completed.
    if (id == nullptr || id->type != core::json::NodeType::String ||
        !core::gateway::is_gateway_request_id(id->text)) {
      return violation();
    }
    m_request_id = id->text;
    m_done = true;
    return SinkVerdict::Continue;
  }
  return violation();
}

std::expected<core::gateway::GatewayResponse, GatewayFailure> GatewaySseAccumulator::finish(
    const std::optional<std::string>& header_request_id) {
  std::optional<std::string> request_id = m_request_id ? m_request_id : header_request_id;
  bool trailing = false;
  // Leftover whitespace, such as a final line break, is harmless; anything else is an event that
  // was cut off.
  for (char c : m_pending.view()) trailing = trailing || !is_ascii_space(c);
  if (trailing || !m_done || m_error_seen || m_violation) {
    m_content.clear();
    // Prefers the error the gateway sent; a stream that merely broke off or violated the protocol
    // gives InvalidResponse. Text received so far is discarded, not returned as a partial answer.
    return std::unexpected(GatewayFailure{m_error.value_or(E::InvalidResponse), std::move(request_id)});
  }
  nlohmann::json body = {{"message", {{"content", m_content.str()}}}};
  m_content.clear();
  std::string text;
  // dump() throws on a string that is not valid UTF-8; that becomes an ordinary failure here.
  try {
    text = body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(GatewayFailure{E::InvalidResponse, std::move(request_id)});
  }
  core::gateway::GatewayResponse response{core::SecretText(std::move(text)), std::move(request_id)};
  // The JSON value held the text too; overwrite its copy.
  core::wipe(body["message"]["content"].get_ref<std::string&>());
  return response;
}

}  // namespace orvo::desktop::account
