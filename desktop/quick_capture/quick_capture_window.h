#pragma once
// The quick-capture panel: built hidden from its window entry the first time
// it is needed (or ahead of time), shown only once its page has reported that
// it rendered, never closed by the person (a close request is refused and
// handed to the page, which hides the panel), and ending the capture session
// when it is destroyed. The window lifecycle part of QuickCaptureRuntimeState
// records where it stands: Absent → Creating → Created → RendererReady.
//
// The window lock is held only for short reads and writes, never while the
// shell builds the window or posts a message to the main thread: the
// window's destroy handler takes the same locks on the main thread.

#include <expected>
#include <optional>

#include "desktop/command_error.h"
#include "desktop/platform/shell/shell.h"
#include "desktop/quick_capture/quick_capture_state.h"

namespace orvo::desktop::quick_capture {

// The panel's window entry, registered as managed state by initialize();
// none when the configuration has no entry labelled "quick-capture".
struct QuickCaptureWindowEntry {
  std::optional<platform::shell::WindowSpec> spec;
};

// The close request the page hears: it hides the panel instead.
inline constexpr std::string_view kCloseRequestedEvent = "quick-capture-close-requested";

// What the window functions work with.
struct QuickCaptureWindows {
  platform::shell::Shell& shell;
  QuickCaptureRuntimeState& capture;
  const QuickCaptureWindowEntry& entry;
};

struct EnsureFailure {
  CommandError error;
  bool show_was_requested = false;
};

// True: the window exists (found or built). False: a creation is under way
// elsewhere (no window, no error). Failures answer with the show-requested
// flag as it was when the creation failed, which is then cleared.
[[nodiscard]] std::expected<bool, EnsureFailure> ensure_quick_capture_window(
    const QuickCaptureWindows& windows);

struct RevealFailure {
  CommandError error;
  bool shown = false;
};
// Posts show, then set-focus.
[[nodiscard]] std::expected<void, RevealFailure> reveal_quick_capture_window(
    const QuickCaptureWindows& windows);

// After a failed creation: when a reveal was owed, ends the session and
// cancels the pending quick-capture timing.
void rollback_failed_quick_capture_creation(const QuickCaptureWindows& windows, bool show_was_requested);

// Shows the panel for a session that `opened` says this request opened (or
// found open): now when its page is ready, else once the page reports ready.
[[nodiscard]] CommandResult<void> request_quick_capture_show(const QuickCaptureWindows& windows, bool opened);

// Installs the panel's window-event handler (close refused and handed to the
// page; destruction ends the session).
void bind_quick_capture_window(const QuickCaptureWindows& windows);

// Forgets a started quick-capture timing, when a sampler is managed.
void cancel_pending_quick_capture_start(platform::shell::Shell& shell);

}  // namespace orvo::desktop::quick_capture
