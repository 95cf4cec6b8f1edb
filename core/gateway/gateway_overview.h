#pragma once
// The AI gateway's overview of the signed-in account: its mode (personal or
// organization), plan, usage and agent capabilities. One strict reader (a
// key a record does not define, a key given twice or a missing required key,
// at any depth, makes the body unreadable; integers must fit their width),
// the checks that decide whether an overview read is valid for its mode, and
// the writer of the front-end's JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::core::gateway {

struct GatewayCoverageLimits {
  std::uint64_t max_resources = 0;
  std::uint64_t max_units = 0;
  std::uint64_t max_fragments = 0;
  std::uint64_t max_text_utf8_bytes = 0;
  std::uint64_t max_model_calls = 0;
  std::uint64_t max_active_ms = 0;
  friend bool operator==(const GatewayCoverageLimits&, const GatewayCoverageLimits&) = default;
};

struct GatewayAgentCapabilities {
  std::vector<std::string> client_tool_loop_versions;
  std::vector<std::string> resource_workspace_versions;
  std::vector<std::string> coverage_execution_versions;
  std::uint64_t max_tools = 0;
  std::uint64_t max_tool_calls_per_turn = 0;
  std::uint64_t max_request_bytes = 0;
  std::uint64_t max_messages = 0;
  std::uint64_t max_input_tokens = 0;
  std::uint64_t max_output_tokens = 0;
  bool supports_tool_call_streaming = false;
  std::string input_token_estimation;
  std::optional<GatewayCoverageLimits> coverage_limits;
  friend bool operator==(const GatewayAgentCapabilities&, const GatewayAgentCapabilities&) = default;
};

struct GatewayPersonalEntitlements {
  std::string plan_code;
  std::string model;
  std::uint64_t daily_request_limit = 0;
  std::uint32_t requests_per_minute = 0;
  std::uint32_t max_output_tokens = 0;
  friend bool operator==(const GatewayPersonalEntitlements&, const GatewayPersonalEntitlements&) = default;
};

struct GatewayPersonalUsage {
  std::string usage_date;
  std::uint64_t request_count = 0;
  std::uint64_t daily_request_limit = 0;
  std::string reset_at;
  friend bool operator==(const GatewayPersonalUsage&, const GatewayPersonalUsage&) = default;
};

struct GatewayPersonalOverview {
  GatewayPersonalEntitlements entitlements;
  GatewayPersonalUsage usage;
  friend bool operator==(const GatewayPersonalOverview&, const GatewayPersonalOverview&) = default;
};

struct GatewayEntitlements {
  std::string plan_code;
  std::string model;
  std::uint64_t monthly_token_limit = 0;
  std::uint32_t requests_per_minute = 0;
  std::uint32_t max_output_tokens = 0;
  friend bool operator==(const GatewayEntitlements&, const GatewayEntitlements&) = default;
};

struct GatewayUsage {
  std::string organization_id;
  std::string usage_month;
  std::uint64_t request_count = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t estimated_cost_micros = 0;
  std::uint64_t reserved_tokens = 0;
  std::uint64_t monthly_token_limit = 0;
  friend bool operator==(const GatewayUsage&, const GatewayUsage&) = default;
};

struct GatewayOrganizationOverview {
  std::string organization_id;
  std::string organization_name;
  std::string product_status;
  std::string access_status;
  std::optional<GatewayEntitlements> entitlements;
  std::optional<GatewayUsage> usage;
  friend bool operator==(const GatewayOrganizationOverview&, const GatewayOrganizationOverview&) = default;
};

struct GatewayOverview {
  std::string mode;
  std::string user_id;
  std::optional<GatewayPersonalOverview> personal;
  std::optional<GatewayOrganizationOverview> organization;
  std::optional<GatewayAgentCapabilities> agent_capabilities;
  friend bool operator==(const GatewayOverview&, const GatewayOverview&) = default;
};

// The overview in a reply body; nothing when the body is unreadable.
[[nodiscard]] std::optional<GatewayOverview> read_gateway_overview(std::string_view body);

// Whether the overview is valid for the user who asked and the organization
// id sent with the request (if any).
[[nodiscard]] bool check_gateway_overview(const GatewayOverview& overview, std::string_view user_id,
                                          const std::optional<std::string>& organization_id);

// The capabilities check against the entitled maximum of output tokens;
// absent capabilities pass.
[[nodiscard]] bool validate_gateway_agent_capabilities(
    const std::optional<GatewayAgentCapabilities>& capabilities, std::uint32_t entitled_max_output_tokens);
// At most 16 labels, each 1-64 bytes of ASCII, not blank, no control
// character, none repeated.
[[nodiscard]] bool valid_capability_versions(const std::vector<std::string>& labels);
// Not blank after trimming, at most `max_bytes`, no C0 or C1 control character.
[[nodiscard]] bool valid_display_text(std::string_view text, std::size_t max_bytes);
// "YYYY-MM-DD" naming a day that exists.
[[nodiscard]] bool valid_calendar_date(std::string_view text);

// The front-end's JSON form (compact; "personal" and "organization" always
// written, "agentCapabilities" only when present).
[[nodiscard]] std::string write_gateway_overview(const GatewayOverview& overview);

}  // namespace orvo::core::gateway
