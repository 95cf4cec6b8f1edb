#pragma once
// PerformanceSamplerState: an outside measuring harness's session. Four
// environment variables (all or none) point the application at a private
// scratch data directory and one JSON-lines output file inside a session
// directory under the per-user private temporary directory; the front-end
// reports timing samples and milestones through three commands, and the
// quick-capture shortcut times the panel's first usable frame. Without the
// variables the sampler is disabled: the commands succeed and write nothing.
//
// Output lines, in the order written, one compact JSON object each:
//   {"schemaVersion":1,"sessionId":..,"kind":"sample","metric":..,"durationMs":..}
//   {"schemaVersion":1,"sessionId":..,"kind":"milestone","milestone":..}
// At most 20 samples per metric per process; each warm-start milestone once,
// "warmStartReady" never before "startupFirstContent".
//
// Locks: `sample_counts` before `output`; `warm_start_marks` before `output`;
// the quick-capture start alone. Any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/command_error.h"
#include "desktop/platform/os_error.h"

namespace orvo::desktop::performance {

enum class PerformanceSamplerMode : std::uint8_t { Interactive, WarmStart };
enum class PerformanceMetric : std::uint8_t { EditorInput, Autosave, QuickCapture, AgentFirstProgress };
enum class PerformanceMilestone : std::uint8_t { StartupFirstContent, WarmStartReady, QuickCaptureReady };

inline constexpr std::string_view kSessionVariable = "ORVO_PLEN_PERFORMANCE_SESSION";
inline constexpr std::string_view kModeVariable = "ORVO_PLEN_PERFORMANCE_MODE";
inline constexpr std::string_view kOutputVariable = "ORVO_PLEN_PERFORMANCE_OUTPUT";
inline constexpr std::string_view kAppDataVariable = "ORVO_PLEN_PERFORMANCE_APP_DATA";
inline constexpr std::size_t kMaxSamplesPerMetric = 20;
inline constexpr double kMaxDurationMs = 600'000.0;

// JSON names: "interactive"/"warmStart"; "editorInput", "autosave",
// "quickCapture", "agentFirstProgress"; "startupFirstContent",
// "warmStartReady", "quickCaptureReady".
[[nodiscard]] std::string_view mode_name(PerformanceSamplerMode mode);
[[nodiscard]] std::string_view metric_name(PerformanceMetric metric);
[[nodiscard]] std::string_view milestone_name(PerformanceMilestone milestone);
[[nodiscard]] std::optional<PerformanceMetric> metric_from_name(std::string_view name);
[[nodiscard]] std::optional<PerformanceMilestone> milestone_from_name(std::string_view name);

// Milliseconds rounded to three decimals (halves away from zero), in the
// shortest exact decimal form with at least one fractional digit: "12.5",
// "100.0", "0.001".
[[nodiscard]] std::string duration_ms_text(double ms);

// The four variables as the process saw them; nullopt for an unset one.
struct SamplerEnvironment {
  std::optional<std::string> session;
  std::optional<std::string> mode;
  std::optional<std::string> output;
  std::optional<std::string> app_data;
};
[[nodiscard]] SamplerEnvironment read_sampler_environment();

class PerformanceSamplerState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Disabled.
  PerformanceSamplerState();
  ~PerformanceSamplerState();
  PerformanceSamplerState(PerformanceSamplerState&&) noexcept;
  PerformanceSamplerState& operator=(PerformanceSamplerState&&) noexcept;

  // Checks the session (layout, privacy, the private temporary directory
  // `temp_dir`) and opens the output for appending. Errors carry the kind
  // (InvalidData for an invalid input, PermissionDenied for a refused path)
  // and the message of the check that failed.
  [[nodiscard]] static platform::OsResult<PerformanceSamplerState> from_values(
      const SamplerEnvironment& environment, const std::filesystem::path& temp_dir, Clock clock = {});
  // from_values with the process environment and user_private_temp_dir().
  [[nodiscard]] static platform::OsResult<PerformanceSamplerState> from_environment();

  [[nodiscard]] bool enabled() const { return m_sampler != nullptr; }
  [[nodiscard]] std::optional<PerformanceSamplerMode> mode() const;
  // Enabled only: the data directory replacing the normal one, and the
  // keychain service of the session's account credentials.
  [[nodiscard]] std::optional<std::filesystem::path> app_data_dir() const;
  [[nodiscard]] std::optional<std::string> account_keychain_service() const;

  // Interactive sessions: starts timing a quick capture (replacing a start).
  void begin_quick_capture();
  // Forgets a started quick-capture timing.
  void clear_quick_capture();

  // Writes one sample line; refuses a duration that is not finite or outside
  // [0, 600000] ms ("invalid performance duration"). The 21st sample of a
  // metric is dropped silently. Disabled: nothing.
  [[nodiscard]] platform::OsResult<void> record(PerformanceMetric metric, double ms);

  // The three commands' bodies, after the window's checks. Errors carry the
  // code "PERFORMANCE_SAMPLER_ERROR".
  [[nodiscard]] CommandResult<void> ready(PerformanceMilestone milestone);
  [[nodiscard]] CommandResult<void> record_from_page(PerformanceMetric metric, double ms);
  // {"enabled":bool,"mode":"interactive"|"warmStart"|null}
  [[nodiscard]] std::string status_json() const;

  struct Sampler;  // defined in performance_sampler.cpp

 private:
  explicit PerformanceSamplerState(std::unique_ptr<Sampler> sampler);
  std::unique_ptr<Sampler> m_sampler;
};

}  // namespace orvo::desktop::performance
