/*
 * Passes milestones and timing samples from the page to the shared performance sampler, and
 * reports the sampler's status. A call first gets a context of shell, window label and sampler.
 * The handler then reads its arguments, checks the calling window and, for milestones and samples,
 * also that this window is interactive; only then does it touch the sampler. Refusals by these
 * window checks carry one error code and differ in their message.
 */
#include "desktop/commands/performance/performance_commands.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/performance/performance_sampler.h"
#include "desktop/performance/performance_texts.h"

namespace orvo::desktop::commands::performance {
namespace {

namespace perf = desktop::performance;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using perf::PerformanceMetric;
using perf::PerformanceMilestone;
using perf::PerformanceSamplerState;

// Keep the names in the order of the enumerators of PerformanceMetric: read_enum is given no other
// link between a name and its value.
constexpr std::array<std::string_view, 4> kMetricNames = {"editorInput", "autosave", "quickCapture",
                                                          "agentFirstProgress"};
// Tied to PerformanceMilestone by position in the same way, so a new name goes where its
// enumerator stands.
constexpr std::array<std::string_view, 3> kMilestoneNames = {"startupFirstContent", "warmStartReady",
                                                             "quickCaptureReady"};

// The window is a view of the label held by the call and the rest are references, so the context
// is good for that call alone.
struct SamplerContext {
  platform::shell::Shell& shell;
  std::string_view window;
  PerformanceSamplerState& sampler;
};

ArgumentResult<SamplerContext> sampler_context(const CommandCall& call) {
  auto sampler = TRY(ipc::managed<PerformanceSamplerState>(call.shell, call.arguments, "state"));
  return SamplerContext{call.shell, call.call.window_label, *sampler};
}

// The caller names Enum, while N follows from the list. A failure to fetch the key is passed on as
// it is; a value that is not in the list becomes an invalid-value error under the same key.
template <class Enum, std::size_t N>
ArgumentResult<Enum> enum_argument(const CommandArguments& arguments, std::string_view key,
                                   const std::array<std::string_view, N>& names) {
  const core::json::Node* node = TRY(arguments.value(key));
  auto value = core::json::read_enum<Enum>(*node, names);
  if (!value) return std::unexpected(arguments.invalid_value(key, value.error().message));
  return *value;
}

CommandOutcome sampler_failure(std::string_view message) {
  return std::unexpected(CommandFailure(CommandError::make(perf::texts::kErrorCode, message)));
}

// Visible, focused and not minimised, as the shell's main thread sees it.
CommandOutcome require_interactive_window(const SamplerContext& context) {
  auto state = context.shell.window_state(context.window);
  // A state that cannot be read counts as a refusal, so nothing is sampled on a guess.
  if (!state) return sampler_failure(perf::texts::kWindowStateUnknown);
  if (!state->visible || state->minimized || !state->focused)
    return sampler_failure(perf::texts::kNotInteractive);
  return ipc::null_answer();
}

// Arguments: "milestone" (a milestone name).
CommandOutcome ready(const SamplerContext& context, const CommandArguments& arguments) {
  PerformanceMilestone milestone =
      TRY(enum_argument<PerformanceMilestone>(arguments, "milestone", kMilestoneNames));
  // The table admits both windows to this command, so the pairing is enforced here:
  // "quickCaptureReady" from "main" is refused, and so is "warmStartReady" from "quick-capture".
  std::string_view owner = milestone == PerformanceMilestone::QuickCaptureReady ? "quick-capture" : "main";
  if (context.window != owner) return sampler_failure(perf::texts::kWrongWindow);
  // Called for its failure alone; the null it answers on success is dropped.
  TRY(require_interactive_window(context));
  return ipc::null_or_error(context.sampler.ready(milestone));
}

// Arguments: "metric" (a metric name), "durationMs" (number).
CommandOutcome record(const SamplerContext& context, const CommandArguments& arguments) {
  PerformanceMetric metric = TRY(enum_argument<PerformanceMetric>(arguments, "metric", kMetricNames));
  double duration = TRY(arguments.number("durationMs"));
  // Checked after the arguments, so a malformed metric or duration is reported before a wrong
  // window. The duration goes on as read, with no range set here.
  if (context.window != "main") return sampler_failure(perf::texts::kWrongWindow);
  TRY(require_interactive_window(context));
  return ipc::null_or_error(context.sampler.record_from_page(metric, duration));
}

// Does not ask for an interactive window, so a hidden or unfocused one can still learn the status.
CommandOutcome status(const SamplerContext& context, const CommandArguments&) {
  if (context.window != "main" && context.window != "quick-capture")
    return sampler_failure(perf::texts::kWrongWindow);
  return context.sampler.status_json();
}

}  // namespace

std::vector<ipc::CommandDefinition> performance_commands() {
  using ipc::kMainWindow;
  using ipc::kQuickCaptureWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kPerformanceBodyLimit;
  return {
      {"performance_sampler_ready", CommandKind::Synchronous, kMainWindow | kQuickCaptureWindow,
       with_context(sampler_context, ready), kLimit},
      {"performance_sampler_record", CommandKind::Synchronous, kMainWindow,
       with_context(sampler_context, record), kLimit},
      {"performance_sampler_status", CommandKind::Synchronous, kMainWindow | kQuickCaptureWindow,
       with_context(sampler_context, status), kLimit},
  };
}

}  // namespace orvo::desktop::commands::performance
