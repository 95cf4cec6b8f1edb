#pragma once
// The nine quick-capture operations behind the IPC commands. The main window
// opens, focuses and preloads the panel and takes in what was saved; the
// panel reports that its page rendered, saves into the inbox of the profile
// the capture was opened for, and dismisses itself; both may ask for the
// status. Each operation first checks the calling window's label
// ("QUICK_CAPTURE_FORBIDDEN" for one it does not accept).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/document.h"
#include "desktop/command_error.h"
#include "desktop/quick_capture/quick_capture_state.h"
#include "desktop/quick_capture/quick_capture_window.h"

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::quick_capture {

inline constexpr std::size_t kMaxCaptureIdBytes = 128;

enum class QuickCaptureKind : std::uint8_t { Paragraph, Todo };

// The arguments of a save, as received.
struct QuickCaptureSave {
  std::string capture_id;
  QuickCaptureKind kind = QuickCaptureKind::Paragraph;
  std::string content;
  std::string captured_at;
  std::optional<std::string> source_application;
};

struct QuickCaptureMutationResult {
  core::model::Document document;
  std::string change_id;
  std::optional<std::string> focus_block_id;
  std::string status;  // "applied" or "replayed"
  std::optional<std::string> latest_undoable_change_id;
};

// {"document","changeId","focusBlockId"?,"status","latestUndoableChangeId" (null when absent)}.
[[nodiscard]] std::string mutation_result_json(const QuickCaptureMutationResult& result);

struct QuickCaptureStatus {
  bool shortcut_registered = false;
  bool session_active = false;
};
// {"shortcut","shortcutLabel","shortcutRegistered","sessionActive"}.
[[nodiscard]] std::string status_json(const QuickCaptureStatus& status);

// A capture id or a document id: at most 128 bytes as received, not blank,
// no NUL.
[[nodiscard]] bool valid_capture_id(std::string_view id);

[[nodiscard]] CommandResult<void> open_quick_capture(const QuickCaptureWindows& windows,
                                                     std::string_view window, state::AppState& app);
[[nodiscard]] CommandResult<void> focus_quick_capture(const QuickCaptureWindows& windows,
                                                      std::string_view window);
[[nodiscard]] CommandResult<void> preload_quick_capture(const QuickCaptureWindows& windows,
                                                        std::string_view window);
[[nodiscard]] CommandResult<std::optional<QuickCapturePendingUpdate>> peek_quick_capture_update(
    QuickCaptureRuntimeState& capture, std::string_view window);
[[nodiscard]] CommandResult<bool> ack_quick_capture_update(QuickCaptureRuntimeState& capture,
                                                           std::string_view window,
                                                           std::string_view document_id,
                                                           std::int64_t document_revision);
[[nodiscard]] CommandResult<QuickCaptureStatus> quick_capture_status(QuickCaptureRuntimeState& capture,
                                                                     std::string_view window);
[[nodiscard]] CommandResult<void> dismiss_quick_capture(platform::shell::Shell& shell,
                                                        QuickCaptureRuntimeState& capture,
                                                        std::string_view window, bool preserve_session);
[[nodiscard]] CommandResult<void> quick_capture_renderer_ready(const QuickCaptureWindows& windows,
                                                               std::string_view window);
[[nodiscard]] CommandResult<QuickCaptureMutationResult> save_quick_capture(platform::shell::Shell& shell,
                                                                           std::string_view window,
                                                                           state::AppState& app,
                                                                           QuickCaptureRuntimeState& capture,
                                                                           const QuickCaptureSave& save);

}  // namespace orvo::desktop::quick_capture
