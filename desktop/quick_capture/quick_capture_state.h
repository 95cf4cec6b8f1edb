#pragma once
// QuickCaptureRuntimeState: the one process-wide record that carries quick
// capture from the shortcut press to the save. Four parts, each guarded on
// its own: the panel's lifecycle (whether a show is owed, how far the window
// got), the capture session together with the account-transition slot, the
// update the main window still has to take in, and whether the global
// shortcut was registered.
//
// The account-transition slot is a cooperative mark with a time limit, not a
// blocking lock: a login flow or a profile switch takes it for 600 seconds,
// and while it is taken no capture session opens; while a session is open no
// transition starts. A slot whose time has passed counts as idle. The clock
// is injectable so tests can move time.
//
// Lock order where two are held: the application's profile-transition read
// lock, then the session lock, then the window lock. The pending-update lock
// is never held with another. These are plain mutexes: nothing here is left
// unusable by an exception.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/command_error.h"

namespace orvo::desktop::state {
class AppState;
}
namespace orvo::desktop::workspace_profiles {
struct WorkspaceProfile;
}

namespace orvo::desktop::quick_capture {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kAccountTransitionLifetime{600};

enum class QuickCaptureWindowPhase : std::uint8_t { Absent, Creating, Created, RendererReady };

enum class TransitionKind : std::uint8_t { Idle, ProfileTransition, LoginFlow };

struct CompletedQuickCapture {
  std::string capture_id;
  std::string profile_key;
  std::string source_application;
};

// What the main window must take in after a save.
struct QuickCapturePendingUpdate {
  std::string document_id;
  std::int64_t document_revision = 0;
  std::optional<std::string> latest_undoable_change_id;
  friend bool operator==(const QuickCapturePendingUpdate&, const QuickCapturePendingUpdate&) = default;
};

// {"documentId","documentRevision","latestUndoableChangeId" (null when absent)}.
[[nodiscard]] std::string pending_update_json(const QuickCapturePendingUpdate& update);

// "guest:{id}" for a profile without an account subject hash, else
// "account:{id}:{hash}".
[[nodiscard]] std::string capture_profile_key(const workspace_profiles::WorkspaceProfile& profile);

class QuickCaptureRuntimeState;

// Held by an account operation that replaces the active profile; releasing it
// frees the slot unless a login flow took it after this one expired.
class QuickCaptureAccountTransition {
 public:
  QuickCaptureAccountTransition(QuickCaptureAccountTransition&& other) noexcept
      : m_state(std::exchange(other.m_state, nullptr)) {}
  QuickCaptureAccountTransition(const QuickCaptureAccountTransition&) = delete;
  QuickCaptureAccountTransition& operator=(const QuickCaptureAccountTransition&) = delete;
  QuickCaptureAccountTransition& operator=(QuickCaptureAccountTransition&&) = delete;
  ~QuickCaptureAccountTransition();

 private:
  friend class QuickCaptureRuntimeState;
  explicit QuickCaptureAccountTransition(QuickCaptureRuntimeState& state) : m_state(&state) {}
  QuickCaptureRuntimeState* m_state;
};

class QuickCaptureRuntimeState {
 public:
  // The window lifecycle part.
  struct WindowLifecycle {
    bool show_requested = false;
    QuickCaptureWindowPhase window_phase = QuickCaptureWindowPhase::Absent;
  };
  // The session part, with the account-transition slot.
  struct Session {
    bool session_active = false;
    std::optional<std::string> profile_key;
    std::optional<std::string> source_application;
    std::optional<CompletedQuickCapture> completed_capture;
    TransitionKind transition = TransitionKind::Idle;
    std::string login_flow_id;  // LoginFlow only
    // LoginFlow only: the code is being verified, and the verification may switch the
    // active profile; no capture may open until it ends.
    bool login_verifying = false;
    std::chrono::steady_clock::time_point transition_expires_at{};

    // Ends the capture session; the completed capture and the slot stay.
    void end() {
      session_active = false;
      profile_key.reset();
      source_application.reset();
    }
  };

  explicit QuickCaptureRuntimeState(SteadyClock clock = std::chrono::steady_clock::now)
      : m_clock(std::move(clock)) {}
  QuickCaptureRuntimeState(const QuickCaptureRuntimeState&) = delete;
  QuickCaptureRuntimeState& operator=(const QuickCaptureRuntimeState&) = delete;

  // --- the account-transition slot ---
  [[nodiscard]] CommandResult<void> begin_account_login_transition(std::string_view flow_id);
  [[nodiscard]] CommandResult<void> assert_account_login_transition(std::string_view flow_id);
  // Checks and clears in one hold of the session lock, so a profile
  // transition taken in between is never cleared.
  [[nodiscard]] CommandResult<void> finish_account_login_transition(std::string_view flow_id);
  [[nodiscard]] CommandResult<QuickCaptureAccountTransition> begin_account_profile_transition();
  // A login flow's verification, the one step of it that may switch the active
  // profile: refused like a profile transition while a capture is open, and
  // while it runs no capture opens. An open flow that is not verifying lets
  // captures open (the sign-in dialog may stay open while the person notes
  // something down). The end is implied by finishing the flow.
  [[nodiscard]] CommandResult<void> begin_account_login_verification(std::string_view flow_id);
  void end_account_login_verification(std::string_view flow_id);

  // --- the capture session ---
  // Opens a session for `profile_key` unless one is open (answer false; the
  // open session keeps its key and source). Refused during a profile
  // transition or a login's verification.
  [[nodiscard]] CommandResult<bool> open_session(std::string profile_key,
                                                 std::optional<std::string> source_application);
  // Without preserve_session, ends the session.
  void dismiss(bool preserve_session);
  // Ends the session and records the saved capture.
  void complete(std::string capture_id, std::string profile_key, std::string source_application);
  // Replaces the pending update with the one of this save.
  void publish_main_update(QuickCapturePendingUpdate update);

  // Each part under its lock, for the window and command code.
  template <class F>
  auto with_session(F&& work) {
    std::lock_guard lock(m_session_mutex);
    expire_slot(m_session);
    return work(m_session);
  }
  template <class F>
  auto with_window(F&& work) {
    std::lock_guard lock(m_window_mutex);
    return work(m_window);
  }
  template <class F>
  auto with_pending_update(F&& work) {
    std::lock_guard lock(m_update_mutex);
    return work(m_pending_update);
  }

  [[nodiscard]] bool shortcut_registered() const {
    return m_shortcut_registered.load(std::memory_order_acquire);
  }
  void set_shortcut_registered(bool registered) {
    m_shortcut_registered.store(registered, std::memory_order_release);
  }

 private:
  friend class QuickCaptureAccountTransition;
  void expire_slot(Session& session) const;
  void release_profile_transition();

  SteadyClock m_clock;
  std::mutex m_window_mutex;
  WindowLifecycle m_window;
  std::mutex m_session_mutex;
  Session m_session;
  std::mutex m_update_mutex;
  std::optional<QuickCapturePendingUpdate> m_pending_update;
  std::atomic<bool> m_shortcut_registered{false};
};

// Opens a capture session for the active profile under the application's
// profile-transition read lock: true when this call opened it, false when
// one was open. Answers the errors of that lock and of the active profile.
[[nodiscard]] CommandResult<bool> prepare_capture_session(state::AppState& app,
                                                          QuickCaptureRuntimeState& capture,
                                                          std::optional<std::string> source_application);

}  // namespace orvo::desktop::quick_capture
