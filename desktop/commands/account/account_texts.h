#pragma once
// The account commands' own texts: what a blocking body that ended without a
// result answers, under "ACCOUNT_RUNTIME_ERROR", one text per command.

#include <string_view>

namespace orvo::desktop::commands::account::texts {

inline constexpr std::string_view kRuntimeErrorCode = "ACCOUNT_RUNTIME_ERROR";

inline constexpr std::string_view kStartLoginLost = "登录流程未完成";
inline constexpr std::string_view kRequestCodeLost = "验证码请求未完成";
inline constexpr std::string_view kVerifyCodeLost = "登录验证未完成";
inline constexpr std::string_view kCancelLoginLost = "取消登录未完成";
inline constexpr std::string_view kLogoutLost = "退出登录未完成";
inline constexpr std::string_view kLogoutAllLost = "退出所有设备未完成";
inline constexpr std::string_view kLogoutCleanupLost = "退出登录清理未完成";
inline constexpr std::string_view kSessionLost = "账户状态暂时不可用";
inline constexpr std::string_view kPersistLost = "保持登录操作未完成";
inline constexpr std::string_view kProfileLost = "昵称保存未完成";
inline constexpr std::string_view kOverviewLost = "Agent 权益状态暂时不可用";

}  // namespace orvo::desktop::commands::account::texts
