#pragma once
// The codes and user-facing texts of the main window's own commands (its
// start-up handshake and its title bar), in one place. Messages are
// Simplified Chinese.

#include <string_view>

namespace orvo::desktop::main_window::texts {

// "main_startup_shell_ready"
inline constexpr std::string_view kMainStartupForbiddenCode = "MAIN_STARTUP_FORBIDDEN";
inline constexpr std::string_view kMainStartupForbiddenMessage = "当前窗口不能控制主窗口启动状态";
inline constexpr std::string_view kMainStartupUnavailableCode = "MAIN_STARTUP_UNAVAILABLE";
inline constexpr std::string_view kMainStartupUnavailableMessage = "主窗口暂时无法显示";

// "sync_main_window_traffic_lights"
inline constexpr std::string_view kInvalidWindowCode = "INVALID_WINDOW";
inline constexpr std::string_view kInvalidWindowMessage = "只有主窗口可以调整标题栏位置。";
inline constexpr std::string_view kInvalidZoomFactorCode = "INVALID_ZOOM_FACTOR";
inline constexpr std::string_view kInvalidZoomFactorMessage = "无法同步窗口标题栏位置。";
inline constexpr std::string_view kWindowUnavailableCode = "WINDOW_UNAVAILABLE";
inline constexpr std::string_view kWindowUnavailableMessage = "无法调整主窗口标题栏。";

}  // namespace orvo::desktop::main_window::texts
