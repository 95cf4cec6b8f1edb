#pragma once
// What every model call hands back (GatewayResponse) and the readers of the
// AI gateway's reply bodies: the request id (1-160 ASCII letters, digits, "_"
// and "-"; any other value is never used as one) and the error code of a
// refused request (1-80 of the same characters).

#include <optional>
#include <string>
#include <string_view>

#include "core/text/secret_text.h"

namespace orvo::core::gateway {

struct GatewayResponse {
  SecretText body;  // the reply envelope as JSON bytes
  std::optional<std::string> request_id;
};

[[nodiscard]] bool is_gateway_request_id(std::string_view text);
[[nodiscard]] bool is_gateway_error_code(std::string_view text);

// The header value when it obeys the request-id rule.
[[nodiscard]] std::optional<std::string> validated_gateway_request_id(
    const std::optional<std::string>& header);
// "requestId" of the body when the body has that key, else "error"."requestId",
// when it is a string obeying the rule; nothing for a body that is not JSON.
[[nodiscard]] std::optional<std::string> extract_gateway_request_id(std::string_view body);
// "error"."code" when it is a string obeying the error-code rule.
[[nodiscard]] std::optional<std::string> extract_gateway_error_code(std::string_view body);

}  // namespace orvo::core::gateway
