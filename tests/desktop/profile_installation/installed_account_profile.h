#pragma once
// An application state over a real data directory whose guest was claimed
// into an account's profile, bound to that account and installed, as a
// signed-in start leaves it; and the profile identity row as the sqlite3
// shell reads it.

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/state/app_state.h"
#include "desktop/workspace_profiles/guest_startup.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::profile_installation {

struct InstalledAccountProfile {
  std::unique_ptr<state::AppState> state;
  workspace_profiles::WorkspaceProfile account_profile;
};

inline InstalledAccountProfile install_account_profile(const std::filesystem::path& data_dir,
                                                       const std::string& user_id) {
  auto guest = workspace_profiles::open_guest_workspace(data_dir).value();
  { storage::ProfileStore closing = std::move(guest.store); }
  auto claimed = guest.profiles.claim_guest(user_id, "claim-" + user_id).value();
  auto store = storage::ProfileStore::open_durable(claimed.account_profile.database_path,
                                                   storage::RecoverInterruptedWork::Yes)
                   .value();
  (void)store.guest_claims().bind_account_profile(user_id, "ws-" + user_id, 1).value();
  InstalledAccountProfile installed{nullptr, claimed.account_profile};
  installed.state = std::make_unique<state::AppState>(
      workspace_profiles::GuestStartup{std::move(guest.profiles), claimed.account_profile, std::move(store)});
  return installed;
}

// "<kind>|<lock status>|<generation>" of the store's profile_state row.
inline std::string profile_identity_row(const std::filesystem::path& database) {
  auto out = orvo::testing::run_command("sqlite3 '" + database.string() +
                                        "' 'SELECT profile_kind, lock_status, generation FROM profile_state'")
                 .out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace orvo::desktop::profile_installation
