/*
 * Builds, shows and tears down the capture panel while keeping the recorded phase in step with the
 * window. A show request notes whether the page is ready, makes sure a window exists, then reveals
 * it or leaves show_requested set as a debt. When a request fails, the session ends only if a
 * reveal was owed or this request opened it. Each lock is held for one short step, so the phase
 * may change between steps.
 */
#include "desktop/quick_capture/quick_capture_window.h"

#include "desktop/performance/performance_sampler.h"
#include "desktop/quick_capture/quick_capture_texts.h"

namespace orvo::desktop::quick_capture {
namespace {

using Phase = QuickCaptureWindowPhase;
using Lifecycle = QuickCaptureRuntimeState::WindowLifecycle;

CommandError unavailable(std::string_view message) {
  return CommandError::make(texts::kUnavailableCode, message);
}

void end_session(QuickCaptureRuntimeState& capture) { capture.dismiss(false); }

}  // namespace

void cancel_pending_quick_capture_start(platform::shell::Shell& shell) {
  if (auto sampler = shell.state<performance::PerformanceSamplerState>()) sampler->clear_quick_capture();
}

std::expected<bool, EnsureFailure> ensure_quick_capture_window(const QuickCaptureWindows& windows) {
  QuickCaptureRuntimeState& capture = windows.capture;
  auto settle_created = [&] {
    capture.with_window([](Lifecycle& window) {
      // RendererReady is kept because the page may report before this runs; set back to Created,
      // later show requests would wait for a report that has already come.
      if (window.window_phase != Phase::RendererReady) window.window_phase = Phase::Created;
    });
  };
  if (windows.shell.has_window(texts::kWindowLabel)) {
    // A panel built elsewhere (a driver's window under automation) gets the
    // same close and destroy handling.
    bind_quick_capture_window(windows);
    settle_created();
    return true;
  }
  // Test and claim share one lock hold, so two callers cannot both move Absent to Creating and
  // build two windows.
  bool claimed = capture.with_window([](Lifecycle& window) {
    if (window.window_phase != Phase::Absent) return false;
    window.window_phase = Phase::Creating;
    return true;
  });
  if (!claimed) return false;

  auto fail = [&](std::string_view message) -> std::expected<bool, EnsureFailure> {
    bool owed = capture.with_window([](Lifecycle& window) {
      bool was = window.show_requested;
      window.show_requested = false;
      // Back to Absent, or every later call would fail the claim and build nothing.
      window.window_phase = Phase::Absent;
      return was;
    });
    return std::unexpected(EnsureFailure{unavailable(message), owed});
  };
  if (!windows.entry.spec) return fail(texts::kNoWindowEntryMessage);
  platform::shell::WindowSpec spec = *windows.entry.spec;
  spec.visible = false;  // built hidden; shown once its page has rendered
  // Bound before the window exists, so a close or destroy that comes during creation already finds
  // the handler.
  bind_quick_capture_window(windows);
  if (!windows.shell.create_window(spec)) return fail(texts::kCreateFailedMessage);
  settle_created();
  return true;
}

std::expected<void, RevealFailure> reveal_quick_capture_window(const QuickCaptureWindows& windows) {
  if (!windows.shell.show_window(texts::kWindowLabel)) {
    // The reveal stays owed after a failed show; request_quick_capture_show clears it again if it
    // ends the session.
    windows.capture.with_window([](Lifecycle& window) { window.show_requested = true; });
    cancel_pending_quick_capture_start(windows.shell);
    return std::unexpected(RevealFailure{unavailable(texts::kShowFailedMessage), false});
  }
  if (!windows.shell.focus_window(texts::kWindowLabel)) {
    windows.capture.with_window([](Lifecycle& window) { window.show_requested = false; });
    cancel_pending_quick_capture_start(windows.shell);
    // The show was accepted before the focus failed, so shown is true and the caller keeps the
    // session.
    return std::unexpected(RevealFailure{unavailable(texts::kFocusFailedMessage), true});
  }
  windows.capture.with_window([](Lifecycle& window) { window.show_requested = false; });
  return {};
}

void rollback_failed_quick_capture_creation(const QuickCaptureWindows& windows, bool show_was_requested) {
  if (!show_was_requested) return;
  end_session(windows.capture);
  cancel_pending_quick_capture_start(windows.shell);
}

CommandResult<void> request_quick_capture_show(const QuickCaptureWindows& windows, bool opened) {
  QuickCaptureRuntimeState& capture = windows.capture;
  // Phase check and debt are one step under the lock: a ready report made through with_window
  // comes either before the check, and the panel is shown here, or after it, and finds
  // show_requested set.
  bool ready = capture.with_window([](Lifecycle& window) {
    bool is_ready = window.window_phase == Phase::RendererReady;
    if (!is_ready) window.show_requested = true;
    return is_ready;
  });
  auto ensured = ensure_quick_capture_window(windows);
  if (!ensured) {
    rollback_failed_quick_capture_creation(windows, ensured.error().show_was_requested);
    return std::unexpected(std::move(ensured).error().error);
  }
  if (!ready) return {};
  if (!*ensured) {
    if (opened) {
      // A session found open belongs to an earlier request, so it is left as it was.
      end_session(capture);
      cancel_pending_quick_capture_start(windows.shell);
    }
    return std::unexpected(unavailable(texts::kNotReadyMessage));
  }
  auto revealed = reveal_quick_capture_window(windows);
  if (!revealed) {
    if (opened && !revealed.error().shown) {
      end_session(capture);
      // Drops the debt reveal_quick_capture_window has just set, since no session is left to show
      // the panel for.
      capture.with_window([](Lifecycle& window) { window.show_requested = false; });
    }
    return std::unexpected(std::move(revealed).error().error);
  }
  return {};
}

void bind_quick_capture_window(const QuickCaptureWindows& windows) {
  // The handler outlives this call: it holds the state, not the bundle.
  std::shared_ptr<QuickCaptureRuntimeState> capture = windows.shell.state<QuickCaptureRuntimeState>();
  QuickCaptureRuntimeState* raw = &windows.capture;
  windows.shell.set_window_event_handler(
      std::string(texts::kWindowLabel),
      [capture, raw](platform::shell::Shell& shell, platform::shell::WindowEvent event) {
        // raw serves when the shell manages no such state; the caller's object must then outlive
        // the handler.
        QuickCaptureRuntimeState& state = capture ? *capture : *raw;
        switch (event) {
          case platform::shell::WindowEvent::CloseRequested:
            // The page hides the panel and keeps its draft; a failed delivery
            // leaves the panel as it was.
            (void)shell.emit_to(texts::kWindowLabel, kCloseRequestedEvent, "null");
            return true;
          case platform::shell::WindowEvent::Destroyed:
            state.with_window([](Lifecycle& window) {
              window.show_requested = false;
              // Absent lets the next ensure_quick_capture_window claim and build a new panel.
              window.window_phase = Phase::Absent;
            });
            end_session(state);
            cancel_pending_quick_capture_start(shell);
            return false;
        }
        return false;
      });
}

}  // namespace orvo::desktop::quick_capture
