#pragma once
// The user-facing texts of the application's start-up, in one place.
// Messages are Simplified Chinese.

#include <string_view>

namespace orvo::desktop::app::texts {

// A start-up that cannot go on: "{prefix}{diagnostic id}{suffix}".
inline constexpr std::string_view kStartupFailedPrefix = "Orvo Plen 启动失败（诊断编号：";
inline constexpr std::string_view kStartupFailedSuffix = "）";

}  // namespace orvo::desktop::app::texts
