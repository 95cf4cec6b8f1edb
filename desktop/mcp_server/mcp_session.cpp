#include "desktop/mcp_server/mcp_session.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "desktop/mcp_server/json_rpc.h"
#include "desktop/mcp_server/mcp_catalogue.h"
#include "desktop/mcp_server/mcp_texts.h"

namespace orvo::desktop::mcp_server {
namespace {

using core::json::Node;
using core::json::NodeType;

const Node* member(const Node& object, std::string_view key) {
  for (const core::json::Member& entry : object.members) {
    if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

std::string compact_json_of(const Node& node) {
  core::json::JsonWriter out;
  out.value(core::json::to_value(node));
  return out.take();
}

std::string initialize_result(std::string_view requested) {
  const bool known =
      std::find(kProtocolVersions.begin(), kProtocolVersions.end(), requested) != kProtocolVersions.end();
  core::json::JsonWriter out;
  out.begin_object();
  out.key("protocolVersion").string(known ? requested : kLatestProtocolVersion);
  out.key("capabilities").begin_object().key("tools").begin_object().end_object().end_object();
  out.key("serverInfo").begin_object().key("name").string(kServerName).key("version").string(kServerVersion);
  out.end_object();
  out.key("instructions").string(kInstructions);
  out.end_object();
  return out.take();
}

// Whether a message came whole or stands in for a line over the limit.
enum class Size : std::uint8_t { Whole, OverTheLimit };

// One `tools/call` between its start and its answer. Settled once: by its
// answer, by a cancellation (no answer) or by the end of the input.
struct PendingCall {
  std::string id_json;
  bool settled = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(McpBridge bridge, int output_fd) : m_bridge(std::move(bridge)), m_writer(output_fd) {}

  void handle_line(const LineReader::Line& line) {
    if (line.oversized) return handle_oversized(*line.oversized);
    if (line.text.find_first_not_of(" \t") == std::string::npos) return;
    auto parsed = core::json::parse(line.text);
    if (!parsed) return send(rpc_error("null", kParseError, "Parse error"));
    if (parsed->type == NodeType::Array) {
      if (parsed->elements.empty()) return send(rpc_error("null", kInvalidRequest, "Invalid Request"));
      for (const Node& element : parsed->elements) handle_message(element);
      return;
    }
    handle_message(*parsed);
  }

  // The input has ended: the calls in flight get `grace` to answer, then
  // each one still open is answered "Connection closed".
  int finish(std::chrono::milliseconds grace) {
    std::unique_lock hold(m_mutex);
    m_idle.wait_for(hold, grace, [this] { return m_running == 0; });
    for (auto& [key, call] : m_calls) {
      if (call->settled) continue;
      call->settled = true;
      send(rpc_error(call->id_json, kConnectionClosed, kConnectionClosedMessage));
    }
    return m_initialized ? 0 : 1;
  }

 private:
  using Calls = std::multimap<std::string, std::shared_ptr<PendingCall>>;

  void send(const std::string& text) {
    // The client has gone: the session cannot go on, and no signal ends
    // the process.
    if (!m_writer.write_line(text)) ::_exit(1);
  }

  // A line over the limit is answered as the same message of a size the
  // application could not take: unreadable JSON as such, a request from
  // what was kept of it, a tool call as too large for the application.
  void handle_oversized(const OversizedMessage& message) {
    switch (message.kind()) {
      case OversizedMessage::Kind::Invalid: return send(rpc_error("null", kParseError, "Parse error"));
      // A batch cannot be answered element by element without its elements.
      case OversizedMessage::Kind::NotObject:
        return send(rpc_error("null", kInvalidRequest, "Invalid Request"));
      case OversizedMessage::Kind::Object: break;
    }
    const std::optional<std::string> stand_in = message.stand_in();
    // An id too long to keep cannot be answered with.
    if (!stand_in) return send(rpc_error("null", kInvalidRequest, "Invalid Request"));
    // What the scan passes and the reader refuses (a number out of range)
    // is unreadable all the same.
    auto parsed = core::json::parse(*stand_in);
    if (!parsed) return send(rpc_error("null", kParseError, "Parse error"));
    handle_message(*parsed, Size::OverTheLimit);
  }

  void handle_message(const Node& message, Size size = Size::Whole) {
    if (message.type != NodeType::Object) return send(rpc_error("null", kInvalidRequest, "Invalid Request"));
    const Node* id = member(message, "id");
    const Node* method = member(message, "method");
    const Node* version = member(message, "jsonrpc");
    const bool valid_id = id == nullptr || id->type == NodeType::String || id->type == NodeType::Integer ||
                          id->type == NodeType::Unsigned || id->type == NodeType::Null;
    const std::string id_json = id != nullptr && valid_id ? compact_json_of(*id) : "null";
    if (method == nullptr) {
      // A response to this server: it sends no requests, so none is awaited.
      if (member(message, "result") != nullptr || member(message, "error") != nullptr) return;
      return send(rpc_error(id_json, kInvalidRequest, "Invalid Request"));
    }
    if (method->type != NodeType::String || version == nullptr || version->type != NodeType::String ||
        version->text != "2.0" || !valid_id) {
      if (id != nullptr) send(rpc_error(id_json, kInvalidRequest, "Invalid Request"));
      return;
    }
    const Node* params = member(message, "params");
    if (id == nullptr) return handle_notification(method->text, params);
    handle_request(id_json, method->text, params, size);
  }

  void handle_notification(std::string_view method, const Node* params) {
    if (method != "notifications/cancelled" || params == nullptr || params->type != NodeType::Object) return;
    const Node* request_id = member(*params, "requestId");
    if (request_id == nullptr) return;
    const std::string key = compact_json_of(*request_id);
    std::lock_guard hold(m_mutex);
    auto [first, last] = m_calls.equal_range(key);
    for (auto it = first; it != last; ++it) it->second->settled = true;
  }

  void handle_request(const std::string& id_json, std::string_view method, const Node* params, Size size) {
    if (method == "initialize") {
      const Node* requested = params != nullptr && params->type == NodeType::Object
                                  ? member(*params, "protocolVersion")
                                  : nullptr;
      if (requested == nullptr || requested->type != NodeType::String)
        return send(rpc_error(id_json, kInvalidParams, "Invalid params"));
      send(rpc_result(id_json, initialize_result(requested->text)));
      std::lock_guard hold(m_mutex);
      m_initialized = true;
      return;
    }
    if (method == "ping") return send(rpc_result(id_json, "{}"));
    if (method == "tools/list") {
      return send(rpc_result(id_json, "{\"tools\":" + std::string(tools_list_json()) + "}"));
    }
    if (method == "tools/call") return start_call(id_json, params, size);
    send(rpc_error(id_json, kMethodNotFound, "Method not found"));
  }

  // Answers the call unless it was settled already, then forgets it.
  void settle(Calls::iterator entry, const std::string& answer) {
    std::lock_guard hold(m_mutex);
    if (!entry->second->settled) {
      entry->second->settled = true;
      send(answer);
    }
    m_calls.erase(entry);
    --m_running;
    m_idle.notify_all();
  }

  void start_call(const std::string& id_json, const Node* params, Size size) {
    const Node* name =
        params != nullptr && params->type == NodeType::Object ? member(*params, "name") : nullptr;
    if (name == nullptr || name->type != NodeType::String)
      return send(rpc_error(id_json, kInvalidParams, "Invalid params"));
    // A line too long to keep lost its arguments: the call goes on as one
    // whose request is over one frame to the application.
    std::optional<PreparedToolCall> call;
    if (size == Size::OverTheLimit) {
      if (auto unknown = McpBridge::refuse_unknown_tool(name->text))
        return send(rpc_error(id_json, kInvalidParams, unknown->message));
    } else {
      auto prepared = McpBridge::prepare(name->text, member(*params, "arguments"));
      if (auto* refusal = std::get_if<ToolCallRefusal>(&prepared))
        return send(rpc_error(id_json, kInvalidParams, refusal->message));
      call = std::get<PreparedToolCall>(std::move(prepared));
    }
    Calls::iterator entry;
    {
      std::unique_lock hold(m_mutex);
      m_idle.wait(hold, [this] { return m_running < kMaxConcurrentToolCalls; });
      ++m_running;
      entry = m_calls.emplace(id_json, std::make_shared<PendingCall>(PendingCall{id_json}));
    }
    // The thread keeps the session alive: it may outlive serve_mcp_session
    // when the input ended before it finished.
    auto run = [self = shared_from_this(), id_json, call = std::move(call), entry] {
      const std::string result =
          call ? self->m_bridge.call(call->operation, call->arguments_json) : self->m_bridge.call_unkept();
      self->settle(entry, rpc_result(id_json, result));
    };
    try {
      std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
      const LocalAgentError unfinished{std::string(texts::kAppUnavailable),
                                       std::string(texts::kCallUnfinished)};
      settle(entry, rpc_result(id_json, tool_result_json(std::unexpected(unfinished))));
    }
  }

  const McpBridge m_bridge;
  LineWriter m_writer;
  std::mutex m_mutex;
  std::condition_variable m_idle;
  std::size_t m_running = 0;
  bool m_initialized = false;
  Calls m_calls;
};

}  // namespace

int serve_mcp_session(const McpBridge& bridge, int input_fd, int output_fd, std::chrono::milliseconds grace) {
  auto session = std::make_shared<Session>(bridge, output_fd);
  LineReader reader(input_fd, kMaxMessageBytes);
  while (auto line = reader.next()) session->handle_line(*line);
  return session->finish(grace);
}

}  // namespace orvo::desktop::mcp_server
