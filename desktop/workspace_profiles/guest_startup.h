#pragma once
// The guest workspace as start-up opens it: the profile manager, the guest
// profile and its store, opened with recovery of interrupted work, with the
// orphaned files of its source directory cleaned up. Runs once, on the
// thread of the set-up step.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/workspace_profiles/profile_records.h"
#include "desktop/workspace_profiles/workspace_profiles.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::workspace_profiles {

struct GuestStartup {
  WorkspaceProfiles profiles;
  WorkspaceProfile profile;
  storage::ProfileStore store;
};

// Which start-up step failed, as the diagnostic that reports it.
struct GuestStartupFailure {
  std::string_view category;  // "startup_profile" or "startup_storage"
  std::string event_code;
};

// In order: WorkspaceProfiles::initialize (a damaged installation identity
// moved aside is recorded as "startup_profile"/"installation_identity_quarantined"
// and start-up goes on), the guest profile, its store (open_durable with
// recovery), the guest identity row (initialize_guest_profile), then the
// orphan clean-up. Errors: ("startup_profile", the
// profile error's event code) or ("startup_storage", the store error's).
[[nodiscard]] std::expected<GuestStartup, GuestStartupFailure> open_guest_workspace(
    const std::filesystem::path& app_data_dir,
    const storage::InterruptedWorkRecovery& recovery = storage::InterruptedWorkRecovery());

}  // namespace orvo::desktop::workspace_profiles
