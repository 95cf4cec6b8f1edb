#pragma once
// The codes and texts of the MCP server mode: its command line, its start
// failures and the failures of reaching the application. Byte-exact; agents
// and their hosts match on them.

#include <string_view>

namespace orvo::desktop::mcp_server::texts {

inline constexpr std::string_view kVersionLine = "orvo-plen-mcp 0.1.64 protocol 1\n";
inline constexpr std::string_view kUsageLine = "usage: orvo-plen mcp --integration <grant-id>\n";

inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
inline constexpr std::string_view kIntegrationRevoked = "INTEGRATION_REVOKED";
inline constexpr std::string_view kAppUnavailable = "APP_UNAVAILABLE";

inline constexpr std::string_view kInvalidGrantId = "请求标识无效。";
inline constexpr std::string_view kNoSecret = "找不到本地 Agent 凭据，请在 Orvo Plen 中重新授权。";
inline constexpr std::string_view kNoDataDirectory = "无法定位 Orvo Plen 数据目录。";
inline constexpr std::string_view kNoSocketPath = "无法定位 Orvo Plen 本地接口。";

inline constexpr std::string_view kCallUnfinished = "本地 Agent 请求未完成。";
inline constexpr std::string_view kCannotStart = "无法启动 Orvo Plen。";
inline constexpr std::string_view kStartTimedOut = "等待 Orvo Plen 启动超时。";
inline constexpr std::string_view kCannotSend = "无法发送 Orvo Plen 请求。";
inline constexpr std::string_view kNoValidResponse = "Orvo Plen 未返回有效响应。";
inline constexpr std::string_view kIncompleteResponse = "Orvo Plen 响应不完整。";

}  // namespace orvo::desktop::mcp_server::texts
