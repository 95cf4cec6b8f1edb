#pragma once
// GatewayDocumentAgentModel: the document-agent runner's model, sending each
// prepared turn through the task attempt's model access (gateway, or the
// person's own key after the free quota) with a limit of 120 seconds. Every
// received reply is handed to the model-response recorder under the
// operation "documentAgentLoop" (the recording's outcome is ignored), copied
// out, and the received buffer is wiped over its whole capacity before it is
// released. Each account-client error becomes the one-byte failure the
// runner acts on.
//
// Borrows the model access; owns nothing. No lock of its own: dispatch
// blocks its caller, on the runner's thread, until the call has ended.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_protocol/document_agent_model.h"
#include "desktop/account_client/account_client_error.h"

namespace orvo::desktop::agent_model {

class AgentModelContext;

inline constexpr std::string_view kDocumentAgentDebugOperation = "documentAgentLoop";
inline constexpr std::chrono::seconds kDocumentAgentCallTimeout{120};

// The failure of one account-client error.
[[nodiscard]] core::agent_protocol::DocumentAgentModelFailure document_agent_failure(
    account::AccountClientError error);

// Records one model response for client debug (operation, client request id,
// server request id, body); its answer is ignored. The application passes
// client_debug::record_model_response.
using ModelResponseRecorder =
    std::function<void(std::string_view operation, std::string_view client_request_id,
                       const std::optional<std::string>& server_request_id, std::string_view body)>;

class GatewayDocumentAgentModel {
 public:
  GatewayDocumentAgentModel(AgentModelContext& model, ModelResponseRecorder record)
      : m_model(&model), m_record(std::move(record)) {}

  [[nodiscard]] core::agent_protocol::DocumentAgentPrepareResult prepare(
      std::string_view model_call_id, const core::agent_protocol::DocumentAgentModelRequest& request) const;
  [[nodiscard]] core::agent_protocol::DocumentAgentDispatchResult dispatch(
      core::agent_protocol::PreparedDocumentAgentRequest prepared) const;

  // Test hook: sees the received buffer's whole capacity after the wipe,
  // before it is released.
  void TEST_set_wiped_buffer_probe(std::function<void(std::string_view)> probe) {
    m_wiped_probe = std::move(probe);
  }

 private:
  AgentModelContext* m_model;
  ModelResponseRecorder m_record;
  std::function<void(std::string_view)> m_wiped_probe;
};

static_assert(core::agent_protocol::DocumentAgentModel<GatewayDocumentAgentModel>);

}  // namespace orvo::desktop::agent_model
