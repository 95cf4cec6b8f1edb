#pragma once
// The runner's two-step model interface. The runner records a prepared call
// (model call id and request hash) in its journal, then calls `prepare`,
// marks the call dispatched, then calls `dispatch` and parses the body. The
// model is a template parameter of the runner, checked by the concept below:
// no dynamic dispatch.
//
// A failed dispatch is one byte: 0-7 and 10-13 a run failure kind (the run
// fails with it), 8 quota insufficient (the run is interrupted), 9 outcome
// uncertain (the call is recorded as uncertain and the run interrupted), 255
// refused without a kind (the run fails).

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/agent_protocol/model_request.h"
#include "core/agent_run/run_failure_reason.h"

namespace orvo::core::agent_protocol {

enum class DocumentAgentModelFailure : std::uint8_t {
  ByokNotConfigured = 0,
  ByokCredentialUnavailable = 1,
  ByokRequestRejected = 2,
  ByokRateLimited = 3,
  ByokModelIncompatible = 4,
  ByokContextTooLarge = 5,
  ResourceStale = 6,
  CoverageIncomplete = 7,
  QuotaInsufficient = 8,
  Uncertain = 9,
  AccessDenied = 10,
  RateLimited = 11,
  RequestRejected = 12,
  ContextTooLarge = 13,
  Rejected = 255,
};

// The run failure kind of 0-7 and 10-13, nothing for the others.
[[nodiscard]] std::optional<agent_run::DocumentAgentTaskFailureReason> run_failure_reason(
    DocumentAgentModelFailure failure);
// Its terminal-reason code ("byok_not_configured" ... "context_limit_exceeded").
[[nodiscard]] std::optional<std::string_view> run_failure_code(DocumentAgentModelFailure failure);
// Whether the run fails on it (0-7, 10-13 and 255).
[[nodiscard]] bool fails_run(DocumentAgentModelFailure failure);

// What `prepare` hands to `dispatch`: the call's own copy of the model call
// id (its idempotency key) and the request as an in-memory JSON value
// (never null once prepared).
struct PreparedDocumentAgentRequest {
  std::string model_call_id;
  std::shared_ptr<const nlohmann::json> request;
};

// `prepare` fails without detail only when the request cannot be written.
struct DocumentAgentPrepareFailure {
  friend bool operator==(const DocumentAgentPrepareFailure&, const DocumentAgentPrepareFailure&) = default;
};

using DocumentAgentPrepareResult = std::expected<PreparedDocumentAgentRequest, DocumentAgentPrepareFailure>;
// The reply body's bytes.
using DocumentAgentDispatchResult = std::expected<std::string, DocumentAgentModelFailure>;

template <class Model>
concept DocumentAgentModel = requires(Model& model, std::string_view model_call_id,
                                      const DocumentAgentModelRequest& request,
                                      PreparedDocumentAgentRequest prepared) {
  { model.prepare(model_call_id, request) } -> std::same_as<DocumentAgentPrepareResult>;
  { model.dispatch(std::move(prepared)) } -> std::same_as<DocumentAgentDispatchResult>;
};

// The in-memory form of a request bound to its model call id.
[[nodiscard]] DocumentAgentPrepareResult prepare_request(std::string_view model_call_id,
                                                         const DocumentAgentModelRequest& request);

}  // namespace orvo::core::agent_protocol
