#pragma once
// The codes and texts the IPC layer answers with on its own account, in one
// place. User-facing messages are Simplified Chinese; the others are the
// shell's plain texts, which the page receives as JSON strings.

#include <string_view>

namespace orvo::desktop::ipc::texts {

// A call whose body is larger than its command accepts; refused before parsing.
inline constexpr std::string_view kBodyTooLargeCode = "IPC_BODY_TOO_LARGE";
inline constexpr std::string_view kBodyTooLargeMessage = "请求内容超过本地上限。";

// A command that threw (a broken invariant): "command {name} failed unexpectedly".
inline constexpr std::string_view kFailedUnexpectedlyPrefix = "command ";
inline constexpr std::string_view kFailedUnexpectedlySuffix = " failed unexpectedly";
inline constexpr std::string_view kFailedUnexpectedlyCategory = "runtime";
inline constexpr std::string_view kFailedUnexpectedlyEvent = "command_failed_unexpectedly";

// An asynchronous command the shell could not start because it is stopping.
inline constexpr std::string_view kShellStoppingCode = "COMMAND_RUNTIME_UNAVAILABLE";
inline constexpr std::string_view kShellStoppingMessage = "应用正在退出，请稍后重试。";

}  // namespace orvo::desktop::ipc::texts
