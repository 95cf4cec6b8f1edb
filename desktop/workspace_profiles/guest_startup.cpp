/*
 * Opens the guest workspace step by step, each step using what the one before it produced:
 * profiles, guest profile, store, identity row, settled sources, swept files. The first failing
 * step ends start-up with a category and event code for the caller to report. The parts are held
 * in locals until the end and moved out together, so a failure hands out no half-opened workspace.
 */
#include "desktop/workspace_profiles/guest_startup.h"

#include <utility>

#include "desktop/diagnostic_sink.h"
#include "desktop/workspace_profiles/orphaned_profile_files.h"
#include "storage/guest_claim/guest_claim_store.h"

namespace orvo::desktop::workspace_profiles {
namespace {

constexpr std::string_view kStartupProfileCategory = "startup_profile";
constexpr std::string_view kStartupStorageCategory = "startup_storage";

// Copies the code into an owned string, so the failure does not depend on the error object.
GuestStartupFailure profile_failure(const WorkspaceProfileError& error) {
  return GuestStartupFailure{kStartupProfileCategory, std::string(error.event_code())};
}

}  // namespace

std::expected<GuestStartup, GuestStartupFailure> open_guest_workspace(
    const std::filesystem::path& app_data_dir, const storage::InterruptedWorkRecovery& recovery,
    const SourceDeletionSettling& settle_sources) {
  auto profiles = WorkspaceProfiles::initialize(app_data_dir);
  if (!profiles) return std::unexpected(profile_failure(profiles.error()));
  if (profiles->quarantined_installation()) {
    (void)record_diagnostic(DiagnosticReport{kStartupProfileCategory, "installation_identity_quarantined",
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
  }
  auto guest = profiles->guest_profile();
  if (!guest) return std::unexpected(profile_failure(guest.error()));
  // Recovery runs as part of opening, so the steps below see a store whose interrupted work has
  // already been dealt with.
  auto store = storage::ProfileStore::open_durable(guest->database_path, storage::RecoverInterruptedWork::Yes,
                                                   recovery);
  if (!store) {
    return std::unexpected(
        GuestStartupFailure{kStartupStorageCategory, std::string(store_failure_event_code(store.error()))});
  }
  // The guest database records that it is the guest profile before anything
  // else may claim or bind it.
  if (auto identity = store->guest_claims().initialize_guest_profile(); !identity) {
    return std::unexpected(GuestStartupFailure{kStartupStorageCategory,
                                               std::string(store_failure_event_code(identity.error()))});
  }
  // Before the orphan sweep: a quarantined file whose deletion is undone
  // must be back under its name before unnamed files are removed.
  if (settle_sources) {
    // The callback's failure already carries its own category and code and is passed on unchanged.
    if (auto failure = settle_sources(*store, guest->source_directory)) return std::unexpected(*failure);
  }
  cleanup_orphaned_profile_files(*store, guest->source_directory);
  // Moved last, since settling and the sweep above still use the store and the profile.
  return GuestStartup{std::move(*profiles), std::move(*guest), std::move(*store)};
}

}  // namespace orvo::desktop::workspace_profiles
