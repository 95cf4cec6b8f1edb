#include "desktop/diagnostics/recording.h"

#include <unistd.h>

#include <cerrno>

#include "desktop/diagnostics/diagnostic_event_json.h"
#include "desktop/diagnostics/diagnostic_runtime.h"
#include "desktop/diagnostics/diagnostics.h"

namespace orvo::desktop::diagnostics {
namespace {

// One write call per line, so lines of concurrent callers do not interleave.
void print_to_stderr(const DiagnosticEvent& event) {
  std::string line = to_json(event);
  if (line.empty()) return;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

}  // namespace

std::string record_with_context(std::string_view category, std::string_view event_code,
                                DiagnosticSource source, DiagnosticSeverity severity,
                                DiagnosticContext context) {
  DiagnosticEvent event = new_event(category, event_code, source, severity, std::move(context));
  if (const auto published = runtime()) {
    return published->record(event);
  } else {
    print_to_stderr(event);
  }
  return std::move(event.diagnostic_id);
}

std::string record(std::string_view category, std::string_view event_code) {
  return record_with_context(category, event_code, DiagnosticSource::NativeBackground,
                             DiagnosticSeverity::Error, DiagnosticContext{});
}

std::optional<std::string> record_renderer_exception(std::string_view kind,
                                                     std::string_view fault_fingerprint) {
  if (kind != kRendererWindowError && kind != kRendererUnhandledRejection && kind != kRendererRenderError) {
    return std::nullopt;
  }
  if (!has_fingerprint_form(fault_fingerprint)) return std::nullopt;
  DiagnosticContext context;
  context.fault_fingerprint = std::string(fault_fingerprint);
  return record_with_context("renderer", kind, DiagnosticSource::RendererUnhandled, DiagnosticSeverity::Error,
                             std::move(context));
}

}  // namespace orvo::desktop::diagnostics
