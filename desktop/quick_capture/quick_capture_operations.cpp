/*
 * Takes a quick capture from the request to show the panel to a stored block, and then back to the
 * main window. Opening records the active profile's key in the session; a show that comes before
 * the panel's page has rendered stays owed in the window lifecycle until the renderer reports in.
 * A save compares the recorded key with the active profile, appends to the store under the state's
 * locks, then ends the session and leaves a pending update. The main window peeks at that update
 * and acknowledges it by document id and revision.
 */
#include "desktop/quick_capture/quick_capture_operations.h"

#include <chrono>

#include "core/json/json_writer.h"
#include "core/patch/patch_operation.h"
#include "core/text/utf8.h"
#include "core/time/timestamp.h"
#include "desktop/quick_capture/quick_capture_texts.h"
#include "desktop/quick_capture/source_application.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"
#include "storage/profile_store/profile_store.h"
#include "storage/quick_capture/quick_capture_store.h"
#include "storage/write_lock_pause.h"

namespace orvo::desktop::quick_capture {
namespace {

using Phase = QuickCaptureWindowPhase;
using Lifecycle = QuickCaptureRuntimeState::WindowLifecycle;
using Session = QuickCaptureRuntimeState::Session;

CommandError forbidden() { return CommandError::make(texts::kForbiddenCode, texts::kForbiddenMessage); }
CommandError invalid(std::string_view message) { return CommandError::make(texts::kInvalidCode, message); }
CommandError unavailable(std::string_view message) {
  return CommandError::make(texts::kUnavailableCode, message);
}

CommandResult<void> require_main(std::string_view window) {
  if (window != texts::kMainWindowLabel) return std::unexpected(forbidden());
  return {};
}
CommandResult<void> require_panel(std::string_view window) {
  if (window != texts::kWindowLabel) return std::unexpected(forbidden());
  return {};
}

// The profile key and recorded source a save belongs to.
struct CaptureOrigin {
  std::string profile_key;
  std::optional<std::string> source_application;
};

// The completed capture is matched first so that a save can be repeated: once "c1" is stored its
// session has ended, yet a second save of "c1" still finds the same profile key and source. A
// different id needs an active session, and with neither the save is refused as expired.
std::optional<CaptureOrigin> origin_of(QuickCaptureRuntimeState& capture, std::string_view capture_id) {
  return capture.with_session([&](Session& session) -> std::optional<CaptureOrigin> {
    if (session.completed_capture && session.completed_capture->capture_id == capture_id)
      return CaptureOrigin{session.completed_capture->profile_key,
                           session.completed_capture->source_application};
    if (session.session_active && session.profile_key)
      return CaptureOrigin{*session.profile_key, session.source_application};
    return std::nullopt;
  });
}

// The source the save names, when it names one that counts.
CommandResult<std::optional<std::string>> named_source(const std::optional<std::string>& given) {
  // An absent, blank or own-application name is no error: it gives an empty result, and the save
  // falls back to the source recorded with the session.
  if (!given) return std::nullopt;
  std::string_view trimmed = core::text::trim_unicode_whitespace(*given);
  if (trimmed.empty() || is_orvo_plen(trimmed)) return std::nullopt;
  // The limit applies to the trimmed bytes, so surrounding whitespace does not count. A name over
  // it is refused, not cut short.
  if (trimmed.size() > kMaxSourceApplicationBytes || trimmed.find('\0') != std::string_view::npos)
    return std::unexpected(invalid(texts::kInvalidSourceMessage));
  return std::string(trimmed);
}

}  // namespace

std::string mutation_result_json(const QuickCaptureMutationResult& result) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("document");
  core::model::write_document(out, result.document);
  out.key("changeId").string(result.change_id);
  if (result.focus_block_id) out.key("focusBlockId").string(*result.focus_block_id);
  out.key("status").string(result.status);
  out.key("latestUndoableChangeId");
  if (result.latest_undoable_change_id)
    out.string(*result.latest_undoable_change_id);
  else
    out.null();
  out.end_object();
  return out.take();
}

std::string status_json(const QuickCaptureStatus& status) {
  core::json::JsonWriter out;
  out.begin_object();
  // The shortcut and its label are written even when registration failed; shortcutRegistered is
  // what tells the page whether a press will work.
  out.key("shortcut").string(texts::kShortcut);
  out.key("shortcutLabel").string(texts::kShortcutLabel);
  out.key("shortcutRegistered").boolean(status.shortcut_registered);
  out.key("sessionActive").boolean(status.session_active);
  out.end_object();
  return out.take();
}

bool valid_capture_id(std::string_view id) {
  // The limit counts bytes, not characters: 43 characters of three bytes each make 129 and are
  // refused. Text that is not valid UTF-8 is refused as well.
  return id.size() <= kMaxCaptureIdBytes && id.find('\0') == std::string_view::npos &&
         core::text::is_valid_utf8(id) && !core::text::is_blank(id);
}

CommandResult<void> open_quick_capture(const QuickCaptureWindows& windows, std::string_view window,
                                       state::AppState& app) {
  TRY(require_main(window));
  // No source is passed, since the request comes from the main window and not from over another
  // application. The result is true when this call started the session and false when one was
  // already active; the show request is told which.
  bool opened = TRY(prepare_capture_session(app, windows.capture, std::nullopt));
  return request_quick_capture_show(windows, opened);
}

CommandResult<void> focus_quick_capture(const QuickCaptureWindows& windows, std::string_view window) {
  TRY(require_main(window));
  QuickCaptureRuntimeState& capture = windows.capture;
  // The session lock is not held across the window work: the panel's destroy
  // handler takes it on the main thread, which that work waits for.
  std::optional<bool> ready = capture.with_session([&](Session& session) -> std::optional<bool> {
    if (!session.session_active) return std::nullopt;
    // The window lock is taken inside the session lock here, so code that needs both must take
    // them in this order. Reading the phase and leaving the show request in one turn means the
    // renderer's report comes either before, and the panel is revealed below, or after, and finds
    // the request.
    return capture.with_window([](Lifecycle& lifecycle) {
      bool is_ready = lifecycle.window_phase == Phase::RendererReady;
      if (!is_ready) lifecycle.show_requested = true;
      return is_ready;
    });
  });
  if (!ready)
    return std::unexpected(CommandError::make(texts::kSessionExpiredCode, texts::kSessionEndedMessage));
  auto ensured = ensure_quick_capture_window(windows);
  if (!ensured) {
    // The session ends only if a show was owed to the window that could not be made; otherwise the
    // draft is kept.
    if (ensured.error().show_was_requested) capture.dismiss(false);
    cancel_pending_quick_capture_start(windows.shell);
    return std::unexpected(std::move(ensured).error().error);
  }
  // The page has not rendered yet; the request left above makes quick_capture_renderer_ready
  // reveal the panel.
  if (!*ready) return {};
  // The phase was read before the window was ensured and may be out of date by now. A false answer
  // here ends the session instead of revealing a panel that cannot take input.
  if (!*ensured) {
    capture.dismiss(false);
    return std::unexpected(unavailable(texts::kNotReadyMessage));
  }
  auto revealed = reveal_quick_capture_window(windows);
  if (!revealed) return std::unexpected(std::move(revealed).error().error);
  return {};
}

CommandResult<void> preload_quick_capture(const QuickCaptureWindows& windows, std::string_view window) {
  TRY(require_main(window));
  // Makes the window without asking for a show, so a later renderer report reveals nothing unless
  // an open or a focus has asked in the meantime.
  auto ensured = ensure_quick_capture_window(windows);
  if (!ensured) {
    rollback_failed_quick_capture_creation(windows, ensured.error().show_was_requested);
    return std::unexpected(std::move(ensured).error().error);
  }
  return {};
}

CommandResult<std::optional<QuickCapturePendingUpdate>> peek_quick_capture_update(
    QuickCaptureRuntimeState& capture, std::string_view window) {
  TRY(require_main(window));
  // Hands out a copy and leaves the update in place, so a main window that reloads before
  // acknowledging it can read it again.
  return capture.with_pending_update(
      [](std::optional<QuickCapturePendingUpdate>& pending) { return pending; });
}

CommandResult<bool> ack_quick_capture_update(QuickCaptureRuntimeState& capture, std::string_view window,
                                             std::string_view document_id, std::int64_t document_revision) {
  TRY(require_main(window));
  if (!valid_capture_id(document_id)) return std::unexpected(invalid(texts::kInvalidIdMessage));
  return capture.with_pending_update([&](std::optional<QuickCapturePendingUpdate>& pending) {
    // Both id and revision must match, so an update published after the peek is not lost: if the
    // main window read revision 7 and a save has since published 8, acknowledging 7 answers false
    // and 8 stays pending.
    if (!pending || pending->document_id != document_id || pending->document_revision != document_revision)
      return false;
    pending.reset();
    return true;
  });
}

CommandResult<QuickCaptureStatus> quick_capture_status(QuickCaptureRuntimeState& capture,
                                                       std::string_view window) {
  if (window != texts::kMainWindowLabel && window != texts::kWindowLabel) return std::unexpected(forbidden());
  bool active = capture.with_session([](Session& session) { return session.session_active; });
  return QuickCaptureStatus{capture.shortcut_registered(), active};
}

CommandResult<void> dismiss_quick_capture(platform::shell::Shell& shell, QuickCaptureRuntimeState& capture,
                                          std::string_view window, bool preserve_session) {
  TRY(require_panel(window));
  // The session is settled before the window is hidden, so when hiding fails the error is returned
  // with the session already ended, unless the caller asked to preserve it.
  capture.dismiss(preserve_session);
  if (!shell.hide_window(window)) return std::unexpected(unavailable(texts::kHideFailedMessage));
  return {};
}

CommandResult<void> quick_capture_renderer_ready(const QuickCaptureWindows& windows,
                                                 std::string_view window) {
  TRY(require_panel(window));
  // The owed show is taken and the phase set under one lock, so a focus running at the same time
  // either leaves its request before this or sees RendererReady and reveals the panel itself.
  bool owed = windows.capture.with_window([](Lifecycle& lifecycle) {
    bool was = lifecycle.show_requested;
    lifecycle.show_requested = false;
    lifecycle.window_phase = Phase::RendererReady;
    return was;
  });
  if (!owed) return {};
  auto revealed = reveal_quick_capture_window(windows);
  if (!revealed) {
    // A failure after the panel became visible keeps the session, because the user may already be
    // typing in it. If it never showed, the session and any newer show request are dropped.
    if (!revealed.error().shown) {
      windows.capture.dismiss(false);
      windows.capture.with_window([](Lifecycle& lifecycle) { lifecycle.show_requested = false; });
    }
    return std::unexpected(std::move(revealed).error().error);
  }
  return {};
}

CommandResult<QuickCaptureMutationResult> save_quick_capture(platform::shell::Shell& shell,
                                                             std::string_view window, state::AppState& app,
                                                             QuickCaptureRuntimeState& capture,
                                                             const QuickCaptureSave& save) {
  TRY(require_panel(window));
  if (!valid_capture_id(save.capture_id)) return std::unexpected(invalid(texts::kInvalidIdMessage));
  auto captured_at = core::Timestamp::parse_rfc3339(save.captured_at);
  if (!captured_at) return std::unexpected(invalid(texts::kInvalidCapturedAtMessage));
  // Looked up before any of the application's locks are taken, so an expired save fails without
  // waiting on the store.
  std::optional<CaptureOrigin> origin = origin_of(capture, save.capture_id);
  if (!origin) {
    return std::unexpected(CommandError::make(texts::kSessionExpiredCode, texts::kSessionExpiredSaveMessage));
  }
  std::optional<std::string> named = TRY(named_source(save.source_application));
  // The name given with the save wins, then the one recorded when the session opened, then the
  // fixed unknown text, so the stored capture has a source in each case.
  std::string source = named                        ? *named
                       : origin->source_application ? *origin->source_application
                                                    : std::string(texts::kUnknownSource);

  // Declared outside the block so that the result outlives the locks: the store and transition
  // locks are released before the session, the main window and the panel are touched.
  storage::QuickCaptureAppendOutcome outcome;
  {
    // Held for reading until the append is done. Installing a profile takes this lock for writing,
    // so the profile compared below cannot be swapped before the capture reaches its store.
    auto transition = TRY(state::read_lock(app.profile_transition(), state::kProfileTransitionLockName));
    workspace_profiles::WorkspaceProfile profile = TRY(state::active_profile(app));
    if (capture_profile_key(profile) != origin->profile_key) {
      return std::unexpected(CommandError::make(texts::kProfileChangedCode, texts::kProfileChangedMessage));
    }
    auto repository = TRY(state::lock(app.repository(), state::kDocumentRepositoryLockName));
    // The slot is empty while no store is installed, and must be checked before it is dereferenced
    // below.
    if (!*repository) {
      return std::unexpected(
          CommandError::make(texts::kLocalStateUnavailableCode, "document repository is unavailable"));
    }
    storage::QuickCapture request{
        .capture_id = save.capture_id,
        .kind = save.kind == QuickCaptureKind::Todo ? core::model::BlockKind::Todo
                                                    : core::model::BlockKind::Paragraph,
        .content = save.content,
        .captured_at = *captured_at,
        .source_application = source,
    };
    // The store is lent to reads while the write waits for another process's
    // write lock, and the wait ends with the application.
    const storage::WriteLockPause lend([&app, &repository](std::chrono::milliseconds pause) {
      // Asked before the pause and again after it, since the application may begin to close while
      // the store is lent out; false gives up the wait.
      if (app.lock_waits_ended()) return false;
      repository.lend_for(pause);
      return !app.lock_waits_ended();
    });
    auto appended = TRY((*repository)->quick_capture().append_quick_capture_to_inbox(request));
    outcome = std::move(appended);
  }
  // Reached only when the append succeeded; each failure above has already returned.
  app.kept_at_exit().capture_stored(save.capture_id);

  QuickCaptureMutationResult result;
  result.change_id = outcome.change_set.id;
  // The block to focus is the one named by the change's first operation. A change without
  // operations, or one whose first operation names no block, leaves the field unset and the JSON
  // omits it.
  if (!outcome.change_set.operations.empty()) {
    if (auto block = core::patch::operation_block_id(outcome.change_set.operations.front()))
      result.focus_block_id = std::string(*block);
  }
  result.status = std::string(storage::apply_status_text(outcome.status));
  result.latest_undoable_change_id = outcome.latest_undoable_change_id;
  result.document = std::move(outcome.document);

  // Records the origin's key and the source actually stored, which is what origin_of gives a
  // repeated save of this id.
  capture.complete(save.capture_id, origin->profile_key, source);
  // Must come before the event, which carries no data: the main window answers it by peeking, and
  // would find nothing if told first. Without a main window the update simply waits.
  capture.publish_main_update(QuickCapturePendingUpdate{result.document.id, result.document.revision,
                                                        result.latest_undoable_change_id});
  if (shell.has_window(texts::kMainWindowLabel))
    (void)shell.emit_to(texts::kMainWindowLabel, texts::kSavedEvent, "null");
  (void)shell.hide_window(window);
  return result;
}

}  // namespace orvo::desktop::quick_capture
