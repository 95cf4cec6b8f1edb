#pragma once
// The records exchanged on the local-agent broker socket between the MCP
// server process and the running application, and the frame around them: a
// 4-byte big-endian length, then that many bytes of compact JSON. The MCP
// side writes requests and reads responses; the application reads requests
// and writes responses. Pure: the socket I/O is the callers'.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_error.h"
#include "core/json/json_reader.h"
#include "core/local_agent/local_agent_reading.h"

namespace orvo::core::local_agent {

// The only broker protocol version either side speaks.
inline constexpr std::uint32_t kBrokerProtocolVersion = 1;
// A frame body holds 1 to 2 MiB.
inline constexpr std::size_t kMaxBrokerFrameBytes = 2'097'152;
// Session and integration identifiers (and request ids) hold at most this.
inline constexpr std::size_t kMaxLocalAgentIdentifierBytes = 128;

struct BrokerRequest {
  std::uint32_t protocol_version = kBrokerProtocolVersion;
  std::string session_id;
  std::string integration_id;
  std::string secret;
  std::string operation;
  json::Node arguments;  // any JSON value, carried unexamined
};

// Six members, all required, a repeated one refused, others ignored; or an
// array of the six values in declared order. The JSON reader's depth limit
// applies.
[[nodiscard]] json::JsonResult<BrokerRequest> read_broker_request(std::string_view text);
// Compact, members in declared order; `arguments_json` is a JSON text this
// program wrote, inserted as it is.
[[nodiscard]] std::string broker_request_text(std::string_view session_id, std::string_view integration_id,
                                              std::string_view secret, std::string_view operation,
                                              std::string_view arguments_json);

// What the application answers: {"result": V} or {"error": {code, message}}.
[[nodiscard]] std::string broker_result_text(const nlohmann::json& result);
[[nodiscard]] std::string broker_error_text(const LocalAgentError& error);

struct BrokerResponse {
  std::optional<json::Node> result;  // null counts as absent
  std::optional<LocalAgentError> error;
};

// Both members optional, null read as absent, other members ignored; an
// error needs both `code` and `message` as texts.
[[nodiscard]] json::JsonResult<BrokerResponse> read_broker_response(std::string_view text);

// True for an identifier the broker accepts: at most 128 bytes, not blank
// after trimming Unicode whitespace, no NUL byte.
[[nodiscard]] bool valid_local_agent_identifier(std::string_view text);
// True for 64 ASCII hexadecimal digits of either case.
[[nodiscard]] bool secret_has_form(std::string_view secret);

// The frame's length prefix and its reading; a length outside 1..2 MiB is
// refused before anything is allocated for the body.
[[nodiscard]] std::array<unsigned char, 4> frame_length_prefix(std::uint32_t length);
[[nodiscard]] std::uint32_t frame_length_of(const std::array<unsigned char, 4>& prefix);
[[nodiscard]] inline bool frame_length_allowed(std::uint64_t length) {
  return length >= 1 && length <= kMaxBrokerFrameBytes;
}

}  // namespace orvo::core::local_agent
