// The appearance session.
//
// Invariants:
//   1. `revision` is 0 exactly while no snapshot is stored; afterwards it is
//      the number of the stored choice and never goes back.
//   2. A stored change raises `revision` by exactly 1, under the mutex; a
//      change that would wrap it is refused and changes nothing.
//   3. The event is sent only after the mutex is released, and only for a
//      choice that was stored; a failed send leaves the choice stored.
//
// Transitions:
//   empty --(first report of "main")--> revision 1      initialize_appearance_session_snapshot
//   empty --(any window's choice)-----> revision 1      set_appearance_session_snapshot
//   n ------(a different choice)------> n + 1           set_appearance_session_snapshot

#include "desktop/appearance_runtime/appearance_session.h"

#include <array>
#include <limits>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/config/app_config.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::appearance_runtime {
namespace {

using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;
using core::json::NodeType;

constexpr std::array<std::string_view, 3> kPreferenceNames = {"light", "dark", "system"};
constexpr std::string_view kSnapshotRecord = "struct AppearanceSessionSnapshot";

JsonResult<AppearancePreference> read_preference(const Node& node) {
  if (node.type != NodeType::String) {
    return std::unexpected(core::json::invalid_type(node, "enum AppearancePreference"));
  }
  for (std::size_t i = 0; i < kPreferenceNames.size(); ++i) {
    if (node.text == kPreferenceNames[i]) return static_cast<AppearancePreference>(i);
  }
  return std::unexpected(core::json::unknown_variant(node.text, kPreferenceNames));
}

JsonResult<AppearanceSessionSnapshot> read_snapshot_object(const Node& node) {
  AppearanceSessionSnapshot snapshot;
  const core::json::FieldSpec fields[] = {
      {"preference", true, core::json::store_into(snapshot.preference, read_preference)},
      {"persisted", true, core::json::store_into(snapshot.persisted, core::json::read_bool)},
  };
  TRY(core::json::read_fields(node, fields));
  return snapshot;
}

JsonResult<AppearanceSessionSnapshot> read_snapshot_array(const Node& node) {
  if (node.elements.size() != 2) {
    return std::unexpected(JsonError{"invalid length " + std::to_string(node.elements.size()) +
                                     ", expected " + std::string(kSnapshotRecord) + " with 2 elements"});
  }
  AppearanceSessionSnapshot snapshot;
  snapshot.preference = TRY(read_preference(node.elements[0]));
  snapshot.persisted = TRY(core::json::read_bool(node.elements[1]));
  return snapshot;
}

AppearanceSessionResult<void> announce(platform::shell::Shell& app, const AppearanceSessionUpdate& update) {
  if (!app.emit(kAppearanceSessionChanged, appearance_update_json(update))) {
    return std::unexpected(AppearanceSessionError{AppearanceSessionErrc::EmitFailed});
  }
  return {};
}

}  // namespace

std::string_view appearance_preference_name(AppearancePreference preference) {
  return kPreferenceNames[static_cast<std::size_t>(preference)];
}

std::string appearance_update_json(const AppearanceSessionUpdate& update) {
  core::json::JsonWriter writer;
  writer.begin_object()
      .key("preference")
      .string(appearance_preference_name(update.snapshot.preference))
      .key("persisted")
      .boolean(update.snapshot.persisted)
      .key("revision")
      .unsigned_integer(update.revision)
      .end_object();
  return writer.take();
}

JsonResult<AppearanceSessionSnapshot> read_appearance_snapshot(const Node& node) {
  switch (node.type) {
    case NodeType::Object: return read_snapshot_object(node);
    case NodeType::Array: return read_snapshot_array(node);
    default: return std::unexpected(core::json::invalid_type(node, kSnapshotRecord));
  }
}

std::string_view AppearanceSessionError::text() const {
  switch (code) {
    case AppearanceSessionErrc::Unavailable: return "appearance_session_unavailable";
    case AppearanceSessionErrc::RevisionExhausted: return "appearance_session_revision_exhausted";
    case AppearanceSessionErrc::EmitFailed: return "appearance_session_emit_failed";
  }
  std::unreachable();
}

AppearanceSessionResult<std::optional<AppearanceSessionUpdate>> initialize_appearance_session_snapshot(
    platform::shell::Shell& app, std::string_view window_label, AppearanceSessionState& state,
    const AppearanceSessionSnapshot& snapshot) {
  AppearanceSessionUpdate seeded;
  {
    auto guard = state::lock(state.session(), kAppearanceSessionLockName);
    if (!guard) return std::unexpected(AppearanceSessionError{AppearanceSessionErrc::Unavailable});
    AppearanceSession& session = **guard;
    if (session.snapshot) return AppearanceSessionUpdate{session.revision, *session.snapshot};
    if (window_label != config::kMainWindowLabel) return std::optional<AppearanceSessionUpdate>();
    session.revision = 1;
    session.snapshot = snapshot;
    seeded = AppearanceSessionUpdate{session.revision, snapshot};
  }
  TRY(announce(app, seeded));
  return seeded;
}

AppearanceSessionResult<void> set_appearance_session_snapshot(platform::shell::Shell& app,
                                                              AppearanceSessionState& state,
                                                              const AppearanceSessionSnapshot& snapshot) {
  AppearanceSessionUpdate stored;
  {
    auto guard = state::lock(state.session(), kAppearanceSessionLockName);
    if (!guard) return std::unexpected(AppearanceSessionError{AppearanceSessionErrc::Unavailable});
    AppearanceSession& session = **guard;
    if (!session.snapshot) {
      session.revision = 1;
    } else if (*session.snapshot == snapshot) {
      return {};
    } else if (session.revision == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(AppearanceSessionError{AppearanceSessionErrc::RevisionExhausted});
    } else {
      ++session.revision;
    }
    session.snapshot = snapshot;
    stored = AppearanceSessionUpdate{session.revision, snapshot};
  }
  return announce(app, stored);
}

}  // namespace orvo::desktop::appearance_runtime
