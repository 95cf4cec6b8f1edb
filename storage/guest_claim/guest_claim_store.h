/*
 * Gives callers one handle for turning a local guest profile into an account profile, with every
 * outcome returned as a nodiscard StorageResult. A claim moves through prepare_claim,
 * record_remote_claim, a local commit and mark_claim_synced; in profile_identity.cpp each later
 * step depends on the journal row the earlier ones left. Account binding changes the same profile
 * row without using the journal. Guest content travels separately as a GuestClaimBundle, whose
 * rules are in guest_claim_validation.cpp.
 */
#pragma once
// GuestClaimStore: the profile identity, claim journal and guest claim bundle
// operations of one ProfileStore, under the store's workspace, device and
// clock (guest_claim_repository.h has the rules and errors). It borrows the
// store and must not outlive it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/guest_claim/guest_claim_records.h"

namespace orvo::storage {

class StoreHandle;

class GuestClaimStore {
 public:
  explicit GuestClaimStore(StoreHandle& store) : m_store(&store) {}

  [[nodiscard]] StorageResult<ProfileState> initialize_guest_profile();
  [[nodiscard]] StorageResult<ProfileState> profile_state();
  [[nodiscard]] StorageResult<ProfileState> set_profile_locked(bool locked);
  [[nodiscard]] StorageResult<ProfileState> bind_account_profile(std::string_view account_user_id,
                                                                 std::string_view remote_workspace_id,
                                                                 std::int64_t key_version);
  [[nodiscard]] StorageResult<ProfileState> bind_account_profile_pending_key(
      std::string_view account_user_id, std::string_view remote_workspace_id);
  // An empty key_version keeps the version already stored, so a profile can be bound before its
  // key is known and bound again to the same account once it is.
  [[nodiscard]] StorageResult<ProfileState> bind_account_profile_with_key(
      std::string_view account_user_id, std::string_view remote_workspace_id,
      std::optional<std::int64_t> key_version);

  [[nodiscard]] StorageResult<std::optional<ClaimJournal>> claim_journal(std::string_view claim_id);
  [[nodiscard]] StorageResult<ClaimJournal> prepare_claim(std::string_view claim_id,
                                                          std::string_view account_user_id,
                                                          std::string_view manifest_hash);
  [[nodiscard]] StorageResult<ClaimJournal> record_remote_claim(std::string_view claim_id,
                                                                std::string_view remote_workspace_id);
  // Needs a claim whose remote workspace is already recorded; a claim that is still prepared is
  // refused.
  [[nodiscard]] StorageResult<ProfileState> commit_claim_locally_with_key(
      std::string_view claim_id, std::optional<std::int64_t> key_version);
  [[nodiscard]] StorageResult<ProfileState> commit_claim_locally_pending_key(std::string_view claim_id);
  [[nodiscard]] StorageResult<ClaimJournal> mark_claim_synced(std::string_view claim_id);

  [[nodiscard]] StorageResult<GuestClaimBundle> export_guest_claim_bundle();
  [[nodiscard]] StorageResult<void> merge_guest_claim_bundle_with_assets(
      const GuestClaimBundle& bundle, const ClaimPathMap& source_paths, const ClaimPathMap& attachment_paths);
  [[nodiscard]] StorageResult<ClaimJournal> prepare_account_guest_claim(std::string_view claim_id,
                                                                        std::string_view guest_workspace_id,
                                                                        std::string_view account_user_id,
                                                                        std::string_view manifest_hash);
  [[nodiscard]] StorageResult<std::vector<std::string>> pending_account_guest_claim_ids();

 private:
  // Never null, because the constructor takes a reference. Holding a pointer keeps the object
  // copyable and assignable, and copies work on the same store.
  StoreHandle* m_store;
};

}  // namespace orvo::storage
