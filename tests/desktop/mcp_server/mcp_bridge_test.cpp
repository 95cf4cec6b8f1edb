/*
 * Checks both directions of the MCP bridge, from a tools/call to a broker request and from a
 * broker result to a tool result, and then the tool list. Arguments and results are tested as
 * plain conversions of JSON text. The frame limit is tested over a real Unix socket, with a broker
 * thread at the other end that serves one connection. That thread's counters are read only after
 * it has been joined.
 */
#include "desktop/mcp_server/mcp_bridge.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/local_agent/broker_records.h"
#include "core/os/unique_fd.h"
#include "desktop/mcp_server/mcp_catalogue.h"
#include "desktop/platform/local_socket/local_agent_socket.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::mcp_server {
namespace {

// What a tools/call forwards: "operation arguments", or "refused: message".
std::string forwarded(std::string_view tool, std::string_view arguments) {
  core::json::Node node;
  // Empty text stands for a call without arguments and leaves this null, while the text "null"
  // passes a JSON null node. The first two cases below expect the same result from both. The node
  // is declared outside the block because prepare() reads it through this pointer.
  const core::json::Node* given = nullptr;
  if (!arguments.empty()) {
    auto parsed = core::json::parse(arguments);
    EXPECT_TRUE(parsed.has_value()) << arguments;
    if (parsed) node = *std::move(parsed);
    given = &node;
  }
  auto prepared = McpBridge::prepare(tool, given);
  // prepare() gives either a refusal or a call ready to send; std::get throws on anything else,
  // which fails the test.
  if (auto* refusal = std::get_if<ToolCallRefusal>(&prepared)) return "refused: " + refusal->message;
  const auto& call = std::get<PreparedToolCall>(prepared);
  return call.operation + " " + call.arguments_json;
}

TEST(McpBridgeTest, ToolCallsAreReadAndWrittenBackOrRefused) {
  struct Case {
    std::string_view tool, arguments, expected;
  };
  // The written text is compared byte for byte, so member order counts. Absent optional members
  // are written out as null or an empty array, and unknown ones are dropped:
  // {"limit":5,"other":true} becomes {"cursor":null,"limit":5}. A missing or mistyped required
  // member is refused, and tool names match by case.
  const Case cases[] = {
      {"list_documents", "", R"(list_documents {"cursor":null,"limit":null})"},
      {"list_documents", "null", R"(list_documents {"cursor":null,"limit":null})"},
      {"list_documents", R"({"limit":5,"other":true})", R"(list_documents {"cursor":null,"limit":5})"},
      {"workspace_status", R"({"x":1})", "workspace_status {}"},
      {"search_documents", "{}", "refused: failed to deserialize parameters: missing field `query`"},
      {"read_document", R"({"documentId":7})",
       "refused: failed to deserialize parameters: invalid type: integer `7`, expected a string"},
      {"get_change_request", R"({"taskId":"t"})", R"(get_change_request {"taskId":"t"})"},
      {"create_draft", R"({"requestId":"r","title":"T","markdown":"m"})",
       R"(create_draft {"requestId":"r","title":"T","markdown":"m","contextBlockIds":[]})"},
      {"delete_everything", "{}", "refused: tool not found"},
      {"Workspace_status", "{}", "refused: tool not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(forwarded(c.tool, c.arguments), c.expected) << c.tool;
}

TEST(McpBridgeTest, ToolResultsCarryAnObjectTwice) {
  struct Case {
    std::string_view result;
    std::string_view structured;
  };
  // An object becomes the structured content as it is; an array or a string is wrapped under
  // "result", so that the structured content is an object in each case.
  const Case cases[] = {
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"([{"id":"d"}])", R"({"result":[{"id":"d"}]})"},
      {R"("text")", R"({"result":"text"})"},
  };
  for (const Case& c : cases) {
    auto node = core::json::parse(c.result);
    ASSERT_TRUE(node.has_value());
    const nlohmann::json answer = nlohmann::json::parse(tool_result_json(*node));
    EXPECT_FALSE(answer["isError"].get<bool>());
    // Both sides are parsed, so member order does not matter here.
    EXPECT_EQ(answer["structuredContent"], nlohmann::json::parse(c.structured)) << c.result;
    EXPECT_EQ(answer["content"].size(), 1U);
    EXPECT_EQ(answer["content"][0]["type"].get<std::string>(), "text");
    // The text item holds the same value as serialized JSON inside a string, so it needs a second
    // parse.
    EXPECT_EQ(nlohmann::json::parse(answer["content"][0]["text"].get<std::string>()),
              answer["structuredContent"]);
  }
  const nlohmann::json refused = nlohmann::json::parse(
      tool_result_json(std::unexpected(LocalAgentError{"APP_UNAVAILABLE", "无法启动 Orvo Plen。"})));
  EXPECT_TRUE(refused["isError"].get<bool>());
  // An error is compared as raw text, which fixes the order of code before message.
  EXPECT_EQ(refused["content"][0]["text"].get<std::string>(),
            R"({"code":"APP_UNAVAILABLE","message":"无法启动 Orvo Plen。"})");
}

// A broker for one connection: it answers a whole frame with the frame's
// size and otherwise records how many bytes arrived before the bridge closed.
class OneCallBroker {
 public:
  explicit OneCallBroker(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero; path and zero together must fit in sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    m_listener = core::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Set before listen(), so the socket is already limited to its owner when the first connection
    // can be made.
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(::listen(m_listener.get(), 1), 0);
    // Started last, when the socket listens and all members are initialized, including the
    // counters declared after m_thread. A bridge can connect as soon as the constructor returns,
    // even if the thread has not reached accept4 yet.
    m_thread = std::thread([this] {
      core::UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      auto frame = platform::local_socket::read_frame(connection.get());
      if (!frame) {
        char rest[4096];
        ssize_t got = 0;
        while ((got = ::recv(connection.get(), rest, sizeof rest, 0)) > 0) m_stray_bytes += got;
        return;
      }
      m_frame_bytes = frame->size();
      const std::string answer = R"({"result":{"bytes":)" + std::to_string(frame->size()) + "}}";
      EXPECT_TRUE(platform::local_socket::write_frame(connection.get(), answer).has_value());
    });
  }
  ~OneCallBroker() { join(); }
  // Can be called again, so the destructor may follow an explicit join. The thread waits in
  // accept4 until someone connects, so a connection has to be made first.
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  // The counters have no lock: read them only after join(), which makes the thread's writes
  // visible.
  std::size_t frame_bytes() const { return m_frame_bytes; }
  ssize_t stray_bytes() const { return m_stray_bytes; }

 private:
  core::UniqueFd m_listener;
  std::thread m_thread;
  std::size_t m_frame_bytes = 0;
  ssize_t m_stray_bytes = 0;
};

// A request of exactly one frame (2 MiB of compact JSON) reaches the
// application; one byte more is refused once connected, with nothing written.
TEST(McpBridgeTest, RequestsOfOneFrameAreSentAndLargerOnesRefusedUnwritten) {
  constexpr std::size_t kFrame = 2'097'152;
  const orvo::testing::TempDirectory dir;
  McpBridge bridge;
  bridge.integration_id = "agent-1";
  bridge.secret = core::SecretText(std::string(64, 'a'));
  bridge.session_id = "019b2a3c-0000-7000-8000-000000000000";
  bridge.socket_path = dir.file("broker.sock");
  // Reports success and starts nothing, as the broker is already listening.
  bridge.launch = [] { return core::local_agent::LocalAgentResult<void>{}; };
  // The request as the bridge writes it, with a string of `n` letters as
  // the arguments.
  const auto arguments_of = [](std::size_t n) { return "\"" + std::string(n, 'x') + "\""; };
  // The size with empty arguments, "". Each x adds exactly one byte, since it needs no escape, so
  // n = wanted size - bare gives a request of the wanted size. If bare were 200, a full frame
  // would take 2,096,952 letters.
  const std::size_t bare =
      core::local_agent::broker_request_text(bridge.session_id, bridge.integration_id, bridge.secret.view(),
                                             "create_draft", arguments_of(0))
          .size();
  // Keeps the unsigned subtraction below from wrapping round.
  ASSERT_LT(bare, kFrame);

  struct Case {
    std::size_t request_bytes;
    bool sent;
  };
  for (const Case c : {Case{kFrame, true}, Case{kFrame + 1, false}}) {
    // The broker leaves its socket file behind, and bind() fails on a path that exists. In the
    // first round there is nothing to remove, which is not an error.
    std::filesystem::remove(bridge.socket_path);
    OneCallBroker broker(bridge.socket_path);
    auto outcome = bridge.call_blocking("create_draft", arguments_of(c.request_bytes - bare));
    // In the refused round this returns only once the bridge has closed its connection, because
    // the broker reads until then.
    broker.join();
    if (c.sent) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      EXPECT_EQ(broker.frame_bytes(), c.request_bytes);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().code, "APP_UNAVAILABLE");
      EXPECT_EQ(outcome.error().message, "无法发送 Orvo Plen 请求。");
      // Both must be 0: no whole frame was read, and no loose bytes followed.
      EXPECT_EQ(broker.frame_bytes(), 0U);
      EXPECT_EQ(broker.stray_bytes(), 0);
    }
  }
}

TEST(McpBridgeTest, CatalogueListsTheToolsInNameOrder) {
  const nlohmann::json tools = nlohmann::json::parse(tools_list_json());
  // ASSERT, because the loop uses one index for both lists.
  ASSERT_EQ(tools.size(), kToolNames.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"].get<std::string>(), kToolNames[i]);
    EXPECT_FALSE(tools[i].contains("outputSchema"));
    EXPECT_FALSE(tools[i]["inputSchema"].contains("title"));
  }
}

}  // namespace
}  // namespace orvo::desktop::mcp_server
