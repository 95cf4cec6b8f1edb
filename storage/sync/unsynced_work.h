#pragma once
// This store's work on a document that no other device has seen yet (its
// change sets still 'local', not sequenced by the service), and what becomes
// of it when a pulled change cannot take it: a purge made elsewhere, or a
// change made elsewhere from the document's last synced state (a move to the
// bin, an archive, a rename) that this store's own changes now stand in the
// way of. Such a change is taken as the other devices took it, and this
// store's changes are made again on top of it where they still apply, so
// that every device ends with one document. The text of this store's work
// that the document can no longer hold is kept in a copy of its own: a new
// document of this device's ('local', so it reaches the others like any made
// here), holding only what the last synced state did not. Its conflict record
// is born unresolved (resolved_at NULL) and stays so until the window has told
// the person where the text went (kept_copy_notices.h), so that a window
// started after the pull still tells it. All run inside the caller's
// transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/patch/change_set.h"
#include "core/time/timestamp.h"
#include "storage/change_log/change_log.h"
#include "storage/repository/change_clock.h"
#include "storage/repository/kept_copy_notices.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// One change set of this store's that the service has not sequenced yet.
struct LocalChange {
  core::patch::ChangeSet change;
  core::patch::PatchOperations inverse;  // applied in order, undoes it
  bool touches_undo = false;             // an undo, or undone since
};

struct UnsyncedWork {
  core::model::Document local;       // as stored here
  std::vector<LocalChange> changes;  // oldest first, never empty
  // The document as its last synced change left it, when the local changes
  // are the top of its history and their inverses apply; nullopt otherwise.
  std::optional<core::model::Document> synced;
};

// The unsynced work on a document; nullopt when the document is not stored
// here or none of its change sets is 'local'. Errors: Serialization (a
// stored change set that does not read); Sqlite.
[[nodiscard]] StorageResult<std::optional<UnsyncedWork>> read_unsynced_work(Database& db,
                                                                            std::string_view document_id);

// The blocks of `work.local` whose text neither the last synced state nor
// `kept` (the document as it now stands; null when it is gone) holds, in the
// document's order: blocks made or changed by the unsynced work. Without a
// known synced state, the blocks the unsynced change sets replaced or
// inserted.
[[nodiscard]] core::model::Blocks unkept_blocks(const UnsyncedWork& work, const core::model::Document* kept);

// The pulled object a kept copy answers, for its id and conflict record.
struct KeptWorkOrigin {
  std::string_view remote_change_id;
  std::int64_t server_seq = 0;
  std::string_view reason;
  std::string_view payload_json;
  core::Timestamp created_at;
};

// Keeps the text of `work` that `kept` (null: the document is gone) does not
// hold in a copy titled as the document (`kept`'s title, else the local one)
// with "（同步冲突副本）", in the document's notebook; a local rename that
// `kept` lost opens it as a paragraph. Nothing is made when no text is
// unkept. Answers the copy. Errors: AlreadyExists {"sync conflict copy",
// id}; those of validate_blocks and persist_resolved_sync_conflict; Sqlite.
[[nodiscard]] StorageResult<std::optional<core::model::Document>> keep_unsynced_text(
    Database& db, const UnsyncedWork& work, const core::model::Document* kept, const KeptWorkOrigin& origin);

// A pulled change set refused because this store's unsynced work moved its
// document past the change's base: when the change holds only document-level
// operations and its base is the document's last synced state, the document
// goes back to that state, takes the change (marked 'synced'), and takes each
// of its own changes again as a new 'local' change set on top, as long as
// none of them undoes or was undone; the text of those that no longer apply
// (an inactive document takes none) is kept by keep_unsynced_text. Answers
// the outcome of the pulled change with the document as it now stands;
// nullopt, with nothing written, when the change cannot be taken so.
// Errors: those of the writes that are no conflict (is_sync_conflict).
[[nodiscard]] StorageResult<std::optional<ApplyOutcome>> yield_unsynced_work(
    Database& db, const core::patch::ChangeSet& pulled, std::string_view payload_json,
    std::int64_t server_seq, const ChangeClock& clock);

}  // namespace orvo::storage
