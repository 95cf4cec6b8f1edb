/*
 * Carries the tool calls of an MCP client to the application over its local socket. A bridge is
 * created once with the integration's secret, a session id and the socket path; a call is first
 * prepared, which checks the tool name and arguments, and then sent. Each call opens its own
 * connection, starting the application if nobody listens, writes one frame and reads one back. Bad
 * names and parameters come back as refusals, while failures of the exchange become tool results
 * marked as errors.
 */
#include "desktop/mcp_server/mcp_bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/local_agent/broker_records.h"
#include "core/local_agent/local_agent_arguments.h"
#include "core/local_agent/local_agent_integration_view.h"
#include "core/result.h"
#include "desktop/config/app_config.h"
#include "desktop/mcp_server/app_launcher.h"
#include "desktop/mcp_server/mcp_catalogue.h"
#include "desktop/mcp_server/mcp_texts.h"
#include "desktop/platform/app_data_path.h"
#include "desktop/platform/credential_store/secret_service_store.h"
#include "desktop/platform/local_socket/local_agent_socket.h"

namespace orvo::desktop::mcp_server {
namespace {

namespace local_agent = core::local_agent;
using core::json::Node;
using core::json::NodeType;

LocalAgentError error_of(std::string_view code, std::string_view message) {
  return LocalAgentError{std::string(code), std::string(message)};
}

LocalAgentError unavailable(std::string_view message) { return error_of(texts::kAppUnavailable, message); }

// The record read with `read` and written back compact; the reader's
// message on failure.
template <class Read>
std::variant<PreparedToolCall, ToolCallRefusal> read_and_write_back(std::string_view tool,
                                                                    const Node& arguments, Read read) {
  // What is sent on is the text written from the typed record, not the caller's own JSON, so the
  // application sees only what the reader took in.
  auto record = read(arguments);
  if (!record) return ToolCallRefusal{"failed to deserialize parameters: " + record.error().message};
  core::json::JsonWriter out;
  local_agent::write_args(out, *record);
  return PreparedToolCall{std::string(tool), out.take()};
}

// The tool result of one blocking call; a call that throws did not complete.
template <class Call>
std::string settled(Call call) {
  // The result must hold something before the try block assigns it. Exceptions are turned into an
  // error result here, so that a failing call still gives its caller a tool result to answer with.
  LocalAgentResult<Node> outcome = std::unexpected(unavailable(texts::kCallUnfinished));
  try {
    outcome = call();
  } catch (const std::exception&) {
    outcome = std::unexpected(unavailable(texts::kCallUnfinished));
  }
  return tool_result_json(outcome);
}

// Connects, starting the application first when nobody listens.
LocalAgentResult<core::UniqueFd> connect_or_start(const McpBridge& bridge) {
  if (auto connection = platform::local_socket::connect_local_agent_socket(bridge.socket_path)) {
    return *std::move(connection);
  }
  // A launcher set on the bridge replaces the real one; if the launch fails, its error is returned
  // at once without waiting.
  TRY(bridge.launch ? bridge.launch() : start_application_hidden());
  // A successful launch does not mean the socket is listening yet, so the connection is retried
  // every 100 ms for 15 seconds, at most about 150 times. The steady clock keeps the wait
  // unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto connection = platform::local_socket::connect_local_agent_socket(bridge.socket_path)) {
      return *std::move(connection);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(unavailable(texts::kStartTimedOut));
}

}  // namespace

LocalAgentResult<McpBridge> McpBridge::create(std::string_view integration_id) {
  // Checked first because the identifier is used below as the lookup key in the credential store.
  if (!local_agent::valid_local_agent_identifier(integration_id))
    return std::unexpected(error_of(texts::kInvalidRequest, texts::kInvalidGrantId));
  McpBridge bridge;
  bridge.integration_id = std::string(integration_id);
  platform::SecretServiceCredentialStore keyring;
  auto secret = keyring.read(local_agent::kLocalAgentSecretService, integration_id);
  // Two cases share this answer: the store could not be read, and it was read but holds no secret
  // for this integration.
  if (!secret || !*secret) return std::unexpected(error_of(texts::kIntegrationRevoked, texts::kNoSecret));
  bridge.secret = std::move(**secret);
  auto data_dir = platform::app_data_path(config::kBundleIdentifier);
  if (!data_dir) return std::unexpected(unavailable(texts::kNoDataDirectory));
  // Made once per bridge, so all calls through it carry the same session id.
  bridge.session_id = core::new_id();
  auto socket_path = platform::local_socket::local_agent_socket_path(*data_dir);
  if (!socket_path) return std::unexpected(unavailable(texts::kNoSocketPath));
  bridge.socket_path = *std::move(socket_path);
  return bridge;
}

std::optional<ToolCallRefusal> McpBridge::refuse_unknown_tool(std::string_view tool) {
  if (std::find(kToolNames.begin(), kToolNames.end(), tool) == kToolNames.end())
    return ToolCallRefusal{"tool not found"};
  return std::nullopt;
}

std::variant<PreparedToolCall, ToolCallRefusal> McpBridge::prepare(std::string_view tool,
                                                                   const Node* arguments) {
  if (auto unknown = refuse_unknown_tool(tool)) return *std::move(unknown);
  Node empty;
  empty.type = NodeType::Object;
  // Absent arguments and a JSON null are both read as an empty object, so the readers below decide
  // what a call without arguments means.
  const Node& given = arguments != nullptr && !arguments->is_null() ? *arguments : empty;
  // This tool takes no arguments; whatever the caller gave is ignored and an empty object is sent.
  if (tool == "workspace_status") return PreparedToolCall{std::string(tool), "{}"};
  if (tool == "list_documents")
    return read_and_write_back(tool, given, local_agent::read_list_documents_args);
  if (tool == "search_documents")
    return read_and_write_back(tool, given, local_agent::read_search_documents_args);
  if (tool == "read_document") return read_and_write_back(tool, given, local_agent::read_read_document_args);
  if (tool == "create_draft") return read_and_write_back(tool, given, local_agent::read_create_draft_args);
  if (tool == "get_change_request")
    return read_and_write_back(tool, given, local_agent::read_get_change_request_args);
  // Every name not matched above is read as a patch proposal. That holds only because unknown
  // names were refused at the top; a name added to kToolNames needs its own branch before this
  // line.
  return read_and_write_back(tool, given, local_agent::read_propose_patch_args);
}

LocalAgentResult<Node> McpBridge::call_blocking(std::string_view operation,
                                                std::string_view arguments_json) const {
  // The request text contains the integration's secret, which is why it is held as SecretText and
  // not as a plain string.
  const core::SecretText request(
      local_agent::broker_request_text(session_id, integration_id, secret.view(), operation, arguments_json));
  return exchange(&request);
}

LocalAgentResult<Node> McpBridge::exchange(const core::SecretText* request) const {
  // Connecting comes before the request is looked at, so even a call that cannot be sent starts
  // the application, and a failure to connect is reported ahead of kCannotSend.
  core::UniqueFd connection = TRY(connect_or_start(*this));
  // A request over one frame is refused here, with nothing written: the
  // application could not read it.
  if (request == nullptr || request->size() > local_agent::kMaxBrokerFrameBytes ||
      !platform::local_socket::write_frame(connection.get(), request->view())) {
    return std::unexpected(unavailable(texts::kCannotSend));
  }
  auto body = platform::local_socket::read_frame(connection.get());
  if (!body) return std::unexpected(unavailable(texts::kNoValidResponse));
  auto response = local_agent::read_broker_response(*body);
  if (!response) return std::unexpected(unavailable(texts::kNoValidResponse));
  // The error is looked at first, so a response with both an error and a result counts as failed;
  // one with neither is reported as incomplete.
  if (response->error) return std::unexpected(*std::move(response->error));
  if (response->result) return *std::move(response->result);
  return std::unexpected(unavailable(texts::kIncompleteResponse));
}

std::string McpBridge::call(std::string_view operation, std::string_view arguments_json) const {
  return settled([&] { return call_blocking(operation, arguments_json); });
}

// Follows the same path as call but with no request text: once connected, exchange answers
// kCannotSend without writing anything.
std::string McpBridge::call_unkept() const {
  return settled([&] { return exchange(nullptr); });
}

std::string tool_result_json(const LocalAgentResult<Node>& outcome) {
  nlohmann::json structured;
  if (outcome) {
    structured = core::json::to_value(*outcome);
    // MCP requires structuredContent to be an object, so any other value is wrapped: [1,2] becomes
    // {"result":[1,2]}. An object passes through unchanged.
    if (!structured.is_object()) {
      nlohmann::json wrapped = nlohmann::json::object();
      wrapped["result"] = std::move(structured);
      structured = std::move(wrapped);
    }
  } else {
    structured = nlohmann::json::object();
    structured["code"] = outcome.error().code;
    structured["message"] = outcome.error().message;
  }
  core::json::JsonWriter text_of;
  // Serialised once and used twice, so both forms agree: as an escaped string in the content text
  // and as raw JSON in structuredContent. For {"a":1} the text is "{\"a\":1}" and the structured
  // part is {"a":1}.
  text_of.value(structured);
  core::json::JsonWriter out;
  out.begin_object();
  out.key("content").begin_array().begin_object();
  out.key("type").string("text").key("text").string(text_of.text());
  out.end_object().end_array();
  out.key("structuredContent").raw(text_of.text());
  out.key("isError").boolean(!outcome);
  out.end_object();
  return out.take();
}

}  // namespace orvo::desktop::mcp_server
