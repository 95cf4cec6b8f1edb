#pragma once
// The guest workspace as start-up opens it: the profile manager, the guest
// profile and its store, opened with recovery of interrupted work, with the
// orphaned files of its source directory cleaned up. Runs once, on the
// thread of the set-up step.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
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
  std::string_view category;  // "startup_profile", "startup_storage", or the source settling's
  std::string event_code;
};

// Settles what source deletions a crash cut off, and deletes the removed
// sources nothing needs (the source library provides it; this layer cannot
// reach it): the failure's start-up diagnostic, or nothing.
using SourceDeletionSettling = std::function<std::optional<GuestStartupFailure>(
    storage::ProfileStore& store, const std::filesystem::path& source_directory)>;

// In order: WorkspaceProfiles::initialize (a damaged installation identity
// moved aside is recorded as "startup_profile"/"installation_identity_quarantined"
// and start-up goes on), the guest profile, its store (open_durable with
// recovery), the guest identity row (initialize_guest_profile),
// `settle_sources` (the application always passes it; tests of other parts
// may leave it empty), then the orphan clean-up. Errors: ("startup_profile",
// the profile error's event code), ("startup_storage", the store error's) or
// what `settle_sources` answered.
[[nodiscard]] std::expected<GuestStartup, GuestStartupFailure> open_guest_workspace(
    const std::filesystem::path& app_data_dir,
    const storage::InterruptedWorkRecovery& recovery = storage::InterruptedWorkRecovery(),
    const SourceDeletionSettling& settle_sources = {});

}  // namespace orvo::desktop::workspace_profiles
