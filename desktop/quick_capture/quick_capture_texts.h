/*
 * Holds fixed strings as compile-time views over literals, valid for the whole run. A code is an
 * ASCII word and a message a Chinese sentence; the window code joins the two when it builds a
 * CommandError. One code can go with several messages, so the code alone does not always tell
 * which case occurred.
 */
#pragma once
// The codes and user-facing texts of quick capture, in one place.

#include <string_view>

namespace orvo::desktop::quick_capture::texts {

inline constexpr std::string_view kTransitionActiveCode = "ACCOUNT_PROFILE_TRANSITION_ACTIVE";
inline constexpr std::string_view kTransitionActiveMessage = "账户状态正在切换，请稍后重试。";
inline constexpr std::string_view kTransitionActiveOpenMessage = "账户状态正在切换，请稍后再打开快速记录。";
inline constexpr std::string_view kDraftPendingCode = "QUICK_CAPTURE_DRAFT_PENDING";
inline constexpr std::string_view kDraftPendingMessage =
    "快速记录中仍有未保存内容，请先保存或放弃后再切换账户状态。";
inline constexpr std::string_view kLoginFlowExpiredCode = "ACCOUNT_LOGIN_FLOW_EXPIRED";
inline constexpr std::string_view kLoginFlowExpiredMessage = "登录流程已过期，请重新开始。";

inline constexpr std::string_view kForbiddenCode = "QUICK_CAPTURE_FORBIDDEN";
inline constexpr std::string_view kForbiddenMessage = "当前窗口不能执行该快速记录操作";
inline constexpr std::string_view kInvalidCode = "INVALID_QUICK_CAPTURE";
inline constexpr std::string_view kInvalidIdMessage =
    "快速记录 ID 必须非空、不含 NUL，且不超过 128 个 UTF-8 字节";
inline constexpr std::string_view kInvalidCapturedAtMessage = "快速记录的创建时间必须是 RFC 3339 时间";
// The 256 repeats kMaxSourceApplicationBytes as plain text, so a change of that limit has to be
// made here too. A detected name over the limit is cut by normalize_detected_source_application
// instead.
inline constexpr std::string_view kInvalidSourceMessage =
    "来源应用名称不得包含 NUL，且不能超过 256 个 UTF-8 字节";
inline constexpr std::string_view kSessionExpiredCode = "QUICK_CAPTURE_SESSION_EXPIRED";
inline constexpr std::string_view kSessionExpiredSaveMessage = "快速记录会话已失效，请重新打开后保存。";
inline constexpr std::string_view kSessionEndedMessage = "快速记录会话已结束";
inline constexpr std::string_view kProfileChangedCode = "QUICK_CAPTURE_PROFILE_CHANGED";
inline constexpr std::string_view kProfileChangedMessage =
    "账号或工作区已切换；草稿仍保留，请切回原工作区后重试。";

// The window code puts this one code on its failures to build, show and focus the panel, so there
// only the message tells them apart.
inline constexpr std::string_view kUnavailableCode = "QUICK_CAPTURE_UNAVAILABLE";
inline constexpr std::string_view kHideFailedMessage = "无法隐藏快速记录窗口，请重试";
inline constexpr std::string_view kNoWindowEntryMessage = "快速记录窗口配置不存在";
inline constexpr std::string_view kWindowEntryUnreadableMessage = "无法读取快速记录窗口配置";
inline constexpr std::string_view kCreateFailedMessage = "无法创建快速记录窗口，请重试";
inline constexpr std::string_view kShowFailedMessage = "无法显示快速记录窗口，请重试";
inline constexpr std::string_view kFocusFailedMessage = "无法聚焦快速记录窗口，请重试";
// Answered when the page was recorded as ready, yet ensure_quick_capture_window found no window
// and could not claim a creation.
inline constexpr std::string_view kNotReadyMessage = "快速记录窗口尚未就绪，请重试";

// The active profile could not be read (none installed).
inline constexpr std::string_view kLocalStateUnavailableCode = "LOCAL_STATE_UNAVAILABLE";

// What the status answers: the accelerator as configured and its label on Linux.
inline constexpr std::string_view kShortcut = "CommandOrControl+Shift+Space";
// Spells the keys of kShortcut with CommandOrControl as Ctrl; the two strings must change
// together.
inline constexpr std::string_view kShortcutLabel = "Ctrl+Shift+Space";

// The window's label and the event the main window hears after a save.
inline constexpr std::string_view kWindowLabel = "quick-capture";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSavedEvent = "quick-capture-saved";
inline constexpr std::string_view kUnknownSource = "Unknown";

}  // namespace orvo::desktop::quick_capture::texts
