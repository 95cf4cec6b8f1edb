// This store's unsynced work under a pulled change that cannot take it.
//
// Invariants kept here:
//   1. nothing of this store's unsynced text is dropped: it stays in the
//      document, or goes to a copy of its own;
//   2. what the other devices hold of the document (its last synced state
//      and the pulled change) is what this store holds too, with this
//      store's own changes on top as new change sets;
//   3. a copy holds only text the last synced state did not, never the whole
//      document.

#include "storage/sync/unsynced_work.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "core/id/new_id.h"
#include "core/patch/apply.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/repository/document_checks.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/persisted_json.h"
#include "storage/sync/sync_apply.h"
#include "storage/sync/sync_conflicts.h"

namespace orvo::storage {
namespace {

// The redo savepoint is opened inside the yield one. Separate names keep each rollback aimed at
// its own level: giving up one redone change must not undo the pulled change beneath it.
constexpr std::string_view kYieldSavepoint = "orvo_pulled_yield";
constexpr std::string_view kRedoSavepoint = "orvo_local_redo";

// SQLite cannot bind a savepoint name as a parameter, so the statement is joined as text. `verb`
// must bring its own trailing space, and `name` must be a plain identifier.
StorageResult<void> work_savepoint(Database& db, std::string_view verb, std::string_view name) {
  return db.execute(std::string(verb) + std::string(name));
}

// Undoes a savepoint's writes and closes it; a failure to do so is left to
// the caller's rollback.
void abandon_savepoint(Database& db, std::string_view name) {
  (void)work_savepoint(db, "ROLLBACK TO ", name);
  (void)work_savepoint(db, "RELEASE ", name);
}

// The document before its local changes: their inverses from the newest
// down, when they are exactly the top of its history.
std::optional<core::model::Document> unwind_local_changes(const core::model::Document& local,
                                                          const std::vector<LocalChange>& changes) {
  // Checks that the changes form an unbroken run down from the current revision. At revision 9
  // with bases 8, 7 and 6, `top` ends at 6. With bases 8 and 6 the second step fails, since 6 + 1
  // is not 8: another change lies between, and undoing around it would not give the synced state.
  std::int64_t top = local.revision;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    if (change->change.base_revision + 1 != top) return std::nullopt;
    top = change->change.base_revision;
  }
  // Undoes on a copy, because callers still compare against the local text. Newest first, as each
  // inverse fits only the state its own change left behind.
  core::model::Document document = local;
  for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
    auto undone = core::patch::apply_operations(std::move(document), change->inverse);
    if (!undone) return std::nullopt;
    document = std::move(undone->document);
  }
  // Set by hand to the base of the oldest local change; yield_unsynced_work compares it with the
  // base of the pulled change.
  document.revision = top;
  return document;
}

// Keys and values are views into `document`, so the map is valid only while that document lives
// and its blocks stay unchanged.
std::map<std::string_view, std::string_view> block_hashes_of(const core::model::Document& document) {
  std::map<std::string_view, std::string_view> hashes;
  for (const core::model::Block& block : document.blocks) hashes.emplace(block.id, block.content_hash);
  return hashes;
}

// ID and content hash must both agree: the same block with other text counts as not held.
bool holds_block(const std::map<std::string_view, std::string_view>& hashes,
                 const core::model::Block& block) {
  const auto found = hashes.find(block.id);
  return found != hashes.end() && found->second == block.content_hash;
}

// One operation that addresses a block is enough for false. A change with no operations is false
// too, so yield_unsynced_work leaves it alone.
bool document_level_only(const core::patch::ChangeSet& change) {
  for (const core::patch::PatchOperation& operation : change.operations) {
    if (core::patch::operation_block_id(operation)) return false;
  }
  return !change.operations.empty();
}

// Removes the local change sets, their staged items and the undo marks they
// left on the change sets they undid.
StorageResult<void> drop_local_changes(Database& db, const std::vector<LocalChange>& changes) {
  // Undo links are cleared for all changes before any row is deleted, since one local change may
  // have undone another and the lookup needs both rows still there.
  for (const LocalChange& local : changes) {
    Statement unmark = TRY(db.prepare(
        "UPDATE changesets SET undone_at=NULL,undo_revision=NULL WHERE change_id=(SELECT undoes_change_id "
        "FROM changesets WHERE change_id=?1)"));
    TRY(unmark.bind_all(local.change.id));
    TRY(unmark.run());
    // Must follow the update above, whose subquery reads this link; with the link already null it
    // would match no row and the undone change would stay marked.
    Statement unlink = TRY(db.prepare("UPDATE changesets SET undoes_change_id=NULL WHERE change_id=?1"));
    TRY(unlink.bind_all(local.change.id));
    TRY(unlink.run());
  }
  for (const LocalChange& local : changes) {
    // The staged item goes with its change set, or the outbox would still offer a change that this
    // store no longer has.
    Statement unstage =
        TRY(db.prepare("DELETE FROM sync_outbox WHERE object_kind='changeset' AND object_id=?1"));
    TRY(unstage.bind_all(local.change.id));
    TRY(unstage.run());
    Statement remove = TRY(db.prepare("DELETE FROM changesets WHERE change_id=?1"));
    TRY(remove.bind_all(local.change.id));
    TRY(remove.run());
  }
  return {};
}

// The pulled change on the last synced state, then this store's changes
// again on top; answers the pulled change's outcome with the document as it
// ends.
StorageResult<ApplyOutcome> take_then_redo(Database& db, const UnsyncedWork& work,
                                           const core::patch::ChangeSet& pulled, const ChangeClock& clock) {
  // The stored document must be back at the synced revision before the pulled change is applied,
  // as that is its base. With the synced state at 6 and local work up to 9, the store returns to
  // 6, the pulled change makes 7, and two redone changes make 8 and 9. `work.synced` must be set;
  // the caller checks it.
  TRY(drop_local_changes(db, work.changes));
  TRY(persist_document(db, *work.synced, clock()));
  ApplyOutcome outcome = TRY(apply_change_in_transaction(db, pulled, clock));
  // read_unsynced_work selects rows marked 'local', so without this mark the pulled change could
  // later pass for this store's own work.
  Statement synced = TRY(db.prepare("UPDATE changesets SET sync_status='synced' WHERE change_id=?1"));
  TRY(synced.bind_all(pulled.id));
  TRY(synced.run());
  // One change that undid another, or was undone, stops the redo of all of them, because the links
  // between them are gone by now. Blocks they had written are then found missing by
  // keep_unsynced_text and go to the copy.
  bool redo = true;
  for (const LocalChange& local : work.changes) redo = redo && !local.touches_undo;
  if (!redo) return outcome;
  for (const LocalChange& local : work.changes) {
    // The operations stay, but the change set is a new one: fresh ID, present time, and the
    // revision the document has now as its base, which rises with each success.
    core::patch::ChangeSet again = local.change;
    again.id = core::new_id();
    again.base_revision = outcome.document.revision;
    again.created_at = clock();
    // Each redo has its own savepoint, so one that conflicts leaves no partial writes and the next
    // is tried on the last good document. An error of another kind ends the whole attempt.
    TRY(work_savepoint(db, "SAVEPOINT ", kRedoSavepoint));
    StorageResult<ApplyOutcome> redone = apply_change_in_transaction(db, again, clock);
    if (!redone) {
      abandon_savepoint(db, kRedoSavepoint);
      if (!is_sync_conflict(redone.error())) return std::unexpected(std::move(redone).error());
      continue;
    }
    TRY(work_savepoint(db, "RELEASE ", kRedoSavepoint));
    // Only the document is taken over; the rest of `outcome` still describes the pulled change.
    outcome.document = std::move(redone->document);
  }
  return outcome;
}

}  // namespace

// Gives nullopt both for an unknown document and for one with no local changes. Rows come oldest
// first, the order that unwinding and redoing rely on.
StorageResult<std::optional<UnsyncedWork>> read_unsynced_work(Database& db, std::string_view document_id) {
  std::optional<core::model::Document> local = TRY(load_document(db, document_id));
  if (!local) return std::optional<UnsyncedWork>();
  Statement query = TRY(
      db.prepare("SELECT payload_json,inverse_operations_json,undone_at IS NOT NULL OR undoes_change_id IS "
                 "NOT NULL FROM changesets WHERE document_id=?1 AND sync_status='local' ORDER BY "
                 "applied_revision"));
  TRY(query.bind_all(document_id));
  UnsyncedWork work{*std::move(local), {}, std::nullopt};
  while (TRY(query.step())) {
    LocalChange change;
    change.change = TRY(from_json_result(core::patch::parse_change_set(TRY(query.column_text(0)))));
    change.inverse = TRY(from_json_result(core::patch::parse_patch_operations(TRY(query.column_text(1)))));
    change.touches_undo = TRY(query.column_int64(2)) != 0;
    work.changes.push_back(std::move(change));
  }
  if (work.changes.empty()) return std::optional<UnsyncedWork>();
  // May stay empty although changes exist, when the last synced state cannot be rebuilt; users of
  // UnsyncedWork have to handle both cases.
  work.synced = unwind_local_changes(work.local, work.changes);
  return std::optional<UnsyncedWork>(std::move(work));
}

// Finds the local blocks that would be lost if the document became `kept`; null means no document
// remains to hold them. With A1 and B1 synced, A2, B1 and C1 local, and A2 and B1 kept, the answer
// is C1: B1 is not unsynced, and A2 is still held.
core::model::Blocks unkept_blocks(const UnsyncedWork& work, const core::model::Document* kept) {
  std::map<std::string_view, std::string_view> synced;
  std::set<std::string_view> touched;
  if (work.synced) {
    synced = block_hashes_of(*work.synced);
  } else {
    // Without a synced state to compare with, a block counts as unsynced when a local change
    // replaced or inserted it. A block touched only by other operations is not copied.
    for (const LocalChange& local : work.changes) {
      for (const core::patch::PatchOperation& operation : local.change.operations) {
        if (std::holds_alternative<core::patch::ReplaceBlock>(operation) ||
            std::holds_alternative<core::patch::InsertBlock>(operation)) {
          touched.insert(*core::patch::operation_block_id(operation));
        }
      }
    }
  }
  const std::map<std::string_view, std::string_view> now =
      kept ? block_hashes_of(*kept) : std::map<std::string_view, std::string_view>();
  core::model::Blocks blocks;
  // Walking the local blocks keeps their order in the copy and leaves out blocks deleted here.
  for (const core::model::Block& block : work.local.blocks) {
    const bool unsynced = work.synced ? !holds_block(synced, block) : touched.contains(block.id);
    if (unsynced && !holds_block(now, block)) blocks.push_back(block);
  }
  return blocks;
}

StorageResult<std::optional<core::model::Document>> keep_unsynced_text(Database& db, const UnsyncedWork& work,
                                                                       const core::model::Document* kept,
                                                                       const KeptWorkOrigin& origin) {
  // Title and notebook follow the document that remains, whose values may differ from the local
  // ones after the pulled change.
  const core::model::Document& named = kept ? *kept : work.local;
  core::model::Blocks blocks;
  // A title given here that the document no longer has is text too.
  if (kept && work.synced && work.local.title != work.synced->title && kept->title != work.local.title) {
    core::model::BlockContent content;
    content.content = work.local.title;
    if (auto title = core::model::Block::create(std::move(content))) {
      // "kept:title" cannot clash with the labels below, which have an index after "kept:".
      title->id = deterministic_sync_id("conflict-block", origin.remote_change_id, "kept:title");
      blocks.push_back(*std::move(title));
    }
  }
  core::model::Blocks unkept = unkept_blocks(work, kept);
  for (std::size_t i = 0; i < unkept.size(); ++i) {
    core::model::Block block = std::move(unkept[i]);
    // The old ID becomes part of the label before it is replaced. The copy's blocks thus get IDs
    // of their own, apart from those still in use in the document.
    block.id = deterministic_sync_id("conflict-block", origin.remote_change_id,
                                     "kept:" + std::to_string(i) + ":" + block.id);
    blocks.push_back(std::move(block));
  }
  // With no text to keep, neither a copy nor a conflict row is written, and nullopt is a success.
  if (blocks.empty()) return std::optional<core::model::Document>();
  core::model::Document copy;
  // Depends on the remote change alone, which allows one copy per change: a second run finds the
  // first copy and fails with already_exists, writing nothing over it.
  copy.id = deterministic_sync_id("conflict-document", origin.remote_change_id, "document");
  if (TRY(load_document(db, copy.id))) {
    return std::unexpected(StorageError::already_exists("sync conflict copy", copy.id));
  }
  copy.workspace_id = work.local.workspace_id;
  copy.title = conflict_copy_title(named.title);
  copy.notebook_id = named.notebook_id;
  // When the notebook cannot be used, the copy is kept outside any notebook, as losing the text
  // would be worse than losing its place.
  if (copy.notebook_id && !ensure_active_notebook(db, copy.workspace_id, *copy.notebook_id)) {
    copy.notebook_id.reset();
  }
  copy.created_at = origin.created_at;
  copy.updated_at = origin.created_at;
  copy.blocks = std::move(blocks);
  // Comes ahead of insert_document, so blocks that fail the check leave no document row behind.
  TRY(validate_blocks(copy.blocks));
  // A document of this device's: staged for the others like any made here.
  TRY(insert_document(db, copy, DocumentRole::Ordinary));
  TRY(persist_blocks(db, copy, copy.updated_at));
  TRY(persist_resolved_sync_conflict(db, origin.remote_change_id, origin.server_seq, copy.id, origin.reason,
                                     origin.payload_json, origin.created_at));
  // Resolved once the window has told the person where the text went.
  Statement untold = TRY(db.prepare("UPDATE sync_conflicts SET resolved_at=NULL WHERE remote_change_id=?1"));
  TRY(untold.bind_all(origin.remote_change_id));
  TRY(untold.run());
  return std::optional<core::model::Document>(std::move(copy));
}

// An answer of nullopt means this route does not apply or met a conflict, with its writes undone,
// and the caller has to deal with the pulled change otherwise. Errors other than conflicts are
// passed up.
StorageResult<std::optional<ApplyOutcome>> yield_unsynced_work(Database& db,
                                                               const core::patch::ChangeSet& pulled,
                                                               std::string_view payload_json,
                                                               std::int64_t server_seq,
                                                               const ChangeClock& clock) {
  if (!document_level_only(pulled)) return std::optional<ApplyOutcome>();
  const std::optional<UnsyncedWork> work = TRY(read_unsynced_work(db, pulled.document_id));
  // The pulled change must rest on exactly the state rebuilt here: a synced revision of 6 does not
  // fit a change based on 7.
  if (!work || !work->synced || work->synced->revision != pulled.base_revision) {
    return std::optional<ApplyOutcome>();
  }
  // Spans the take, the redo and the copy, so they stand or fall together.
  TRY(work_savepoint(db, "SAVEPOINT ", kYieldSavepoint));
  StorageResult<ApplyOutcome> outcome = take_then_redo(db, *work, pulled, clock);
  if (outcome) {
    const KeptWorkOrigin origin{pulled.id, server_seq, kChangeKeptWorkReason, payload_json,
                                pulled.created_at};
    // Compares with the document as it ends, after the redo, so that text which found its way back
    // in is not copied as well.
    StorageResult<std::optional<core::model::Document>> copy =
        keep_unsynced_text(db, *work, &outcome->document, origin);
    // A copy that cannot be written fails the whole step; the rollback below then restores the
    // local changes that take_then_redo removed.
    if (!copy) outcome = std::unexpected(std::move(copy).error());
  }
  if (!outcome) {
    abandon_savepoint(db, kYieldSavepoint);
    if (!is_sync_conflict(outcome.error())) return std::unexpected(std::move(outcome).error());
    return std::optional<ApplyOutcome>();
  }
  TRY(work_savepoint(db, "RELEASE ", kYieldSavepoint));
  return std::optional<ApplyOutcome>(*std::move(outcome));
}

}  // namespace orvo::storage
