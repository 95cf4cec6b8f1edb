#include "core/agent_protocol/document_agent_model.h"

#include <nlohmann/json.hpp>

#include <array>

namespace orvo::core::agent_protocol {
namespace {

constexpr std::array<std::string_view, 8> kRunFailureCodes = {
    "byok_not_configured",     "byok_credential_unavailable", "byok_request_rejected", "byok_rate_limited",
    "byok_model_incompatible", "byok_context_too_large",      "resource_stale",        "coverage_incomplete",
};

}  // namespace

std::optional<std::string_view> run_failure_code(DocumentAgentModelFailure failure) {
  const auto code = static_cast<std::size_t>(failure);
  if (code < kRunFailureCodes.size()) return kRunFailureCodes[code];
  return std::nullopt;
}

bool fails_run(DocumentAgentModelFailure failure) {
  return run_failure_code(failure).has_value() || failure == DocumentAgentModelFailure::Rejected;
}

DocumentAgentPrepareResult prepare_request(std::string_view model_call_id,
                                           const DocumentAgentModelRequest& request) {
  auto value = request_value(request);
  if (!value) return std::unexpected(DocumentAgentPrepareFailure{});
  return PreparedDocumentAgentRequest{std::string(model_call_id),
                                      std::make_shared<const nlohmann::json>(*std::move(value))};
}

}  // namespace orvo::core::agent_protocol
