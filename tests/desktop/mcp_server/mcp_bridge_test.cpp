#include "desktop/mcp_server/mcp_bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "desktop/mcp_server/mcp_catalogue.h"

namespace orvo::desktop::mcp_server {
namespace {

// What a tools/call forwards: "operation arguments", or "refused: message".
std::string forwarded(std::string_view tool, std::string_view arguments) {
  core::json::Node node;
  const core::json::Node* given = nullptr;
  if (!arguments.empty()) {
    auto parsed = core::json::parse(arguments);
    EXPECT_TRUE(parsed.has_value()) << arguments;
    if (parsed) node = *std::move(parsed);
    given = &node;
  }
  auto prepared = McpBridge::prepare(tool, given);
  if (auto* refusal = std::get_if<ToolCallRefusal>(&prepared)) return "refused: " + refusal->message;
  const auto& call = std::get<PreparedToolCall>(prepared);
  return call.operation + " " + call.arguments_json;
}

TEST(McpBridgeTest, ToolCallsAreReadAndWrittenBackOrRefused) {
  struct Case {
    std::string_view tool, arguments, expected;
  };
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
    EXPECT_EQ(answer["structuredContent"], nlohmann::json::parse(c.structured)) << c.result;
    EXPECT_EQ(answer["content"].size(), 1U);
    EXPECT_EQ(answer["content"][0]["type"].get<std::string>(), "text");
    EXPECT_EQ(nlohmann::json::parse(answer["content"][0]["text"].get<std::string>()),
              answer["structuredContent"]);
  }
  const nlohmann::json refused = nlohmann::json::parse(
      tool_result_json(std::unexpected(LocalAgentError{"APP_UNAVAILABLE", "无法启动 Orvo Plen。"})));
  EXPECT_TRUE(refused["isError"].get<bool>());
  EXPECT_EQ(refused["content"][0]["text"].get<std::string>(),
            R"({"code":"APP_UNAVAILABLE","message":"无法启动 Orvo Plen。"})");
}

TEST(McpBridgeTest, CatalogueListsTheToolsInNameOrder) {
  const nlohmann::json tools = nlohmann::json::parse(tools_list_json());
  ASSERT_EQ(tools.size(), kToolNames.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]["name"].get<std::string>(), kToolNames[i]);
    EXPECT_FALSE(tools[i].contains("outputSchema"));
    EXPECT_FALSE(tools[i]["inputSchema"].contains("title"));
  }
}

}  // namespace
}  // namespace orvo::desktop::mcp_server
