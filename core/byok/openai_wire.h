#pragma once
// The own-key provider's wire format: gateway-shaped model requests become
// OpenAI-compatible chat-completions bodies, and the endpoint's replies (one
// JSON document, or an event stream gathered by ByokSseAccumulator) become
// the gateway's reply envelope, so the rest of the system reads one shape.
// Pure functions; the accumulator belongs to one call.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/byok/byok_error.h"
#include "core/gateway/gateway_reply.h"
#include "core/text/secret_text.h"

namespace orvo::core::byok {

inline constexpr std::size_t kMaxOpenAiMessages = 512;
inline constexpr std::size_t kMaxRequestBodyBytes = 2'097'152;
inline constexpr std::size_t kMaxReplyBytes = 8'388'608;

// The chat-completions body of a gateway-shaped request; the configured model
// always wins, and `stream` replaces any "stream" of the request.
[[nodiscard]] ByokResult<nlohmann::json> openai_request_body(std::string_view model,
                                                             const nlohmann::json& request, bool stream);
// One gateway message as a chat message.
[[nodiscard]] ByokResult<nlohmann::json> openai_message(const nlohmann::json& message);

// The first content-type value must name `expected` (ASCII case ignored,
// parameters allowed) and hold only visible ASCII and tabs.
[[nodiscard]] ByokResult<void> require_content_type(const std::optional<std::string>& content_type,
                                                    std::string_view expected);

// A request id of the own-key route: "byok-" and a new UUID version 7.
[[nodiscard]] std::string new_byok_request_id();

// A JSON chat-completions reply as the gateway's envelope.
[[nodiscard]] ByokResult<gateway::GatewayResponse> normalize_json_response(std::string_view body,
                                                                           std::string_view model);

// The compatibility check's one required tool call.
[[nodiscard]] ByokResult<void> validate_required_tool_call(const std::optional<std::string>& finish_reason,
                                                           std::span<const nlohmann::json> tool_calls);

// Gathers a streamed chat-completions reply: content deltas joined, the
// finish reason, the end marker. Every buffer is wiped when released.
class ByokSseAccumulator {
 public:
  using Progress = std::function<void()>;

  // One received chunk; `progress` runs once per event that added text.
  [[nodiscard]] ByokResult<void> push(std::string_view chunk, const Progress& progress);
  // The envelope, after the body ended.
  [[nodiscard]] ByokResult<gateway::GatewayResponse> finish(std::string_view model) &&;

  [[nodiscard]] std::uint64_t received() const { return m_received; }

 private:
  ByokResult<void> handle(std::string_view event, const Progress& progress);

  SecretText m_pending;
  SecretText m_content;
  std::optional<std::string> m_finish_reason;
  std::uint64_t m_received = 0;
  bool m_done = false;
};

}  // namespace orvo::core::byok
