/*
 * Gathers the strings of performance sampling as compile-time views: an error code, refusal texts
 * in Chinese and in English, and two name prefixes. They are inline constants, so the sources
 * including the header share one definition of each.
 */
#pragma once
// The codes and texts of performance sampling.

#include <string_view>

namespace orvo::desktop::performance::texts {

inline constexpr std::string_view kErrorCode = "PERFORMANCE_SAMPLER_ERROR";
// Says that the current window may not write this performance sample.
inline constexpr std::string_view kWrongWindow = "当前窗口不能写入该性能样本";
// Says that the sampling window is not interactive yet; the next text says that its state cannot
// be determined.
inline constexpr std::string_view kNotInteractive = "采样窗口尚未可交互";
inline constexpr std::string_view kWindowStateUnknown = "无法确认采样窗口状态";
// Says that the milestone does not apply to the current session; the next text says the same of a
// metric.
inline constexpr std::string_view kMilestoneNotInSession = "采样里程碑不适用于当前会话";
inline constexpr std::string_view kMetricNotInSession = "采样指标不适用于当前会话";
inline constexpr std::string_view kWriteFailed = "无法写入本地性能采样文件";

// from_environment's refusals.
inline constexpr std::string_view kIncomplete = "performance sampler environment is incomplete";
inline constexpr std::string_view kInvalidSession = "invalid performance sampler session";
inline constexpr std::string_view kInvalidMode = "invalid performance sampler mode";
inline constexpr std::string_view kOutputNoParent = "sampler output has no parent";
inline constexpr std::string_view kAppDataNoParent = "sampler app data has no parent";
inline constexpr std::string_view kNotOneSessionDir =
    "sampler paths must share one private session directory";
inline constexpr std::string_view kNotSessionLayout = "sampler paths do not use the fixed session layout";
inline constexpr std::string_view kOutsideTempDir =
    "performance sampler session must be inside the private user temp directory";
inline constexpr std::string_view kDirectoryNotPrivate =
    "performance sampler directory must be private and user-owned";
inline constexpr std::string_view kFileNotPrivate =
    "performance sampler output must be a private user-owned file";
// Belongs to record() rather than to opening the session: a NaN, -1 or 600000.5 ms is refused with
// it.
inline constexpr std::string_view kInvalidDuration = "invalid performance duration";

// Ends in a dot, as the next prefix ends in a hyphen, so a suffix can follow without another
// separator.
inline constexpr std::string_view kKeychainServicePrefix = "com.orvo.plen.account.performance-sampling.";
inline constexpr std::string_view kSessionDirPrefix = "orvo-plen-performance-";

}  // namespace orvo::desktop::performance::texts
