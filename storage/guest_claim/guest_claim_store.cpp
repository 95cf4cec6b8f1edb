/*
 * Forwards each call on the store object to the free functions of the claim repository, adding the
 * store's own database, clock and, where needed, bootstrap state. No claim state is kept here; it
 * lives in the database between calls. A guest's claim runs through prepare_claim,
 * record_remote_claim, commit_claim_locally_with_key and mark_claim_synced, in that order. On the
 * account side, the bundle is merged and the claim is journaled by two separate calls, each with
 * its own transaction.
 */
#include "storage/guest_claim/guest_claim_store.h"

#include "storage/guest_claim/guest_claim_repository.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {

// The storage:: prefix is required here and below: inside the member, the plain name would find
// the member itself and hide the free function.
StorageResult<ProfileState> GuestClaimStore::initialize_guest_profile() {
  return storage::initialize_guest_profile(store_database(*m_store), m_store->clock());
}

StorageResult<ProfileState> GuestClaimStore::profile_state() {
  return read_profile_state(store_database(*m_store));
}

StorageResult<ProfileState> GuestClaimStore::set_profile_locked(bool locked) {
  return storage::set_profile_locked(store_database(*m_store), locked, m_store->clock());
}

StorageResult<ProfileState> GuestClaimStore::bind_account_profile(std::string_view account_user_id,
                                                                  std::string_view remote_workspace_id,
                                                                  std::int64_t key_version) {
  // Unqualified on purpose: this reaches the three-argument member below, and the plain key
  // version converts to a filled optional.
  return bind_account_profile_with_key(account_user_id, remote_workspace_id, key_version);
}

StorageResult<ProfileState> GuestClaimStore::bind_account_profile_pending_key(
    std::string_view account_user_id, std::string_view remote_workspace_id) {
  // Without a key version the stored one stays, so a profile at key version 4 remains at 4.
  return bind_account_profile_with_key(account_user_id, remote_workspace_id, std::nullopt);
}

StorageResult<ProfileState> GuestClaimStore::bind_account_profile_with_key(
    std::string_view account_user_id, std::string_view remote_workspace_id,
    std::optional<std::int64_t> key_version) {
  return storage::bind_account_profile_with_key(store_database(*m_store), account_user_id,
                                                remote_workspace_id, key_version, m_store->clock());
}

// Two levels to check: an error means that the read failed, while a successful empty optional
// means that no such claim exists.
StorageResult<std::optional<ClaimJournal>> GuestClaimStore::claim_journal(std::string_view claim_id) {
  return read_claim_journal(store_database(*m_store), claim_id);
}

StorageResult<ClaimJournal> GuestClaimStore::prepare_claim(std::string_view claim_id,
                                                           std::string_view account_user_id,
                                                           std::string_view manifest_hash) {
  // The bootstrap state supplies the guest workspace being claimed, so the caller passes only the
  // claim, the account and the hash.
  return storage::prepare_claim(store_database(*m_store), m_store->bootstrap_state(), claim_id,
                                account_user_id, manifest_hash, m_store->clock());
}

StorageResult<ClaimJournal> GuestClaimStore::record_remote_claim(std::string_view claim_id,
                                                                 std::string_view remote_workspace_id) {
  return storage::record_remote_claim(store_database(*m_store), claim_id, remote_workspace_id,
                                      m_store->clock());
}

StorageResult<ProfileState> GuestClaimStore::commit_claim_locally_with_key(
    std::string_view claim_id, std::optional<std::int64_t> key_version) {
  return storage::commit_claim_locally_with_key(store_database(*m_store), claim_id, key_version,
                                                m_store->clock());
}

// For a claim committed before its key version is known; the profile and journal changes are the
// same as with a key.
StorageResult<ProfileState> GuestClaimStore::commit_claim_locally_pending_key(std::string_view claim_id) {
  return commit_claim_locally_with_key(claim_id, std::nullopt);
}

// Success alone does not prove that the claim is synced: a claim in an earlier status comes back
// unchanged, so callers look at the returned status.
StorageResult<ClaimJournal> GuestClaimStore::mark_claim_synced(std::string_view claim_id) {
  return storage::mark_claim_synced(store_database(*m_store), claim_id, m_store->clock());
}

StorageResult<GuestClaimBundle> GuestClaimStore::export_guest_claim_bundle() {
  return storage::export_guest_claim_bundle(store_database(*m_store), m_store->bootstrap_state());
}

// The target is this store's own workspace, so it must be called on the account's store, not the
// guest's.
StorageResult<void> GuestClaimStore::merge_guest_claim_bundle_with_assets(
    const GuestClaimBundle& bundle, const ClaimPathMap& source_paths, const ClaimPathMap& attachment_paths) {
  return storage::merge_guest_claim_bundle_with_assets(store_database(*m_store), m_store->bootstrap_state(),
                                                       bundle, source_paths, attachment_paths,
                                                       m_store->clock());
}

// Takes the guest workspace id as an argument, because this store's bootstrap state describes the
// account's workspace.
StorageResult<ClaimJournal> GuestClaimStore::prepare_account_guest_claim(std::string_view claim_id,
                                                                         std::string_view guest_workspace_id,
                                                                         std::string_view account_user_id,
                                                                         std::string_view manifest_hash) {
  return storage::prepare_account_guest_claim(store_database(*m_store), claim_id, guest_workspace_id,
                                              account_user_id, manifest_hash, m_store->clock());
}

StorageResult<std::vector<std::string>> GuestClaimStore::pending_account_guest_claim_ids() {
  return storage::pending_account_guest_claim_ids(store_database(*m_store));
}

}  // namespace orvo::storage
