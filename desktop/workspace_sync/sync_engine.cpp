/*
 * Runs sync rounds for one account and device between the service and the local store. A round
 * fetches the current key, pulls until the stored cursor is level with the service, stages and
 * pushes local changes, pulls again and acknowledges the sequence it reached. Requests are made
 * outside the store access calls, so an access that takes a lock does not hold it during an
 * exchange. Pulled changes are opened by the page and checked one by one before they are applied.
 * An error ends the round, and a later one resumes from the stored cursor.
 */
#include "desktop/workspace_sync/sync_engine.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <type_traits>
#include <variant>

#include "core/result.h"
#include "core/text/utf8.h"
#include "storage/sync/sync_store.h"

namespace orvo::desktop::workspace_sync {
namespace {

using K = WorkspaceSyncErrorKind;

std::unexpected<WorkspaceSyncError> protocol_violation() {
  return std::unexpected(WorkspaceSyncError::protocol());
}

// The limit depends on the field: 256 for the user id, 40 for platform and app version. Explicit
// ranges keep the test independent of the locale, and a non-ASCII letter fails.
bool is_id_text(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

// A store step's StorageError as the sync error that passes it on.
template <typename T>
SyncResult<T> stored(storage::StorageResult<T> result) {
  if (!result) return std::unexpected(WorkspaceSyncError::from_storage(std::move(result).error()));
  // A void result has no value to move out, so the branch is chosen at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs `work(store)` in one access call and hands back its value.
template <typename Work>
auto with_store(WorkspaceSyncRepositoryAccess& access, Work work)
    -> std::invoke_result_t<Work&, storage::ProfileStore&> {
  using Result = std::invoke_result_t<Work&, storage::ProfileStore&>;
  using Value = typename Result::value_type;
  // The access callback can return only success or an error, so the value leaves through this
  // optional.
  std::optional<Value> value;
  SyncResult<void> done = access.with_repository([&](storage::ProfileStore& store) -> SyncResult<void> {
    // TRY returns from the lambda, not from with_store, so with_repository sees the failure before
    // the caller does.
    value = TRY(work(store));
    return {};
  });
  if (!done) return std::unexpected(std::move(done).error());
  // Relies on with_repository having run the callback whenever it reports success; otherwise the
  // optional would be empty.
  return std::move(*value);
}

// One operation that sets Deleted is enough, wherever it stands in the set; an empty set deletes
// nothing. The result is held against the clear tombstone flag.
bool deletes_document(const core::patch::ChangeSet& change) {
  return std::any_of(change.operations.begin(), change.operations.end(),
                     [](const core::patch::PatchOperation& op) {
                       const auto* status = std::get_if<core::patch::SetDocumentStatus>(&op);
                       return status != nullptr && status->status == core::model::DocumentStatus::Deleted;
                     });
}

bool has_control_character(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    auto decoded = core::text::decode_utf8_at(text, offset);
    // Malformed UTF-8 is answered like a control character, so register_device refuses both with
    // one test.
    if (!decoded) return true;
    char32_t c = decoded->code_point;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    offset += decoded->length;
  }
  return false;
}

// The clear fields of a pulled change against its opened payload.
bool clear_fields_match(const PulledChange& c, const SyncPayload& payload) {
  // The clear fields travel outside the opened payload, so they must repeat what the payload says.
  // There is one overload for each payload type, and std::visit does not compile for a type
  // without one.
  struct Check {
    const PulledChange& c;
    bool operator()(const core::patch::ChangeSet& cs) const {
      // The tombstone flag must agree in both directions: a flag without a deleting operation
      // fails, and so does a deletion without the flag.
      return cs.id == c.change_id && cs.document_id == c.document_id && cs.base_revision == c.base_revision &&
             cs.device_id == c.device_id && c.is_tombstone == deletes_document(cs) && !c.is_purge;
    }
    bool operator()(const storage::PulledDocumentSnapshot& p) const {
      const storage::DocumentSnapshot& s = p.snapshot;
      // A snapshot's own revision travels in base_revision, so a snapshot of revision 7 must
      // arrive with base_revision 7.
      return s.snapshot_id == c.change_id && s.document_id == c.document_id &&
             s.revision == c.base_revision && s.device_id == c.device_id && !c.is_tombstone && !c.is_purge;
    }
    bool operator()(const storage::NotebookMutation& m) const {
      // A notebook mutation belongs to no document, so the document id field repeats the change id
      // and the revision is 0.
      return m.mutation_id == c.change_id && m.device_id == c.device_id && c.document_id == c.change_id &&
             c.base_revision == 0 && !c.is_tombstone && !c.is_purge;
    }
    bool operator()(const storage::PurgeDocument& p) const {
      // Of the payload kinds, this is the only one that requires is_purge, and it must be marked
      // as a tombstone as well.
      return p.purge_id == c.change_id && p.document_id == c.document_id && c.base_revision == 0 &&
             c.is_tombstone && c.is_purge;
    }
    bool operator()(const core::lirra::LirraImportPayload& p) const {
      // The import is tied to the change by its source document; the change id joins it later,
      // when the import is applied.
      return p.source_document_id == c.document_id && c.base_revision == 0 && !c.is_tombstone && !c.is_purge;
    }
    bool operator()(const core::lirra::LirraSourceUnavailablePayload& p) const {
      return p.source_document_id == c.document_id && c.base_revision == 0 && !c.is_tombstone && !c.is_purge;
    }
  };
  return std::visit(Check{c}, payload);
}

}  // namespace

SyncResult<core::url::Url> sync_origin_from(const char* value) {
  std::string_view text = value == nullptr ? std::string_view() : std::string_view(value);
  // An unset, blank or non-UTF-8 value means the default origin. Other text has to pass the checks
  // below, so a mistyped origin is reported and not silently replaced.
  if (!core::text::is_valid_utf8(text) || core::text::is_blank(text)) text = kDefaultSyncOrigin;
  const auto invalid = std::unexpected(WorkspaceSyncError::of(K::InvalidConfiguration));
  std::optional<core::url::Url> url = core::url::parse(text);
  // Only a bare https origin passes, without user, password, query or fragment. The path must be
  // "/", because request paths are joined to this origin; one ending in "/v1" is refused.
  if (!url || url->scheme != "https" || url->host.empty() || !url->username.empty() || url->password ||
      url->query || url->fragment || url->path != "/")
    return invalid;
  return std::move(*url);
}

SyncResult<WorkspaceSyncEngine> WorkspaceSyncEngine::from_environment(account::AccountClient client,
                                                                      std::string user_id,
                                                                      std::string device_id) {
  // getenv needs zero-terminated text, which a string_view does not promise, so the name is copied
  // into a string first.
  core::url::Url origin = TRY(sync_origin_from(std::getenv(std::string(kSyncOriginVariable).c_str())));
  return with_api(std::make_shared<AccountWorkspaceSyncApi>(std::move(client), std::move(origin)),
                  std::move(user_id), std::move(device_id));
}

SyncResult<WorkspaceSyncEngine> WorkspaceSyncEngine::with_api(std::shared_ptr<WorkspaceSyncApi> api,
                                                              std::string user_id, std::string device_id) {
  // from_environment ends here too, so the ids get the same check whichever API object is used.
  // The device id is later sent in headers and idempotency keys.
  if (!is_id_text(user_id, 256) || !is_sync_identifier(device_id)) return protocol_violation();
  return WorkspaceSyncEngine(std::move(api), std::move(user_id), std::move(device_id));
}

SyncResult<void> WorkspaceSyncEngine::register_device(std::string_view name, std::string_view platform,
                                                      std::string_view app_version) const {
  // The name is free text, so it is bounded to 120 bytes and kept free of control characters,
  // while platform and version must be plain id texts. A bad value is refused before any request
  // is made.
  if (core::text::is_blank(name) || name.size() > 120 || has_control_character(name) ||
      !is_id_text(platform, 40) || !is_id_text(app_version, 40))
    return protocol_violation();
  // The device id is given twice, for the header and for the record, and the client requires the
  // reply to name it again.
  return m_api->register_device(
      m_device_id, {m_device_id, std::string(name), std::string(platform), std::string(app_version)});
}

SyncResult<ClaimWorkspaceResponse> WorkspaceSyncEngine::claim_workspace(
    std::string_view claim_id, std::string_view guest_workspace_id, std::string_view manifest_hash) const {
  // Checked before sending, since the claim id also becomes the request's idempotency key. A
  // caller that repeats a claim must pass the same id to present the same key.
  if (!is_sync_identifier(claim_id) || !is_sync_identifier(guest_workspace_id) ||
      !core::sealed::is_lower_hex_digest(manifest_hash))
    return protocol_violation();
  return m_api->claim_workspace(
      m_device_id, {std::string(claim_id), std::string(guest_workspace_id), std::string(manifest_hash)});
}

SyncResult<SyncRoundSummary> WorkspaceSyncEngine::sync_once_with_access(WorkspaceSyncRepositoryAccess& access,
                                                                        std::string_view workspace_id) const {
  if (!is_sync_identifier(workspace_id)) return protocol_violation();
  // The key callback below captures its own shared pointer, so it keeps the API alive and does not
  // refer to the engine object.
  std::shared_ptr<WorkspaceSyncApi> api = m_api;
  // Every key of the round lives in the ring and is wiped with it.
  RecoveryKeyResponse current = TRY(api->recover_key());
  // The ring starts with the current key and gets a way to ask for another version by number, for
  // pulled changes sealed under one. Uploads use the current key only.
  RecoveryKeyRing keys(TRY(decode_recovery_key(std::move(current))),
                       [api](std::uint32_t version) -> SyncResult<RecoveryKey> {
                         return decode_recovery_key(TRY(api->recover_key(version)));
                       });
  SyncRoundSummary summary;
  // Pulling first means local changes are staged on top of what the service already held. The
  // second pull fetches whatever received a sequence since then, which can include this round's
  // own push.
  TRY(pull_until_current(access, workspace_id, keys, summary));
  // One batch is staged per round and there is no loop around it, so anything left out waits for a
  // later round.
  std::vector<storage::SyncOutboxItem> items = TRY(with_store(access, [](storage::ProfileStore& store) {
    return stored(store.sync().stage_local_changes(kPushBatch));
  }));
  if (!items.empty()) TRY(push_ready(access, workspace_id, keys, items, summary));
  TRY(pull_until_current(access, workspace_id, keys, summary));
  auto progress = TRY(with_store(
      access, [](storage::ProfileStore& store) { return stored(store.sync().device_progress()); }));
  summary.last_pulled_server_seq = progress.last_pulled_server_seq;
  summary.last_acked_server_seq = progress.last_acked_server_seq;
  // With pulled 42 and acknowledged 42 there is nothing to send and the round ends. With
  // acknowledged 40, one request for 42 covers 41 as well.
  if (progress.last_acked_server_seq >= progress.last_pulled_server_seq) return summary;
  const std::int64_t sequence = progress.last_pulled_server_seq;
  // The service is told first and the store only after it has echoed the exact sequence. In the
  // opposite order a failed request would leave the store claiming an acknowledgement the service
  // never got, and the test above would then skip sending it.
  std::int64_t acknowledged = TRY(m_api->acknowledge(m_device_id, {std::string(workspace_id), sequence}));
  if (acknowledged != sequence) return protocol_violation();
  progress = TRY(with_store(access, [sequence](storage::ProfileStore& store) {
    return stored(store.sync().acknowledge(sequence));
  }));
  summary.last_pulled_server_seq = progress.last_pulled_server_seq;
  summary.last_acked_server_seq = progress.last_acked_server_seq;
  return summary;
}

SyncResult<void> WorkspaceSyncEngine::sync_once(storage::ProfileStore& store, std::string_view workspace_id) {
  // For a caller that already holds the store and does not need the round's counts.
  BorrowedWorkspaceSyncRepository access(store);
  TRY(sync_once_with_access(access, workspace_id));
  return {};
}

SyncResult<void> WorkspaceSyncEngine::pull_until_current(WorkspaceSyncRepositoryAccess& access,
                                                         std::string_view workspace_id, RecoveryKeyRing& keys,
                                                         SyncRoundSummary& summary) const {
  for (int pages = 1; pages <= kMaxPullPages; ++pages) {
    // Read from the store on each pass instead of being carried over, because another writer may
    // have moved the cursor while the last page was on its way.
    const std::int64_t after = TRY(with_store(access, [](storage::ProfileStore& store) {
                                 return stored(store.sync().device_progress());
                               })).last_pulled_server_seq;
    PullResponse page = TRY(m_api->pull_changes({std::string(workspace_id), after, kPullPageSize}));
    // The service cannot be behind a cursor it handed out, and an empty page that promises more
    // would make the loop ask the same question again.
    if (page.latest_server_seq < after || page.changes.size() > kPullPageSize ||
        (page.changes.empty() && page.has_more))
      return protocol_violation();
    // Sequences must follow the cursor without a gap: after 41, a page of three carries 42, 43 and
    // 44. Accepting 42 and 44 would move the cursor past a change this device never saw.
    std::int64_t expected = after;
    for (const PulledChange& change : page.changes) {
      // Stops at the largest value, because overflowing a signed integer is undefined.
      if (expected < std::numeric_limits<std::int64_t>::max()) ++expected;
      if (change.server_seq != expected) return protocol_violation();
    }
    // Every change is opened before the first is applied.
    std::vector<PreparedPulledChange> prepared;
    // The changes are moved out of the page, so after this loop only its has_more and
    // latest_server_seq may be used. One change that cannot be opened ends the pull before this
    // page touches the store.
    prepared.reserve(page.changes.size());
    for (PulledChange& change : page.changes)
      prepared.push_back(TRY(prepare_pulled(m_user_id, workspace_id, keys, std::move(change))));
    // Stays empty when the page is dropped as stale; since the callback reports success then too,
    // this is how the code below tells the two cases apart.
    std::optional<storage::SyncDeviceProgress> applied;
    SyncResult<void> step = access.with_repository([&](storage::ProfileStore& store) -> SyncResult<void> {
      // The cursor test and the writes share one access call, so an access that serialises its
      // calls lets no other writer in between them.
      auto progress = TRY(stored(store.sync().device_progress()));
      // Another writer moved the cursor since the page was asked for: the
      // page is stale and dropped whole.
      if (progress.last_pulled_server_seq != after) return {};
      for (PreparedPulledChange& change : prepared)
        TRY(apply_prepared_pulled(store, std::move(change), summary));
      applied = TRY(stored(store.sync().device_progress()));
      return {};
    });
    if (!step) return std::unexpected(std::move(step).error());
    // The page was stale; the next pass asks again from the moved cursor. Such a pass still counts
    // towards kMaxPullPages.
    if (!applied) continue;
    const std::int64_t cursor = applied->last_pulled_server_seq;
    summary.last_pulled_server_seq = cursor;
    summary.last_acked_server_seq = applied->last_acked_server_seq;
    // The cursor must fit the service's own claim. With latest 44, a page ending at 44 must not
    // promise more, and a page ending at 43 must. Without this test the pull could stop early or
    // keep asking after the end.
    if (page.has_more) {
      if (cursor >= page.latest_server_seq) return protocol_violation();
    } else {
      if (cursor != page.latest_server_seq) return protocol_violation();
      return {};
    }
  }
  // Reached when kMaxPullPages passes did not bring the cursor level, which keeps the loop finite.
  return protocol_violation();
}

SyncResult<void> WorkspaceSyncEngine::push_ready(WorkspaceSyncRepositoryAccess& access,
                                                 std::string_view workspace_id, const RecoveryKeyRing& keys,
                                                 const std::vector<storage::SyncOutboxItem>& items,
                                                 SyncRoundSummary& summary) const {
  // The whole batch is prepared before anything is sent, so one item that cannot be prepared stops
  // the push while the service has seen none of it.
  std::vector<PreparedUpload> uploads;
  uploads.reserve(items.size());
  for (const storage::SyncOutboxItem& item : items)
    uploads.push_back(
        TRY(PreparedUpload::from_outbox(item, m_user_id, workspace_id, m_device_id, keys.current())));
  PushRequest request{std::string(workspace_id), {}};
  // Copied, because the uploads are needed again after the reply for their kind and outbox id.
  for (const PreparedUpload& upload : uploads) request.changes.push_back(upload.change);
  // Computed from the changes in the request itself, in the order they are sent, so the key and
  // the body cannot differ.
  const std::string idempotency_key = push_idempotency_key(request.changes);
  PushResponse response = TRY(m_api->push_changes(m_device_id, idempotency_key, request));

  // The sets catch a sequence or change id that appears twice. Unique ids and a receipt count
  // equal to the upload count mean that finding a receipt for each upload below proves a
  // one-to-one match.
  std::set<std::int64_t> sequences;
  std::set<std::string> change_ids;
  std::int64_t largest = 0;
  for (const PushReceipt& receipt : response.receipts) {
    if (!is_sync_identifier(receipt.change_id) || receipt.server_seq < 1 ||
        !sequences.insert(receipt.server_seq).second || !change_ids.insert(receipt.change_id).second)
      return protocol_violation();
    largest = std::max(largest, receipt.server_seq);
  }
  // No receipt may lie beyond the latest sequence the service reports: a receipt for 45 with
  // latest 44 contradicts itself.
  if (response.receipts.size() != uploads.size() || largest > response.latest_server_seq)
    return protocol_violation();

  return access.with_repository([&](storage::ProfileStore& store) -> SyncResult<void> {
    storage::SyncStore sync = store.sync();
    for (const PreparedUpload& upload : uploads) {
      const std::string& id = upload.change.change_id;
      auto receipt = std::find_if(response.receipts.begin(), response.receipts.end(),
                                  [&id](const PushReceipt& r) { return r.change_id == id; });
      // Uploads a and b with receipts for a and c pass the count test and are caught here.
      if (receipt == response.receipts.end()) return protocol_violation();
      const std::int64_t seq = receipt->server_seq;
      // The kind set during preparation selects the matching store call, which gets the outbox row
      // together with the sequence the service assigned.
      switch (upload.kind) {
        case UploadKind::Change:
          TRY(stored(sync.mark_change_uploaded(upload.outbox_id, id, seq, m_device_id)));
          break;
        case UploadKind::DocumentSnapshot:
          TRY(stored(sync.mark_document_snapshot_uploaded(upload.outbox_id, id, seq, m_device_id)));
          break;
        case UploadKind::NotebookMutation:
          TRY(stored(sync.mark_notebook_mutation_uploaded(upload.outbox_id, id, seq, m_device_id)));
          break;
        case UploadKind::Purge:
          TRY(stored(sync.mark_purge_uploaded(upload.outbox_id, id, seq, m_device_id)));
          break;
      }
      ++summary.uploaded;
    }
    return {};
  });
}

SyncResult<void> apply_prepared_pulled(storage::ProfileStore& store, PreparedPulledChange prepared,
                                       SyncRoundSummary& summary) {
  // Refers into the prepared value this function owns. Only the payload beside it is moved from
  // below, so the ids and the sequence stay readable to the end.
  const PulledChange& change = prepared.change;
  storage::SyncStore sync = store.sync();
  auto mapped = [&change](storage::StorageError error) {
    return std::unexpected(map_apply_error(std::move(error), change.change_id));
  };
  auto receipt = sync.receipt_server_seq(change.change_id);
  if (!receipt) return mapped(std::move(receipt).error());
  // One change id may hold only one place in the service's order. Recorded at 17 and delivered at
  // 17 again, it is a replay; delivered at 18, it is refused.
  if (*receipt && **receipt != change.server_seq) return protocol_violation();
  // A replay takes the same path through the store as a first delivery; the flag only decides
  // which counter grows.
  const bool replay = receipt->has_value();
  // Compared before this change writes anything, so a mismatch leaves no trace of it in the store.
  if (!clear_fields_match(change, prepared.payload)) return protocol_violation();

  // A payload can name the sender's workspace, while this store has an id of its own; records that
  // carry the field are rewritten to it before they are applied.
  const std::string& own_workspace = store.bootstrap_state().workspace_id;
  // A change set or snapshot of a document purged here only moves the cursor.
  auto purged_here = [&]() -> SyncResult<bool> {
    auto purged = sync.is_document_purged(change.document_id);
    if (!purged) return mapped(std::move(purged).error());
    if (!*purged) return false;
    // Without the receipt the cursor would stay in front of this change, and each later pull would
    // meet it again.
    TRY(stored(sync.record_pulled_sync_receipt(change.change_id, change.server_seq, change.device_id)));
    ++summary.skipped;
    return true;
  };
  // The operators take the payload by mutable reference so they can move its contents into the
  // store. Change sets, snapshots and imports ask purged_here first; a notebook mutation has no
  // document, and purges and unavailable notices go to the store even when the document is already
  // purged.
  struct Apply {
    storage::SyncStore& sync;
    const PulledChange& change;
    const std::string& own_workspace;
    std::function<SyncResult<bool>()> purged_here;
    // true when counted already (the receipt-only path)
    SyncResult<bool> operator()(core::patch::ChangeSet& cs) const {
      if (TRY(purged_here())) return true;
      cs.workspace_id = own_workspace;
      auto applied = sync.apply_pulled_change(std::move(cs), change.server_seq, change.device_id);
      if (!applied) return std::unexpected(map_apply_error(std::move(applied).error(), change.change_id));
      return false;
    }
    SyncResult<bool> operator()(storage::PulledDocumentSnapshot& snapshot) const {
      if (TRY(purged_here())) return true;
      snapshot.snapshot.document.workspace_id = own_workspace;
      auto applied =
          sync.apply_pulled_document_snapshot(std::move(snapshot), change.server_seq, change.device_id);
      if (!applied) return std::unexpected(map_apply_error(std::move(applied).error(), change.change_id));
      return false;
    }
    SyncResult<bool> operator()(storage::NotebookMutation& mutation) const {
      mutation.workspace_id = own_workspace;
      // The carried notebook record names the sender's workspace too.
      std::visit(
          [this](auto& operation) {
            // Only operations that carry a notebook record have this field; the test is made at
            // compile time and leaves the others as they are.
            if constexpr (requires { operation.notebook.workspace_id; })
              operation.notebook.workspace_id = own_workspace;
          },
          mutation.operation);
      auto applied =
          sync.apply_pulled_notebook_mutation(std::move(mutation), change.server_seq, change.device_id);
      if (!applied) return std::unexpected(map_apply_error(std::move(applied).error(), change.change_id));
      return false;
    }
    SyncResult<bool> operator()(storage::PurgeDocument& purge) const {
      auto applied = sync.apply_pulled_purge(purge, change.server_seq, change.device_id);
      if (!applied) return std::unexpected(map_apply_error(std::move(applied).error(), change.change_id));
      return false;
    }
    SyncResult<bool> operator()(core::lirra::LirraImportPayload& payload) const {
      // Converted before the purge test, so a malformed import is a protocol error even when its
      // document was purged here.
      auto imported = std::move(payload).into_imported_document(change.change_id);
      if (!imported) return protocol_violation();
      // A purge here deleted the task's source rows, so its next cloud
      // version would look like a first import the store must refuse, and
      // the pull would stop at it for good: it only moves the cursor.
      if (TRY(purged_here())) return true;
      auto applied =
          sync.apply_pulled_lirra_import(std::move(*imported), change.server_seq, change.device_id);
      if (!applied) return std::unexpected(map_apply_error(std::move(applied).error(), change.change_id));
      return false;
    }
    SyncResult<bool> operator()(core::lirra::LirraSourceUnavailablePayload& payload) const {
      // There is no conversion step that would refuse bad content, as there is for an import, so
      // the payload is validated before its ids reach the store.
      if (!core::lirra::validate_lirra_unavailable_payload(payload)) return protocol_violation();
      auto applied =
          sync.apply_pulled_lirra_unavailable(payload.source.sync_subject_id, payload.source.task_id,
                                              change.change_id, change.server_seq, change.device_id);
      if (!applied) return std::unexpected(map_apply_error(std::move(applied).error(), change.change_id));
      return false;
    }
  };
  const bool counted = TRY(std::visit(Apply{sync, change, own_workspace, purged_here}, prepared.payload));
  // False means the store call ran and is still to be counted; purged_here has already counted its
  // own case. The expression picks one counter: skipped for a replay, applied for a first
  // delivery.
  if (!counted) ++(replay ? summary.skipped : summary.applied);
  return {};
}

WorkspaceSyncError map_apply_error(storage::StorageError error, std::string_view change_id) {
  // These four codes say the change clashes with local data, not that the store broke, so they
  // become a Conflict. Other codes keep their storage error.
  switch (error.code()) {
    case storage::StorageErrc::AlreadyExists:
    case storage::StorageErrc::ChangeIdCollision:
    case storage::StorageErrc::RevisionConflict:
    case storage::StorageErrc::Domain: {
      WorkspaceSyncError conflict = WorkspaceSyncError::of(K::Conflict);
      // The code field carries the change id here, so the caller can tell which change conflicted.
      conflict.code = std::string(change_id);
      return conflict;
    }
    default: return WorkspaceSyncError::from_storage(std::move(error));
  }
}

}  // namespace orvo::desktop::workspace_sync
