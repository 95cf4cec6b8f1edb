#pragma once
// The profile identity and claim journal of one profile database, the guest
// claim bundle (export, canonical attachments, validation) and its merge into
// an account workspace. Every function runs on the caller's connection; the
// writers take their own BEGIN IMMEDIATE transaction and roll it back on any
// failure, except where a function says it runs inside the caller's.
//
// Times written here use the millisecond form of the sync bookkeeping
// ("2025-03-01T08:30:00.250Z"); stored times are read with any offset.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/model/notebook.h"
#include "storage/guest_claim/guest_claim_records.h"
#include "storage/repository/bootstrap_defaults.h"
#include "storage/repository/change_clock.h"
#include "storage/sqlite/database.h"

namespace orvo::storage {

// ---- profile identity -----------------------------------------------------

// The profile_state row. Errors: NotFound {"profile_state", "default"},
// InvalidData "unknown profile kind", Sqlite.
[[nodiscard]] StorageResult<ProfileState> read_profile_state(Database& db);
// Creates the guest row (unlocked, generation 1) unless a row exists, then
// reads it.
[[nodiscard]] StorageResult<ProfileState> initialize_guest_profile(Database& db, const ChangeClock& clock);
// Raises the generation whatever the previous lock status. InvalidData
// "guest profile cannot be locked as an account" for a guest.
[[nodiscard]] StorageResult<ProfileState> set_profile_locked(Database& db, bool locked,
                                                             const ChangeClock& clock);
// Binds the profile to an account and a remote workspace (a guest becomes
// that account; an account must already be exactly it) and records the
// remote workspace for sync, in one transaction. A key version of none keeps
// the stored one. Errors: InvalidData "invalid account profile binding",
// "account profile binding mismatch", "account profile binding state is
// missing"; Sqlite.
[[nodiscard]] StorageResult<ProfileState> bind_account_profile_with_key(
    Database& db, std::string_view account_user_id, std::string_view remote_workspace_id,
    std::optional<std::int64_t> key_version, const ChangeClock& clock);

// ---- claim journal --------------------------------------------------------

// The journal row, or nullopt. Errors: InvalidData "unknown claim status",
// "invalid timestamp"; Sqlite.
[[nodiscard]] StorageResult<std::optional<ClaimJournal>> read_claim_journal(Database& db,
                                                                            std::string_view claim_id);
// Journals a claim of this guest workspace ('prepared'); a repeated
// preparation with the same values returns the row unchanged. A 'prepared'
// row of the same guest workspace under another claim id is replaced (its
// claim never reached the service); a row in a later status refuses with
// InvalidData "guest workspace already has a claim in progress". Errors also:
// InvalidData "invalid claim metadata", "only an unlocked guest profile can be
// claimed"; ChangeIdCollision; NotFound {"claim_journal", id}; Sqlite.
[[nodiscard]] StorageResult<ClaimJournal> prepare_claim(Database& db, const BootstrapState& store,
                                                        std::string_view claim_id,
                                                        std::string_view account_user_id,
                                                        std::string_view manifest_hash,
                                                        const ChangeClock& clock);
// 'prepared' or 'remote_claimed' → 'remote_claimed' with the remote id; a
// late repetition after the local commit returns the journal. InvalidData
// "invalid remote workspace", "claim transition rejected".
[[nodiscard]] StorageResult<ClaimJournal> record_remote_claim(Database& db, std::string_view claim_id,
                                                              std::string_view remote_workspace_id,
                                                              const ChangeClock& clock);
// Makes the profile the claim's account, records its remote workspace for
// sync and moves the claim to 'local_committed', all in one transaction.
// InvalidData "claim has no remote workspace", "claim is not remotely
// owned", "claim local profile transition was rejected"; NotFound; Sqlite.
[[nodiscard]] StorageResult<ProfileState> commit_claim_locally_with_key(
    Database& db, std::string_view claim_id, std::optional<std::int64_t> key_version,
    const ChangeClock& clock);
// 'local_committed' or 'synced' → 'synced'; any other status is returned as
// it is. NotFound for a missing claim.
[[nodiscard]] StorageResult<ClaimJournal> mark_claim_synced(Database& db, std::string_view claim_id,
                                                            const ChangeClock& clock);

// ---- bundle ---------------------------------------------------------------

// The guest bundle of the store's default workspace: snapshot, every source
// with its chunks, every attachment one image block references (canonical),
// validated. The counts run before the rows they bound are loaded. Read-only;
// the caller keeps other writers away meanwhile.
[[nodiscard]] StorageResult<GuestClaimBundle> export_guest_claim_bundle(Database& db,
                                                                        const BootstrapState& store);
// The attachment as the one image block that references it names it
// (block_id set to that block), or nullopt when no image block does. Errors:
// InvalidData "guest claim attachment {} is referenced by multiple active
// image blocks", "guest claim attachment {} has an inconsistent active image
// reference".
[[nodiscard]] StorageResult<std::optional<DocumentAttachment>> canonical_claim_attachment(
    const WorkspaceSyncSnapshot& snapshot, const DocumentAttachment& attachment);
// read_attachment under the name the claim code uses.
[[nodiscard]] StorageResult<std::optional<DocumentAttachment>> load_attachment(
    Database& db, std::string_view attachment_id);

// The whole check of a bundle; the first failing rule as InvalidData (or the
// delegated check's own error). Reads only the bundle.
[[nodiscard]] StorageResult<void> validate_guest_claim_bundle(const GuestClaimBundle& bundle);
// Whether the stored change history leads, one revision at a time, from the
// claim's copy to the existing document. Runs inside the caller's
// transaction. Errors: Sqlite; Serialization for a payload that is not a
// change set.
[[nodiscard]] StorageResult<bool> existing_document_descends_from_claim(
    Database& db, const core::model::Document& claim, const core::model::Document& existing);

// ---- merge ----------------------------------------------------------------

[[nodiscard]] std::vector<core::model::Notebook> remap_claim_notebooks(
    const std::vector<core::model::Notebook>& notebooks, std::string_view account_workspace_id);
// Every document with the account's workspace id, in bundle order, without
// a pristine guest Inbox.
[[nodiscard]] std::vector<core::model::Document> remap_claim_documents(const GuestClaimBundle& bundle,
                                                                       std::string_view account_workspace_id);
// Merges the bundle into the store's default workspace in one transaction:
// every check first, then the inserts; all or nothing; a repetition writes
// nothing. `source_paths` and `attachment_paths` map every bundle source and
// attachment id to its staged file.
[[nodiscard]] StorageResult<void> merge_guest_claim_bundle_with_assets(
    Database& db, const BootstrapState& store, const GuestClaimBundle& bundle,
    const ClaimPathMap& source_paths, const ClaimPathMap& attachment_paths, const ChangeClock& clock);
// Records a merged guest's claim in the account store and makes the profile
// the account's (unlocked, generation + 1), in one transaction. A 'prepared'
// row of the same guest workspace under another claim id is replaced; a row
// in a later status refuses with InvalidData "guest workspace already has a
// claim in progress".
[[nodiscard]] StorageResult<ClaimJournal> prepare_account_guest_claim(Database& db, std::string_view claim_id,
                                                                      std::string_view guest_workspace_id,
                                                                      std::string_view account_user_id,
                                                                      std::string_view manifest_hash,
                                                                      const ChangeClock& clock);
// Claims not yet 'synced', oldest first, equal times by claim id.
[[nodiscard]] StorageResult<std::vector<std::string>> pending_account_guest_claim_ids(Database& db);

}  // namespace orvo::storage
