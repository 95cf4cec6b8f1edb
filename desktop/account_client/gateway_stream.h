#pragma once
// The reading of a streamed model reply: server-sent events fed piece by piece
// into a GatewaySseAccumulator, which gathers the "delta" texts, notes the
// "done" and "error" events, and at the end assembles the reduced envelope
// {"message":{"content":...}}. Any break of the protocol stops the read.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/gateway/gateway_reply.h"
#include "core/gateway/sse_frame.h"
#include "core/text/secret_text.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/http/http_transport.h"

namespace orvo::desktop::account {

inline constexpr std::size_t kMaxPendingEventBytes = 262'144;
inline constexpr std::size_t kMaxStreamTextBytes = 16'777'216;

// A failed model call: the error and the gateway's request id when one was found.
struct GatewayFailure {
  AccountClientError error;
  std::optional<std::string> request_id;
};

// One notification that text arrived; it carries no data.
struct GatewayStreamProgress {};
using GatewayProgressCallback = std::function<void(GatewayStreamProgress)>;

// The event framing, shared with the own-key provider's streams.
using core::gateway::find_sse_event_end;
using core::gateway::parse_sse_event;
using core::gateway::SseEvent;

// The content type up to the first ";", trimmed, must be text/event-stream
// (ASCII case ignored); else InvalidResponse.
[[nodiscard]] AccountResult<void> require_sse_content_type(const std::optional<std::string>& content_type);

class GatewaySseAccumulator {
 public:
  explicit GatewaySseAccumulator(GatewayProgressCallback progress = {}) : m_progress(std::move(progress)) {}

  // One piece of the body; the answer tells the transport whether to go on.
  [[nodiscard]] http::SinkVerdict feed(std::string_view piece);

  // The reply, or the failure with the best request id known (the stream's,
  // else `header_request_id`).
  [[nodiscard]] std::expected<core::gateway::GatewayResponse, GatewayFailure> finish(
      const std::optional<std::string>& header_request_id);

  // What the sink answered last when it stopped the read.
  [[nodiscard]] std::optional<http::SinkVerdict> stopped() const { return m_stopped; }
  [[nodiscard]] std::size_t progress_count() const { return m_progress_count; }

 private:
  http::SinkVerdict apply(std::string_view event);
  http::SinkVerdict violation();

  GatewayProgressCallback m_progress;
  core::SecretText m_pending;
  core::SecretText m_content;
  std::optional<std::string> m_request_id;
  bool m_done = false;
  bool m_error_seen = false;
  bool m_violation = false;
  std::optional<AccountClientError> m_error;
  std::optional<http::SinkVerdict> m_stopped;
  std::size_t m_progress_count = 0;
};

}  // namespace orvo::desktop::account
