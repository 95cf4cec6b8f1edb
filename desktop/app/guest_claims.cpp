// Claim journals move forward only:
//   1. "prepared"        the identity is fixed; the service has not answered.
//   2. "remote_claimed"  record_remote_claim stored the service's remote
//                        workspace id (only while no other one is stored).
//   3. "local_committed" commit_claim_locally_pending_key bound the profile
//                        to the account and that workspace, in the same
//                        store transaction.
//   4. "synced"          mark_claim_synced after a successful sync pass.
// A failure at the service leaves a "prepared" journal as it was; the next
// activation or round asks again. The identity is a pure function of user,
// guest workspace and content, so asking again is idempotent at the service.
#include "desktop/app/guest_claims.h"

#include <utility>

#include "core/hash/sha256.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/state/account_repository.h"
#include "desktop/state/app_state.h"
#include "desktop/state/state_lock.h"
#include "desktop/workspace_commands/repository_access.h"
#include "desktop/workspace_sync/sync_command_error.h"
#include "desktop/workspace_sync/sync_engine.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::app {
namespace {

using storage::ClaimJournal;
using storage::ClaimStatus;

constexpr std::string_view kManifestFailedMessage = "匿名工作区确权准备失败。";
constexpr std::string_view kJournalMissingMessage = "本地确权记录缺失。";
constexpr std::string_view kManifestMismatchMessage = "本地确权记录与匿名内容不一致。";
constexpr std::string_view kPendingJournalMissingMessage = "本地确权恢复记录缺失。";
constexpr std::string_view kWorkspaceMismatchMessage = "匿名确权目标与账号工作区不一致。";

// Claim failures built here share one code and category, so event_code is what tells apart two
// that show the same message, such as a missing remote workspace in complete_remote_guest_claim
// and in the resume functions.
CommandError claim_error(std::string_view message, std::string_view event_code) {
  return CommandError::diagnosed_with_context(kWorkspaceClaimErrorCode, message, kWorkspaceClaimCategory,
                                              event_code, DiagnosticFacts{});
}

// For claims that are left as they are while the caller goes on; the outcome of the recording
// itself is ignored.
void record_claim_diagnostic(std::string_view event_code) {
  (void)record_diagnostic(DiagnosticReport{kWorkspaceClaimCategory, event_code, kSourceNativeBackground,
                                           kSeverityError, DiagnosticFacts{}});
}

// Callers pass an id they got from the pending list or from a journal read earlier, so a journal
// that is not there is an error and not an empty answer.
CommandResult<ClaimJournal> pending_journal(storage::ProfileStore& store, std::string_view claim_id) {
  std::optional<ClaimJournal> journal = TRY(store.guest_claims().claim_journal(claim_id));
  if (!journal)
    return std::unexpected(claim_error(kPendingJournalMissingMessage, "pending_claim_journal_missing"));
  return std::move(*journal);
}

}  // namespace

// The zero bytes keep the parts apart: without them user "u1" with workspace "2w" would hash like
// user "u12" with workspace "w". Changing the label, the order or the separators gives a new id
// for the same claim, and the service would no longer recognise a repeated request. The result is
// "claim-" and 64 hex digits.
std::string guest_claim_id(std::string_view user_id, std::string_view guest_workspace_id,
                           std::string_view manifest_hash) {
  // The explicit length matters: built from the literal alone, the view would end at the zero byte
  // and be empty.
  constexpr std::string_view kZero("\0", 1);
  core::hash::Sha256 digest;
  digest.update(kGuestClaimIdentityLabel);
  digest.update(kZero);
  digest.update(user_id);
  digest.update(kZero);
  digest.update(guest_workspace_id);
  digest.update(kZero);
  digest.update(manifest_hash);
  return "claim-" + core::hash::to_lower_hex(digest.finish());
}

CommandResult<GuestClaimIdentity> guest_claim_identity(std::string_view user_id,
                                                       const storage::GuestClaimBundle& bundle) {
  auto manifest_hash = bundle.manifest_hash();
  // The store's text would say which record broke the manifest; the person
  // needs only to know that the claim could not be prepared.
  if (!manifest_hash)
    return std::unexpected(claim_error(kManifestFailedMessage, "claim_manifest_serialize_failed"));
  // Braced initialisers are evaluated left to right, so the id is computed from the hash before
  // the hash is moved away.
  return GuestClaimIdentity{guest_claim_id(user_id, bundle.snapshot.source_workspace_id, *manifest_hash),
                            std::move(*manifest_hash)};
}

// True only for a workspace that holds nothing but an untouched inbox: one document at revision 0
// with one blank paragraph at version 1. Blank text alone is not enough; an empty inbox at
// revision 1 already counts as used.
bool guest_claim_is_pristine(const storage::GuestClaimBundle& bundle) {
  const storage::WorkspaceSyncSnapshot& snapshot = bundle.snapshot;
  if (!bundle.sources.empty() || !bundle.attachments.empty() || !snapshot.notebooks.empty()) return false;
  // Must come before front(), which is undefined on an empty list; the block count below guards
  // blocks.front() in the same way.
  if (snapshot.documents.size() != 1) return false;
  const core::model::Document& inbox = snapshot.documents.front();
  if (inbox.blocks.size() != 1 || inbox.id != snapshot.inbox_document_id || inbox.revision != 0 ||
      inbox.parent_document_id || inbox.notebook_id) {
    return false;
  }
  const core::model::Block& block = inbox.blocks.front();
  return block.kind == core::model::BlockKind::Paragraph && block.version == 1 &&
         core::text::is_blank(block.content) && block.properties.empty() && !block.original_markdown;
}

// Brings one claim as far as a recorded remote workspace and returns that workspace's id; the
// local commit is left to the caller. The journal is checked before the network call, so a missing
// journal or a different manifest hash never reaches the service.
CommandResult<std::string> complete_remote_guest_claim(state::AppState& /*state*/,
                                                       const workspace_sync::WorkspaceSyncEngine& engine,
                                                       storage::ProfileStore& store,
                                                       std::string_view claim_id,
                                                       std::string_view manifest_hash) {
  std::optional<ClaimJournal> journal = TRY(store.guest_claims().claim_journal(claim_id));
  if (!journal) return std::unexpected(claim_error(kJournalMissingMessage, "claim_journal_missing"));
  if (journal->manifest_hash != manifest_hash)
    return std::unexpected(claim_error(kManifestMismatchMessage, "claim_manifest_mismatch"));
  // Past Prepared the service has already answered, so the stored id is returned without another
  // request.
  if (journal->status != ClaimStatus::Prepared) {
    if (!journal->remote_workspace_id)
      return std::unexpected(
          claim_error(kClaimRemoteWorkspaceMissingMessage, "claim_remote_workspace_missing"));
    return std::move(*journal->remote_workspace_id);
  }
  auto answer = engine.claim_workspace(claim_id, journal->guest_workspace_id, manifest_hash);
  if (!answer) return std::unexpected(workspace_sync::sync_command_error(std::move(answer).error()));
  // Stored before it is returned. If this write fails, the journal is still prepared and a repeat
  // asks with the same claim id.
  TRY(store.guest_claims().record_remote_claim(claim_id, answer->workspace_id));
  return std::move(answer->workspace_id);
}

// Takes each pending claim through to the local commit over one store, service calls included. The
// collecting and committing functions below split the same work so that a round can ask the
// service in between. An error return stops the loop, but claims committed before it stay
// committed.
CommandResult<void> resume_pending_account_guest_claims(state::AppState& /*state*/,
                                                        const workspace_sync::WorkspaceSyncEngine& engine,
                                                        std::string_view user_id,
                                                        storage::ProfileStore& store) {
  storage::GuestClaimStore claims = store.guest_claims();
  const storage::ProfileState profile = TRY(claims.profile_state());
  // The workspace that the remaining claims must agree with. If the profile has none, the first
  // claim sets it: after a claim lands in w1, a prepared one that the service puts in w2 is
  // skipped, while one whose journal already names w2 ends the run with an error.
  std::optional<std::string> current = profile.remote_workspace_id;
  const std::vector<std::string> ids = TRY(claims.pending_account_guest_claim_ids());
  for (const std::string& id : ids) {
    const ClaimJournal journal = TRY(pending_journal(store, id));
    if (journal.account_user_id != user_id)
      return std::unexpected(claim_error(kClaimSubjectMismatchMessage, "pending_claim_subject_mismatch"));
    std::string remote;
    switch (journal.status) {
      case ClaimStatus::Synced: continue;
      case ClaimStatus::Prepared: {
        auto answer =
            engine.claim_workspace(journal.claim_id, journal.guest_workspace_id, journal.manifest_hash);
        if (!answer) {
          // The service is asked again by the next round or activation.
          workspace_sync::record_sync_failure(answer.error());
          continue;
        }
        if (current && *current != answer->workspace_id) {
          // One profile syncs one remote workspace; a claim the service put
          // elsewhere stays prepared rather than rebind the profile.
          record_claim_diagnostic("pending_claim_workspace_mismatch");
          continue;
        }
        // Recorded before the commit below, so an interruption between the two leaves a
        // remote-claimed journal that the next run commits without asking the service.
        TRY(claims.record_remote_claim(journal.claim_id, answer->workspace_id));
        remote = std::move(answer->workspace_id);
        break;
      }
      case ClaimStatus::RemoteClaimed:
      case ClaimStatus::LocalCommitted:
        if (!journal.remote_workspace_id)
          return std::unexpected(
              claim_error(kClaimRemoteWorkspaceMissingMessage, "pending_claim_workspace_missing"));
        if (current && *current != *journal.remote_workspace_id)
          return std::unexpected(claim_error(kWorkspaceMismatchMessage, "pending_claim_workspace_mismatch"));
        remote = *journal.remote_workspace_id;
        break;
    }
    // journal is the copy read before the switch, so Prepared here means that the remote id has
    // just been recorded. A LocalCommitted claim needs no second commit and only passes its
    // workspace on to current.
    if (journal.status == ClaimStatus::Prepared || journal.status == ClaimStatus::RemoteClaimed)
      TRY(claims.commit_claim_locally_pending_key(journal.claim_id));
    current = std::move(remote);
  }
  return {};
}

// Only reads: it neither asks the service nor compares the journals' account with the signed-in
// one. One unreadable or missing journal fails the whole collection, and no partial list is
// returned.
CommandResult<std::vector<ClaimJournal>> resume_pending_account_guest_claims_without_repository_lease(
    state::AppState& /*state*/, storage::ProfileStore& store) {
  const std::vector<std::string> ids = TRY(store.guest_claims().pending_account_guest_claim_ids());
  std::vector<ClaimJournal> journals;
  journals.reserve(ids.size());
  for (const std::string& id : ids) {
    journals.push_back(TRY(pending_journal(store, id)));
  }
  return journals;
}

// Commits one collected claim. remote_workspace_id carries the service's answer; without it the
// stored journal must already name a workspace. Since time has passed since the collection,
// profile, journal and workspace are all checked again before anything is written.
CommandResult<void> commit_resumed_account_claim(state::AppState& state, std::string_view user_id,
                                                 const ClaimJournal& journal,
                                                 std::optional<std::string_view> remote_workspace_id) {
  // The locks are taken in the order profile transition, repository, active profile. The first two
  // are held to the end, so the checks and the writes apply to the same store; the third covers
  // only its own block.
  auto transition = TRY(state::read_lock(state.profile_transition(), state::kProfileTransitionLockName));
  auto repository = TRY(state::lock(state.repository(), state::kDocumentRepositoryLockName));
  if (!*repository) return std::unexpected(workspace_commands::no_store_error());
  storage::ProfileStore& store = **repository;
  storage::GuestClaimStore claims = store.guest_claims();
  {
    auto active = TRY(state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
    const storage::ProfileState identity = TRY(claims.profile_state());
    // The application's active profile and the store's own record must both say account, and the
    // store must be unlocked and belong to user_id. A switch to the guest or to another account
    // since the collection ends here, before any write.
    const bool is_account_profile = active->has_value() && (*active)->is_account();
    if (!is_account_profile || identity.kind != storage::ProfileKind::Account || identity.locked ||
        identity.account_user_id != user_id) {
      return std::unexpected(
          CommandError::make(state::kAccountSessionChangedCode, state::kAccountSessionChangedMessage));
    }
  }
  // The round asked the service without holding the store: the journal must
  // still be the one it collected.
  const ClaimJournal stored = TRY(pending_journal(store, journal.claim_id));
  // Status is left out of the comparison on purpose: another run may have moved the claim forward
  // in the meantime, which the steps below allow for.
  if (stored.account_user_id != journal.account_user_id ||
      stored.guest_workspace_id != journal.guest_workspace_id ||
      stored.manifest_hash != journal.manifest_hash) {
    return std::unexpected(claim_error(kClaimSubjectMismatchMessage, "pending_claim_subject_mismatch"));
  }
  const storage::ProfileState profile = TRY(claims.profile_state());
  if (remote_workspace_id) {
    // The profile is already bound to another workspace. The journal is left untouched and the
    // answer is success, so one such claim does not fail the caller.
    if (profile.remote_workspace_id && *profile.remote_workspace_id != *remote_workspace_id) {
      record_claim_diagnostic("pending_claim_workspace_mismatch");
      return {};
    }
    // A claim that is no longer prepared must already hold the same answer: stored w1 and answered
    // w1 goes on, answered w2 is an error. A missing stored id compares unequal and is an error
    // too.
    if (stored.status == ClaimStatus::Prepared) {
      TRY(claims.record_remote_claim(stored.claim_id, *remote_workspace_id));
    } else if (stored.remote_workspace_id != *remote_workspace_id) {
      return std::unexpected(claim_error(kWorkspaceMismatchMessage, "pending_claim_workspace_mismatch"));
    }
  }
  // Read again because stored was copied before record_remote_claim and may lack the new status
  // and workspace id.
  const ClaimJournal current = TRY(pending_journal(store, journal.claim_id));
  if (!current.remote_workspace_id)
    return std::unexpected(
        claim_error(kClaimRemoteWorkspaceMissingMessage, "pending_claim_workspace_missing"));
  if (profile.remote_workspace_id && *profile.remote_workspace_id != *current.remote_workspace_id)
    return std::unexpected(claim_error(kWorkspaceMismatchMessage, "pending_claim_workspace_mismatch"));
  // Already committed, so a repeated call succeeds without writing.
  if (current.status == ClaimStatus::LocalCommitted || current.status == ClaimStatus::Synced) return {};
  TRY(claims.commit_claim_locally_pending_key(current.claim_id));
  return {};
}

// Returns nothing, so a failure here cannot turn a successful pass into a failed one. A failed
// listing is recorded and ends the work, while trouble with one claim does not keep the others
// from being marked.
void mark_local_account_claims_synced(state::AppState& /*state*/, storage::ProfileStore& store) {
  storage::GuestClaimStore claims = store.guest_claims();
  auto ids = claims.pending_account_guest_claim_ids();
  if (!ids) {
    record_claim_diagnostic(storage_event_code(ids.error()));
    return;
  }
  for (const std::string& id : *ids) {
    auto journal = claims.claim_journal(id);
    // Prepared and remote-claimed journals are passed over, since marking them would skip the
    // local commit. A journal that cannot be read is passed over without a record.
    if (!journal || !*journal || (*journal)->status != ClaimStatus::LocalCommitted) continue;
    if (!claims.mark_claim_synced(id)) record_claim_diagnostic("claim_synced_marker_failed");
  }
}

}  // namespace orvo::desktop::app
