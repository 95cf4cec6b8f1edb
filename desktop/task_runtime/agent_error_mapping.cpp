/*
 * Turns a failed agent model call, or the failure reason of a document-agent run, into a
 * CommandError. Both overloads of agent_generation_error_with_context end in map_error, which
 * picks a text by error kind and unwraps a gateway request by calling itself on the source.
 * document_agent_failure_error takes the same path with an error built from a kind alone, except
 * for two resource reasons that become plain command errors. Debug mode changes the wording of a
 * message, not its code.
 */
#include "desktop/task_runtime/agent_error_mapping.h"

#include <fmt/format.h>

#include "desktop/client_debug/client_debug.h"
#include "desktop/document_agent_runtime/document_agent_texts.h"
#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::quick_task::AgentClientError;
using core::quick_task::AgentClientErrorKind;

bool debug_on(const client_debug::ClientDebugRuntime* debug) { return debug != nullptr && debug->enabled(); }

// Which request a failure belongs to: the gateway's log id when there is one,
// else the client's request id.
std::optional<std::string> association(const std::optional<std::string>& gateway_request_id,
                                       const std::optional<std::string>& model_call_id) {
  // The templates go through fmt::runtime, so their placeholders are not checked against the
  // arguments at compile time; a mismatch throws when the message is built.
  if (gateway_request_id) return fmt::format(fmt::runtime(texts::kServerLogId), *gateway_request_id);
  if (model_call_id) return fmt::format(fmt::runtime(texts::kClientRequestIdOnly), *model_call_id);
  return std::nullopt;
}

// Two sets of ids meet here: the message names those of the error itself, while the diagnostic
// gets `ids`, which under a gateway request are the wrapper's.
CommandError invalid_generation(const client_debug::ClientDebugRuntime* debug, const AgentClientError& error,
                                const std::optional<AgentRequestIds>& ids) {
  const texts::AgentErrorText& text = texts::kGenerationFailed;
  if (!debug_on(debug)) return diagnosed_agent_error(text.code, text.message, text.event_code, ids);
  const std::string linked = association(error.gateway_request_id(), error.model_call_id())
                                 .value_or(std::string(texts::kNoRequestIds));
  const std::string_view reason = core::quick_task::invalid_generation_text(error.reason());
  std::string message;
  // The log path and record are named only when the error carries a record id; without one there
  // is no entry to point to.
  if (error.client_debug_record_id()) {
    message = fmt::format(fmt::runtime(texts::kInvalidGenerationLogged), reason, linked,
                          debug->settings().log_path, *error.client_debug_record_id());
  } else {
    message = fmt::format(fmt::runtime(texts::kInvalidGenerationNotLogged), reason, linked);
  }
  return diagnosed_agent_error(text.code, message, text.event_code, ids);
}

// For a gateway request `ids` is ignored and the request's own ids apply to everything beneath it.
// With debug on, a request with log id g1 and call id c1 around a RateLimited error gets the
// RateLimited text, a diagnostic with both ids, and a suffix naming g1, since association prefers
// the log id.
CommandError map_error(const client_debug::ClientDebugRuntime* debug, const AgentClientError& error,
                       const std::optional<AgentRequestIds>& ids) {
  switch (error.kind()) {
    case AgentClientErrorKind::GatewayRequest: {
      const AgentRequestIds wrapper{error.model_call_id().value_or(std::string()),
                                    error.gateway_request_id()};
      const AgentClientError* source = error.source();
      CommandError mapped =
          source != nullptr
              ? map_error(debug, *source, wrapper)
              : diagnosed_agent_error(texts::kGenerationFailed.code, texts::kGenerationFailed.message,
                                      texts::kGenerationFailed.event_code, wrapper);
      if (!debug_on(debug)) return mapped;
      // The client id counts as present even when it is an empty string, so association returns a
      // value here and the dereference holds.
      const std::string linked = *association(wrapper.remote_request_id, wrapper.client_request_id);
      return mapped.with_message_suffix(std::string(texts::kDebugAssociationPrefix) + linked);
    }
    case AgentClientErrorKind::InvalidGeneration: return invalid_generation(debug, error, ids);
    case AgentClientErrorKind::OutputLimitExceeded: {
      // The kind's numeric value is the index, so the table has to keep the order of the enum.
      // This entry is a template that takes the estimate first, then the limit.
      const texts::AgentErrorText& text = texts::kAgentErrorTexts[static_cast<std::size_t>(error.kind())];
      const std::string message = fmt::format(fmt::runtime(text.message), error.estimated_output_tokens(),
                                              error.output_token_limit());
      // The estimate concerns the request as planned, not a call that was made.
      return diagnosed_agent_error(text.code, message, text.event_code, std::nullopt);
    }
    default: {
      const texts::AgentErrorText& text = texts::kAgentErrorTexts.at(static_cast<std::size_t>(error.kind()));
      return diagnosed_agent_error(text.code, text.message, text.event_code, ids);
    }
  }
}

}  // namespace

CommandError agent_generation_error_with_context(AgentClientError error,
                                                 const std::optional<AgentRequestIds>& ids) {
  return agent_generation_error_with_context(client_debug::runtime(), std::move(error), ids);
}

CommandError agent_generation_error_with_context(const client_debug::ClientDebugRuntime* debug,
                                                 AgentClientError error,
                                                 const std::optional<AgentRequestIds>& ids) {
  return map_error(debug, error, ids);
}

CommandError document_agent_failure_error(core::agent_run::DocumentAgentTaskFailureReason reason) {
  using Reason = core::agent_run::DocumentAgentTaskFailureReason;
  const auto model_error = [](AgentClientErrorKind kind) {
    return agent_generation_error_with_context(AgentClientError::of(kind), std::nullopt);
  };
  switch (reason) {
    case Reason::ByokNotConfigured: return model_error(AgentClientErrorKind::ByokNotConfigured);
    case Reason::ByokCredentialUnavailable:
      return model_error(AgentClientErrorKind::ByokCredentialUnavailable);
    case Reason::ByokRequestRejected: return model_error(AgentClientErrorKind::ByokRequestRejected);
    case Reason::ByokRateLimited: return model_error(AgentClientErrorKind::ByokRateLimited);
    case Reason::ByokModelIncompatible: return model_error(AgentClientErrorKind::ByokInvalidResponse);
    case Reason::ByokContextTooLarge: return model_error(AgentClientErrorKind::ByokContextTooLarge);
    case Reason::ResourceStale: {
      const auto& text = document_agent_runtime::texts::kResourceStale;
      return CommandError::make(text.code, text.message);
    }
    case Reason::CoverageIncomplete: {
      const auto& text = document_agent_runtime::texts::kCoverageIncomplete;
      return CommandError::make(text.code, text.message);
    }
    // Internal rather than the kind of the same name: the InvalidGeneration branch of map_error
    // can explain which check failed, and here only the run's reason is known.
    case Reason::InvalidGeneration: return model_error(AgentClientErrorKind::Internal);
    case Reason::AccessDenied: return model_error(AgentClientErrorKind::AccessDenied);
    case Reason::RateLimited: return model_error(AgentClientErrorKind::RateLimited);
    case Reason::RequestRejected: return model_error(AgentClientErrorKind::RequestRejected);
    case Reason::ContextTooLarge: return model_error(AgentClientErrorKind::ContextTooLarge);
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a new reason; a value the cases do not cover ends here.
  return model_error(AgentClientErrorKind::Internal);
}

}  // namespace orvo::desktop::task_runtime
