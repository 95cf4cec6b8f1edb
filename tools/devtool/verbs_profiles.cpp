// The profile directory verbs, on a data directory, for checks from a shell:
//   profiles-initialize DIR                         start-up of the profiles
//   profiles-claim-guest DIR SUBJECT CLAIM          claim the guest
//   profiles-commit-merged-rotation DIR SUBJECT CLAIM GUEST_ID
// Each answers one line: the guest profile's id and directory (and for the
// last two the account profile's first). The crash points of the profile
// transitions are armed, so ORVO_PLEN_TEST_KILL_AFTER_PROFILE_STEP works here.

#include <filesystem>
#include <string>

#include "desktop/workspace_profiles/failpoint.h"
#include "desktop/workspace_profiles/workspace_profiles.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

namespace profiles = desktop::workspace_profiles;

std::string profile_line(std::string_view label, const profiles::WorkspaceProfile& profile) {
  return std::string(label) + " " + profile.profile_id + " " + profile.directory.string() + "\n";
}

VerbResult profiles_failure(const profiles::WorkspaceProfileError& error) {
  return std::unexpected(std::string(error.event_code()) + ": " + error.message());
}

const VerbRegistration kProfilesInitialize{
    {"profiles-initialize", "DIR", "start the workspace profiles of a data directory; prints the guest",
     [](std::span<const std::string_view> args, std::string_view, std::string& out) -> VerbResult {
       if (args.size() != 1) return std::unexpected(std::string("profiles-initialize takes DIR"));
       profiles::enable_profile_failpoints();
       auto manager = profiles::WorkspaceProfiles::initialize(std::filesystem::path(args[0]));
       if (!manager) return profiles_failure(manager.error());
       auto guest = manager->guest_profile();
       if (!guest) return profiles_failure(guest.error());
       out = profile_line("guest", *guest);
       return {};
     }}};

const VerbRegistration kProfilesClaimGuest{
    {"profiles-claim-guest", "DIR SUBJECT CLAIM", "claim the guest into a new account profile",
     [](std::span<const std::string_view> args, std::string_view, std::string& out) -> VerbResult {
       if (args.size() != 3)
         return std::unexpected(std::string("profiles-claim-guest takes DIR SUBJECT CLAIM"));
       profiles::enable_profile_failpoints();
       auto manager = profiles::WorkspaceProfiles::initialize(std::filesystem::path(args[0]));
       if (!manager) return profiles_failure(manager.error());
       auto outcome = manager->claim_guest(args[1], args[2]);
       if (!outcome) return profiles_failure(outcome.error());
       out =
           profile_line("account", outcome->account_profile) + profile_line("guest", outcome->guest_profile);
       return {};
     }}};

const VerbRegistration kProfilesCommitMergedRotation{
    {"profiles-commit-merged-rotation", "DIR SUBJECT CLAIM GUEST_ID",
     "retire a guest merged into an existing account profile",
     [](std::span<const std::string_view> args, std::string_view, std::string& out) -> VerbResult {
       if (args.size() != 4) {
         return std::unexpected(
             std::string("profiles-commit-merged-rotation takes DIR SUBJECT CLAIM GUEST_ID"));
       }
       profiles::enable_profile_failpoints();
       auto manager = profiles::WorkspaceProfiles::initialize(std::filesystem::path(args[0]));
       if (!manager) return profiles_failure(manager.error());
       auto outcome = manager->commit_merged_guest_rotation(args[1], args[2], args[3]);
       if (!outcome) return profiles_failure(outcome.error());
       out =
           profile_line("account", outcome->account_profile) + profile_line("guest", outcome->guest_profile);
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
