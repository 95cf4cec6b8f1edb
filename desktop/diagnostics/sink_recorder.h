#pragma once
// Connects the application layer's diagnostic door (desktop/diagnostic_sink.h)
// to client diagnostics: the set-up step passes sink_recorder() to
// set_diagnostic_recorder() right after initialize(), so that command errors
// and every other report go through record_with_context().

#include "desktop/diagnostic_sink.h"

namespace orvo::desktop::diagnostics {

// A recorder that records each report with record_with_context(). A source or
// severity name it does not know becomes native_background or error.
[[nodiscard]] DiagnosticRecorder sink_recorder();

}  // namespace orvo::desktop::diagnostics
