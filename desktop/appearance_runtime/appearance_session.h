#pragma once
// The appearance session: the one light/dark/system choice that every window
// of this run shares. The native side keeps it in memory only, numbers each
// stored change with a revision (1 for the first, then one more per change)
// and tells every window with "appearance-session-changed". Only the main
// window may seed an empty session with its first report; any window the
// permissions admit may change it.
//
// The commands may run on any thread: one mutex serialises them, so
// revisions are unique and rise by exactly 1 per stored change. The event is
// sent after the mutex is released, so two racing changes may be announced
// out of order; the revision in the payload tells which is newer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_error.h"
#include "desktop/state/state_lock.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::desktop::platform::shell {
class Shell;
}

namespace orvo::desktop::appearance_runtime {

inline constexpr std::string_view kAppearanceSessionChanged = "appearance-session-changed";

enum class AppearancePreference : std::uint8_t { Light, Dark, System };

// "light", "dark", "system".
[[nodiscard]] std::string_view appearance_preference_name(AppearancePreference preference);

// What a window reports: its preference and whether it could store it.
struct AppearanceSessionSnapshot {
  AppearancePreference preference = AppearancePreference::System;
  bool persisted = false;
  friend bool operator==(const AppearanceSessionSnapshot&, const AppearanceSessionSnapshot&) = default;
};

// What the native side tells: the stored snapshot and its revision.
struct AppearanceSessionUpdate {
  std::uint64_t revision = 0;
  AppearanceSessionSnapshot snapshot;
  friend bool operator==(const AppearanceSessionUpdate&, const AppearanceSessionUpdate&) = default;
};

// {"preference","persisted","revision"} in that order.
[[nodiscard]] std::string appearance_update_json(const AppearanceSessionUpdate& update);

// Reads {"preference": ..., "persisted": ...} (both required, other keys
// ignored) or the array [preference, persisted]. Errors name the problem as
// the argument decoding reports it: "missing field `persisted`", "unknown
// variant `x`, expected one of `light`, `dark`, `system`", "invalid length 1,
// expected struct AppearanceSessionSnapshot with 2 elements", ...
[[nodiscard]] core::json::JsonResult<AppearanceSessionSnapshot> read_appearance_snapshot(
    const core::json::Node& node);

// The failures of the two commands, answered to the page as a bare JSON string.
enum class AppearanceSessionErrc : std::uint8_t { Unavailable, RevisionExhausted, EmitFailed };

struct AppearanceSessionError {
  AppearanceSessionErrc code;
  // "appearance_session_unavailable", "appearance_session_revision_exhausted"
  // or "appearance_session_emit_failed".
  [[nodiscard]] std::string_view text() const;
  friend bool operator==(const AppearanceSessionError&, const AppearanceSessionError&) = default;
};

template <class T>
using AppearanceSessionResult = std::expected<T, AppearanceSessionError>;

// The stored choice: revision 0 and no snapshot until the first is stored.
struct AppearanceSession {
  std::uint64_t revision = 0;
  std::optional<AppearanceSessionSnapshot> snapshot;
};

// The managed state: one mutex over the session. It lives as long as the
// process and never goes back to empty.
class AppearanceSessionState {
 public:
  AppearanceSessionState() = default;
  // A session that already holds `initial` (a stored choice and its revision).
  explicit AppearanceSessionState(AppearanceSession initial) : m_session(std::move(initial)) {}

  state::StateMutex<AppearanceSession>& session() { return m_session; }

 private:
  state::StateMutex<AppearanceSession> m_session;
};

inline constexpr std::string_view kAppearanceSessionLockName = "appearance session";

// A window's first report. Answers the stored update when there is one (the
// report is ignored); else, from "main", stores the report as revision 1,
// announces it and answers it; from any other window answers nothing and
// stores nothing. Errors: Unavailable (poisoned), EmitFailed (the choice
// stays stored).
[[nodiscard]] AppearanceSessionResult<std::optional<AppearanceSessionUpdate>>
initialize_appearance_session_snapshot(platform::shell::Shell& app, std::string_view window_label,
                                       AppearanceSessionState& state,
                                       const AppearanceSessionSnapshot& snapshot);

// A window's choice. Stores it as revision 1 in an empty session, does
// nothing when it equals the stored one, else stores it with the next
// revision; every stored choice is announced to every window. Errors:
// Unavailable (poisoned), RevisionExhausted (nothing changes), EmitFailed
// (the choice stays stored).
[[nodiscard]] AppearanceSessionResult<void> set_appearance_session_snapshot(
    platform::shell::Shell& app, AppearanceSessionState& state, const AppearanceSessionSnapshot& snapshot);

}  // namespace orvo::desktop::appearance_runtime
