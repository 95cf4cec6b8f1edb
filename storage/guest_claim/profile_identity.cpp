// Profile identity (the profile_state row) and the claim journal.
//
// Invariants kept here:
//   1. an account row never turns back into a guest row;
//   2. the identity row, the sync device row and (for a local commit) the
//      claim's status change together or not at all;
//   3. one guest workspace has at most one journal row; a row still
//      'prepared' under another claim id never reached the sync service and
//      gives way to the new claim, any later row refuses it.

#include <algorithm>
#include <utility>

#include "core/text/utf8.h"
#include "storage/guest_claim/guest_claim_repository.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sqlite/statement.h"
#include "storage/sync/sync_transaction.h"

namespace orvo::storage {
namespace {

std::string now_text(const ChangeClock& clock) { return format_timestamp_millis(clock()); }

// Turns any parse failure into invalid_data, so a damaged journal timestamp surfaces as a storage
// error.
StorageResult<core::Timestamp> read_claim_time(std::string_view text) {
  auto parsed = parse_timestamp(text);
  if (!parsed) return std::unexpected(StorageError::invalid_data("invalid timestamp"));
  return *parsed;
}

StorageError missing_claim(std::string_view claim_id) {
  return StorageError::not_found("claim_journal", std::string(claim_id));
}

// For callers that need the row to exist: turns the empty result of read_claim_journal into a
// not_found error that names the claim.
StorageResult<ClaimJournal> existing_claim(Database& db, std::string_view claim_id) {
  std::optional<ClaimJournal> journal = TRY(read_claim_journal(db, claim_id));
  if (!journal) return std::unexpected(missing_claim(claim_id));
  return *std::move(journal);
}

// The table holds one row, with singleton_id 1. On conflict only the remote workspace and the time
// are replaced, so other columns of an existing row keep their values.
constexpr std::string_view kSyncDeviceUpsert =
    "INSERT INTO sync_device_state(singleton_id,remote_workspace_id,updated_at) VALUES(1,?1,?2) "
    "ON CONFLICT(singleton_id) DO UPDATE SET remote_workspace_id=excluded.remote_workspace_id,"
    "updated_at=excluded.updated_at";

// Opens no transaction of its own. Call it inside the one that changes profile_state and pass the
// same time text, so that both rows name the same remote workspace and carry the same updated_at.
StorageResult<void> record_sync_remote_workspace(Database& db, std::string_view remote_workspace_id,
                                                 const std::string& now) {
  Statement upsert = TRY(db.prepare(kSyncDeviceUpsert));
  TRY(upsert.bind_all(remote_workspace_id, now));
  return upsert.run();
}

}  // namespace

// These texts are what the journal's status column stores, and the SQL in this file repeats them
// as literals. Renaming one means changing those statements and any rows already stored. The last
// return is reached only by a value outside the enumerators.
std::string_view claim_status_text(ClaimStatus status) {
  switch (status) {
    case ClaimStatus::Prepared: return "prepared";
    case ClaimStatus::RemoteClaimed: return "remote_claimed";
    case ClaimStatus::LocalCommitted: return "local_committed";
    case ClaimStatus::Synced: return "synced";
  }
  return "prepared";
}

StorageResult<ClaimStatus> parse_claim_status(std::string_view text) {
  // Searches through claim_status_text so that reading and writing cannot drift apart. A new
  // status has to be added to this list as well, or rows that hold it fail to parse.
  for (ClaimStatus status : {ClaimStatus::Prepared, ClaimStatus::RemoteClaimed, ClaimStatus::LocalCommitted,
                             ClaimStatus::Synced}) {
    if (claim_status_text(status) == text) return status;
  }
  return std::unexpected(StorageError::invalid_data("unknown claim status"));
}

// Reads the single identity row. A missing row is a not_found error and not an implied guest, so
// callers that may run first go through initialize_guest_profile.
StorageResult<ProfileState> read_profile_state(Database& db) {
  Statement query = TRY(
      db.prepare("SELECT profile_kind,account_user_id,remote_workspace_id,lock_status,generation,key_version "
                 "FROM profile_state WHERE singleton_id=1"));
  const bool found = TRY(query.step());
  if (!found) return std::unexpected(StorageError::not_found("profile_state", "default"));
  ProfileState state;
  const std::string kind = TRY(query.column_text(0));
  if (kind == "guest") {
    state.kind = ProfileKind::Guest;
  } else if (kind == "account") {
    state.kind = ProfileKind::Account;
  } else {
    return std::unexpected(StorageError::invalid_data("unknown profile kind"));
  }
  state.account_user_id = TRY(query.column_optional_text(1));
  state.remote_workspace_id = TRY(query.column_optional_text(2));
  state.locked = TRY(query.column_text(3)) == "locked";
  state.generation = TRY(query.column_int64(4));
  state.key_version = TRY(query.column_optional_int64(5));
  return state;
}

// Can be repeated: DO NOTHING leaves an existing row alone, including its generation, and the read
// returns what is stored. The result may therefore be an account profile, and callers have to
// check the kind.
StorageResult<ProfileState> initialize_guest_profile(Database& db, const ChangeClock& clock) {
  Statement insert =
      TRY(db.prepare("INSERT INTO profile_state(singleton_id,profile_kind,lock_status,generation,updated_at) "
                     "VALUES(1,'guest','unlocked',1,?1) ON CONFLICT(singleton_id) DO NOTHING"));
  TRY(insert.bind_all(now_text(clock)));
  TRY(insert.run());
  return read_profile_state(db);
}

// The generation rises on every successful call, even when the lock value stays the same: locking
// at generation 4 gives 5, and locking again gives 6.
StorageResult<ProfileState> set_profile_locked(Database& db, bool locked, const ChangeClock& clock) {
  const ProfileState state = TRY(read_profile_state(db));
  if (state.kind == ProfileKind::Guest) {
    return std::unexpected(StorageError::invalid_data("guest profile cannot be locked as an account"));
  }
  Statement update = TRY(db.prepare(
      "UPDATE profile_state SET lock_status=?1,generation=generation+1,updated_at=?2 WHERE singleton_id=1"));
  TRY(update.bind_all(std::string_view(locked ? "locked" : "unlocked"), now_text(clock)));
  TRY(update.run());
  return read_profile_state(db);
}

// Turns a guest row into an account row, or refreshes the binding of the same account. The profile
// row and the sync device row are written in one transaction, and the result is read back
// afterwards.
StorageResult<ProfileState> bind_account_profile_with_key(Database& db, std::string_view account_user_id,
                                                          std::string_view remote_workspace_id,
                                                          std::optional<std::int64_t> key_version,
                                                          const ChangeClock& clock) {
  // A missing key version is allowed, but one that is given has to be at least 1.
  if (core::text::is_blank(account_user_id) || core::text::is_blank(remote_workspace_id) ||
      (key_version && *key_version <= 0)) {
    return std::unexpected(StorageError::invalid_data("invalid account profile binding"));
  }
  // Makes sure there is a row for the UPDATE to change. This runs before the transaction below, so
  // a guest row created here remains even if the binding then fails.
  const ProfileState state = TRY(initialize_guest_profile(db, clock));
  // An existing account may only be bound again to the same user and the same remote workspace; a
  // difference in either one is refused before anything is changed.
  if (state.kind == ProfileKind::Account &&
      (state.account_user_id != std::optional<std::string>(std::string(account_user_id)) ||
       state.remote_workspace_id != std::optional<std::string>(std::string(remote_workspace_id)))) {
    return std::unexpected(StorageError::invalid_data("account profile binding mismatch"));
  }
  auto written = in_write_transaction(db, [&](Database& tx) -> StorageResult<void> {
    const std::string now = now_text(clock);
    // COALESCE keeps the stored key version when none is passed: with 3 stored, an empty argument
    // leaves 3 and an argument of 4 replaces it.
    Statement update = TRY(tx.prepare(
        "UPDATE profile_state SET profile_kind='account',account_user_id=?1,remote_workspace_id=?2,"
        "lock_status='unlocked',generation=generation+1,key_version=COALESCE(?3,key_version),updated_at=?4 "
        "WHERE singleton_id=1"));
    TRY(update.bind_all(account_user_id, remote_workspace_id, key_version, now));
    TRY(update.run());
    // Has to be read before the device row is written, because last_changes reports on the latest
    // statement only.
    if (tx.last_changes() != 1) {
      return std::unexpected(StorageError::invalid_data("account profile binding state is missing"));
    }
    return record_sync_remote_workspace(tx, remote_workspace_id, now);
  });
  TRY(std::move(written));
  return read_profile_state(db);
}

// An unknown claim is an empty optional and not an error, which lets record_remote_claim tell a
// missing row from a failed read. An unreadable status or timestamp is an error.
StorageResult<std::optional<ClaimJournal>> read_claim_journal(Database& db, std::string_view claim_id) {
  Statement query = TRY(db.prepare(
      "SELECT claim_id,guest_workspace_id,account_user_id,manifest_hash,remote_workspace_id,status,"
      "created_at,updated_at FROM claim_journal WHERE claim_id=?1"));
  TRY(query.bind_all(claim_id));
  const bool found = TRY(query.step());
  if (!found) return std::optional<ClaimJournal>();
  ClaimJournal journal;
  journal.claim_id = TRY(query.column_text(0));
  journal.guest_workspace_id = TRY(query.column_text(1));
  journal.account_user_id = TRY(query.column_text(2));
  journal.manifest_hash = TRY(query.column_text(3));
  journal.remote_workspace_id = TRY(query.column_optional_text(4));
  const std::string status = TRY(query.column_text(5));
  const std::string created_at = TRY(query.column_text(6));
  const std::string updated_at = TRY(query.column_text(7));
  journal.status = TRY(parse_claim_status(status));
  journal.created_at = TRY(read_claim_time(created_at));
  journal.updated_at = TRY(read_claim_time(updated_at));
  return std::optional<ClaimJournal>(std::move(journal));
}

namespace {

// Inside the caller's transaction: makes room for `claim_id` as the one
// journal row of `guest_workspace_id`.
StorageResult<void> supersede_unanswered_claim(Database& db, std::string_view guest_workspace_id,
                                               std::string_view claim_id) {
  // One step is enough because a guest workspace has at most one journal row. The claim's own ID
  // is left out, so preparing the same claim again never removes its row.
  Statement query = TRY(
      db.prepare("SELECT claim_id,status FROM claim_journal WHERE guest_workspace_id=?1 AND claim_id<>?2"));
  TRY(query.bind_all(guest_workspace_id, claim_id));
  const bool found = TRY(query.step());
  if (!found) return {};
  const std::string other_id = TRY(query.column_text(0));
  const std::string status = TRY(query.column_text(1));
  if (status != claim_status_text(ClaimStatus::Prepared)) {
    return std::unexpected(StorageError::invalid_data("guest workspace already has a claim in progress"));
  }
  // Repeats the status condition so that the statement itself can delete nothing but a prepared
  // row.
  Statement remove = TRY(db.prepare("DELETE FROM claim_journal WHERE claim_id=?1 AND status='prepared'"));
  TRY(remove.bind_all(other_id));
  return remove.run();
}

// Inside the caller's transaction: the 'prepared' row unless the id is taken.
// Answers whether a row was inserted.
StorageResult<bool> insert_prepared_claim(Database& db, std::string_view claim_id,
                                          std::string_view guest_workspace_id,
                                          std::string_view account_user_id, std::string_view manifest_hash,
                                          const std::string& now) {
  // The workspace's other row has to go first, or the insert would leave two claims for one guest
  // workspace.
  TRY(supersede_unanswered_claim(db, guest_workspace_id, claim_id));
  // Both timestamps use ?5, so a new row starts with created_at equal to updated_at. An ID that is
  // already taken keeps its old row, and last_changes is then 0.
  Statement insert = TRY(db.prepare(
      "INSERT INTO claim_journal (claim_id,guest_workspace_id,account_user_id,manifest_hash,status,"
      "created_at,updated_at) VALUES(?1,?2,?3,?4,'prepared',?5,?5) ON CONFLICT(claim_id) DO NOTHING"));
  TRY(insert.bind_all(claim_id, guest_workspace_id, account_user_id, manifest_hash, now));
  TRY(insert.run());
  return db.last_changes() == 1;
}

}  // namespace

// Opens a claim for this store's own workspace, or returns the existing one when the same request
// is repeated. The profile stays a guest here; commit_claim_locally_with_key changes it later.
StorageResult<ClaimJournal> prepare_claim(Database& db, const BootstrapState& store,
                                          std::string_view claim_id, std::string_view account_user_id,
                                          std::string_view manifest_hash, const ChangeClock& clock) {
  if (core::text::is_blank(claim_id) || core::text::is_blank(account_user_id) || manifest_hash.size() != 64) {
    return std::unexpected(StorageError::invalid_data("invalid claim metadata"));
  }
  const ProfileState state = TRY(initialize_guest_profile(db, clock));
  // An account row returned by the initialization stops here, so a store that has already been
  // converted cannot prepare a claim this way.
  if (state.kind != ProfileKind::Guest || state.locked) {
    return std::unexpected(StorageError::invalid_data("only an unlocked guest profile can be claimed"));
  }
  auto insertion = in_write_transaction(db, [&](Database& tx) -> StorageResult<bool> {
    return insert_prepared_claim(tx, claim_id, store.workspace_id, account_user_id, manifest_hash,
                                 now_text(clock));
  });
  if (!insertion) return std::unexpected(std::move(insertion).error());
  const bool inserted = insertion.value_or(false);
  ClaimJournal journal = TRY(existing_claim(db, claim_id));
  if (inserted) return journal;
  // The ID was already taken. If account, manifest hash and workspace all match, this is a repeat
  // and the row is returned in whatever status it has reached, for example remote_claimed. Any
  // difference means that the ID stands for another claim.
  if (journal.account_user_id != account_user_id || journal.manifest_hash != manifest_hash ||
      journal.guest_workspace_id != store.workspace_id) {
    return std::unexpected(StorageError::change_id_collision(std::string(claim_id)));
  }
  return journal;
}

StorageResult<ClaimJournal> record_remote_claim(Database& db, std::string_view claim_id,
                                                std::string_view remote_workspace_id,
                                                const ChangeClock& clock) {
  if (core::text::is_blank(remote_workspace_id)) {
    return std::unexpected(StorageError::invalid_data("invalid remote workspace"));
  }
  // The WHERE clause holds the transition rules. A prepared row with no remote workspace takes the
  // given one and becomes remote_claimed. The same call again only refreshes the time, while a
  // different workspace matches no row, so the first recorded one stands.
  Statement update =
      TRY(db.prepare("UPDATE claim_journal SET remote_workspace_id=?2,status='remote_claimed',updated_at=?3 "
                     "WHERE claim_id=?1 AND status IN ('prepared','remote_claimed') "
                     "AND (remote_workspace_id IS NULL OR remote_workspace_id=?2)"));
  TRY(update.bind_all(claim_id, remote_workspace_id, now_text(clock)));
  TRY(update.run());
  // No row changed, which has three possible causes: an unknown claim, a different remote
  // workspace, or a claim that is already further along. Only the last, with the same workspace,
  // counts as a harmless late repeat, and its row is returned unchanged. The other two give
  // invalid_data, even for an unknown ID.
  if (db.last_changes() == 0) {
    const std::optional<ClaimJournal> journal = TRY(read_claim_journal(db, claim_id));
    const bool late_repeat =
        journal && journal->remote_workspace_id == std::string(remote_workspace_id) &&
        (journal->status == ClaimStatus::LocalCommitted || journal->status == ClaimStatus::Synced);
    if (!late_repeat) return std::unexpected(StorageError::invalid_data("claim transition rejected"));
  }
  return existing_claim(db, claim_id);
}

// Makes the profile the account named in the journal. User and remote workspace come from the
// journal row and not from the caller, so the profile cannot end up with other values than the
// claim recorded.
StorageResult<ProfileState> commit_claim_locally_with_key(Database& db, std::string_view claim_id,
                                                          std::optional<std::int64_t> key_version,
                                                          const ChangeClock& clock) {
  const ClaimJournal journal = TRY(existing_claim(db, claim_id));
  if (!journal.remote_workspace_id) {
    return std::unexpected(StorageError::invalid_data("claim has no remote workspace"));
  }
  // Tested apart from the workspace ID because the status is what shows that record_remote_claim
  // has succeeded.
  if (journal.status == ClaimStatus::Prepared) {
    return std::unexpected(StorageError::invalid_data("claim is not remotely owned"));
  }
  auto written = in_write_transaction(db, [&](Database& tx) -> StorageResult<void> {
    const std::string now = now_text(clock);
    // The WHERE clause accepts a guest row or the same account, which lets an interrupted caller
    // repeat the commit. A row of another account matches nothing, and the change count below
    // turns that into an error.
    Statement update = TRY(tx.prepare(
        "UPDATE profile_state SET profile_kind='account',account_user_id=?1,remote_workspace_id=?2,"
        "lock_status='unlocked',generation=generation+1,key_version=COALESCE(?3,key_version),updated_at=?4 "
        "WHERE singleton_id=1 AND (profile_kind='guest' OR account_user_id=?1)"));
    TRY(update.bind_all(journal.account_user_id, *journal.remote_workspace_id, key_version, now));
    TRY(update.run());
    if (tx.last_changes() != 1) {
      return std::unexpected(StorageError::invalid_data("claim local profile transition was rejected"));
    }
    // Device row and claim status follow in the same transaction with the same time text. If
    // either write fails, the error leaves the lambda and the profile change must not stay behind
    // alone.
    TRY(record_sync_remote_workspace(tx, *journal.remote_workspace_id, now));
    Statement status =
        TRY(tx.prepare("UPDATE claim_journal SET status='local_committed',updated_at=?2 WHERE claim_id=?1"));
    TRY(status.bind_all(claim_id, now));
    return status.run();
  });
  TRY(std::move(written));
  return read_profile_state(db);
}

// Moves a locally committed claim to synced; repeating it on a synced row only refreshes the time.
// A row in an earlier status is not changed and comes back as it stands, so the returned status
// tells the outcome. An unknown ID gives not_found.
StorageResult<ClaimJournal> mark_claim_synced(Database& db, std::string_view claim_id,
                                              const ChangeClock& clock) {
  Statement update =
      TRY(db.prepare("UPDATE claim_journal SET status='synced',updated_at=?2 WHERE claim_id=?1 "
                     "AND status IN ('local_committed','synced')"));
  TRY(update.bind_all(claim_id, now_text(clock)));
  TRY(update.run());
  return existing_claim(db, claim_id);
}

// Records a claim for a guest workspace named by the caller, and makes this profile the account's
// in the same step. Unlike prepare_claim, it also works on a profile that already belongs to that
// account.
StorageResult<ClaimJournal> prepare_account_guest_claim(Database& db, std::string_view claim_id,
                                                        std::string_view guest_workspace_id,
                                                        std::string_view account_user_id,
                                                        std::string_view manifest_hash,
                                                        const ChangeClock& clock) {
  const bool hash_ok =
      manifest_hash.size() == 64 && std::all_of(manifest_hash.begin(), manifest_hash.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  if (core::text::is_blank(claim_id) || core::text::is_blank(guest_workspace_id) ||
      core::text::is_blank(account_user_id) || !hash_ok) {
    return std::unexpected(StorageError::invalid_data("invalid claim metadata"));
  }
  // Reads without creating, so a store that has no identity row yet gets not_found.
  const ProfileState state = TRY(read_profile_state(db));
  const bool guest_ok = state.kind == ProfileKind::Guest && !state.locked;
  const bool account_ok =
      state.kind == ProfileKind::Account && state.account_user_id == std::string(account_user_id);
  if (!guest_ok && !account_ok) {
    return std::unexpected(StorageError::invalid_data(
        "only an unlocked guest or the matching account profile can retain a merged guest claim"));
  }
  const std::string now = now_text(clock);
  auto written = in_write_transaction(db, [&](Database& tx) -> StorageResult<void> {
    // Leaves remote_workspace_id and key_version as they are, since neither is known at this
    // point; commit_claim_locally_with_key fills in the workspace. The generation rises on
    // repeated calls as well.
    Statement update = TRY(tx.prepare(
        "UPDATE profile_state SET profile_kind='account',account_user_id=?1,lock_status='unlocked',"
        "generation=generation+1,updated_at=?2 WHERE singleton_id=1 "
        "AND (profile_kind='guest' OR account_user_id=?1)"));
    TRY(update.bind_all(account_user_id, now));
    TRY(update.run());
    if (tx.last_changes() != 1) {
      return std::unexpected(
          StorageError::invalid_data("account ownership boundary transition was rejected"));
    }
    // Whether a row was inserted is ignored on purpose: the read that follows checks a new row and
    // an existing one in the same way.
    TRY(insert_prepared_claim(tx, claim_id, guest_workspace_id, account_user_id, manifest_hash, now));
    Statement read = TRY(tx.prepare(
        "SELECT guest_workspace_id,account_user_id,manifest_hash FROM claim_journal WHERE claim_id=?1"));
    TRY(read.bind_all(claim_id));
    const bool found = TRY(read.step());
    // Done inside the transaction, so a collision returns an error from the lambda and the
    // ownership change above is not kept without its claim. The test of found comes first because
    // there are no columns to read without a row.
    if (!found || TRY(read.column_text(0)) != guest_workspace_id ||
        TRY(read.column_text(1)) != account_user_id || TRY(read.column_text(2)) != manifest_hash) {
      return std::unexpected(StorageError::change_id_collision(std::string(claim_id)));
    }
    return {};
  });
  TRY(std::move(written));
  return existing_claim(db, claim_id);
}

// Lists claims that still have work left, in any status before synced. The oldest come first, and
// claim_id settles equal creation times so that the order is the same on every call.
StorageResult<std::vector<std::string>> pending_account_guest_claim_ids(Database& db) {
  Statement query = TRY(db.prepare(
      "SELECT claim_id FROM claim_journal WHERE status <> 'synced' ORDER BY created_at, claim_id"));
  std::vector<std::string> ids;
  while (TRY(query.step())) ids.push_back(TRY(query.column_text(0)));
  return ids;
}

}  // namespace orvo::storage
