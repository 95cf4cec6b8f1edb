#pragma once
// Recording diagnostics: the only way the application keeps a failure. Each
// call builds one filtered event, stores it (outbox, log, uploader wake-up)
// once diagnostics are running, and returns its id for the caller to show or
// pass on. Before diagnostics start (and in the PDF-worker and MCP modes,
// which never start them) the event is printed as one JSON line on standard
// error and not kept. Recording never fails, never blocks on the network and
// may be called from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/diagnostics/diagnostic_event.h"

namespace orvo::desktop::diagnostics {

// Front-end exception kinds accepted from the renderer.
inline constexpr std::string_view kRendererWindowError = "window_error";
inline constexpr std::string_view kRendererUnhandledRejection = "unhandled_rejection";
inline constexpr std::string_view kRendererRenderError = "react_render_error";

// Records an event and returns its diagnosticId (36 characters).
[[nodiscard]] std::string record_with_context(std::string_view category, std::string_view event_code,
                                              DiagnosticSource source, DiagnosticSeverity severity,
                                              DiagnosticContext context);

// A background failure without context: source native_background, severity error.
[[nodiscard]] std::string record(std::string_view category, std::string_view event_code);

// An exception the front-end did not handle. Nothing is recorded, and nothing
// is returned, unless `kind` is exactly one of the three kinds and
// `fault_fingerprint` has the fingerprint form.
[[nodiscard]] std::optional<std::string> record_renderer_exception(std::string_view kind,
                                                                   std::string_view fault_fingerprint);

}  // namespace orvo::desktop::diagnostics
