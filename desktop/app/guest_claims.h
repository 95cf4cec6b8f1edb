#pragma once
// Guest claims: how a guest workspace becomes part of a signed-in account.
// A claim has a deterministic identity (claim id and manifest hash), is
// tracked by one claim-journal row in the database that holds the claimed
// content ("prepared" → "remote_claimed" → "local_committed" → "synced"),
// and is resumed by every later activation and background sync round until
// it is synced.
//
// Threads and locks: the operations that take a store run on the store the
// caller holds (an activation holds the profile-transition lock for writing
// and the "document repository" mutex, also across the calls to the sync
// service). commit_resumed_account_claim takes its own locks: transition
// (read), then "document repository", then "active workspace profile" for
// the identity test only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/command_error.h"
#include "storage/guest_claim/guest_claim_records.h"

namespace orvo::storage {
class ProfileStore;
}
namespace orvo::desktop::state {
class AppState;
}
namespace orvo::desktop::workspace_sync {
class WorkspaceSyncEngine;
}

namespace orvo::desktop::app {

inline constexpr std::string_view kWorkspaceClaimErrorCode = "WORKSPACE_CLAIM_ERROR";
inline constexpr std::string_view kWorkspaceClaimCategory = "workspace_claim";
// A claim journal that names another account than the signed-in one.
inline constexpr std::string_view kClaimSubjectMismatchMessage = "本地确权记录与当前账号不一致。";
// A committed claim journal without the service's workspace.
inline constexpr std::string_view kClaimRemoteWorkspaceMissingMessage = "本地确权记录缺少云端工作区。";
// The domain label hashed in front of every claim id; fixed for good.
inline constexpr std::string_view kGuestClaimIdentityLabel = "orvo-plen-guest-claim-v2";

struct GuestClaimIdentity {
  std::string claim_id;       // "claim-" + 64 lower-case hex digits
  std::string manifest_hash;  // 64 lower-case hex digits
  friend bool operator==(const GuestClaimIdentity&, const GuestClaimIdentity&) = default;
};

// "claim-" + hex SHA-256 of label 00 user 00 guest workspace 00 manifest hash.
[[nodiscard]] std::string guest_claim_id(std::string_view user_id, std::string_view guest_workspace_id,
                                         std::string_view manifest_hash);

// The identity of claiming `bundle` for `user_id`. A manifest that cannot be
// computed: WORKSPACE_CLAIM_ERROR "claim_manifest_serialize_failed".
[[nodiscard]] CommandResult<GuestClaimIdentity> guest_claim_identity(std::string_view user_id,
                                                                     const storage::GuestClaimBundle& bundle);

// True for a guest workspace nobody has worked in: only its Inbox at
// revision 0 with one blank paragraph at version 1, no notebook, source or
// attachment. Title, status and favourite flag are not looked at.
[[nodiscard]] bool guest_claim_is_pristine(const storage::GuestClaimBundle& bundle);

// The remote half of a claim into a new account, on a store the caller
// holds: asks the service for a "prepared" journal and records its answer;
// a journal past "prepared" answers its stored remote workspace id without
// a request. Answers the remote workspace id.
[[nodiscard]] CommandResult<std::string> complete_remote_guest_claim(
    state::AppState& state, const workspace_sync::WorkspaceSyncEngine& engine, storage::ProfileStore& store,
    std::string_view claim_id, std::string_view manifest_hash);

// Resumes every pending claim of the store the caller holds, in the store's
// order: "prepared" ones are claimed at the service (a failure there is only
// recorded and the claim stays), then committed locally. Any other failure
// stops the resumption; claims processed before keep their new status.
[[nodiscard]] CommandResult<void> resume_pending_account_guest_claims(
    state::AppState& state, const workspace_sync::WorkspaceSyncEngine& engine, std::string_view user_id,
    storage::ProfileStore& store);

// The repository step of a background round's resumption, which does not
// hold the store while it waits for the service: the pending journals of
// `store`, in the store's order.
[[nodiscard]] CommandResult<std::vector<storage::ClaimJournal>>
resume_pending_account_guest_claims_without_repository_lease(state::AppState& state,
                                                             storage::ProfileStore& store);

// Commits a journal collected by the repository step once the service has
// answered (`remote_workspace_id`, or none for a "remote_claimed" journal).
// Takes its own locks and requires the active profile to still be this
// user's unlocked account profile (ACCOUNT_SESSION_CHANGED) and the journal
// to be unchanged ("pending_claim_subject_mismatch").
[[nodiscard]] CommandResult<void> commit_resumed_account_claim(
    state::AppState& state, std::string_view user_id, const storage::ClaimJournal& journal,
    std::optional<std::string_view> remote_workspace_id);

// Marks every "local_committed" claim of the store the caller holds
// "synced", after a successful sync pass. Best effort: failures are recorded.
void mark_local_account_claims_synced(state::AppState& state, storage::ProfileStore& store);

}  // namespace orvo::desktop::app
