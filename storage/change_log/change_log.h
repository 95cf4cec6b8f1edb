#pragma once
// The change log: the one write path of an existing document. A ChangeSet is
// checked, applied to the stored document by the patch engine, written back
// and recorded as one row of `changesets` (its operations, their inverse and
// the change set's own JSON), all inside the caller's transaction. A change
// id already stored with an equal change set is answered as a replay without
// writing; the same id with other content is refused.
//
// None of these functions begins or ends a transaction; after an error the
// caller must roll back. They run on the store's one connection, under the
// caller's exclusion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/document.h"
#include "core/patch/change_set.h"
#include "core/patch/patch_operation.h"
#include "core/time/timestamp.h"
#include "storage/repository/change_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

enum class ApplyStatus : std::uint8_t { Applied, Replayed };

// "applied" or "replayed".
[[nodiscard]] std::string_view apply_status_text(ApplyStatus status);

struct ApplyOutcome {
  // After the change; on a replay, the document as stored now.
  core::model::Document document;
  core::patch::ChangeSet change_set;
  // The operations that undo the change, in the order to apply them; on a
  // replay, read back from the stored row.
  core::patch::PatchOperations inverse_operations;
  ApplyStatus status = ApplyStatus::Applied;
};

// Replays, checks, applies and records `change_set`.
// Errors, first failure wins: Serialization, Sqlite, ChangeIdCollision;
// InvalidData ("{change|workspace|document|device|task|undone change} ID
// cannot be empty", "an Undo ChangeSet must identify the change it undoes",
// "only an Undo ChangeSet may identify an undone change", "base revision
// cannot be negative"); NotFound {"workspace" | "device" | "document", id};
// RevisionConflict; for undo change sets those of validate_replayed_undo;
// those of validate_document_operations; Domain from the patch engine; those
// of persist_document, insert_change_row and mark_change_undone.
[[nodiscard]] StorageResult<ApplyOutcome> apply_change_in_transaction(
    Database& db, const core::patch::ChangeSet& change_set, const ChangeClock& clock);

// The same, for a caller that loaded the document moments ago under the store
// mutex: `current` stands in for the load when the stored rows still say
// exactly what it holds (stored_document_matches), so a one-block change does
// not decode every block's JSON again; otherwise the document is loaded as
// above. Same checks in the same order, same rows written, same outcome.
[[nodiscard]] StorageResult<ApplyOutcome> apply_change_in_transaction(
    Database& db, const core::patch::ChangeSet& change_set, const ChangeClock& clock,
    core::model::Document&& current);

// The ordering time of the next row: `now` when it is later than
// `previous_max`, else previous_max plus one nanosecond, so that applied_at
// strictly increases even when the clock goes back. Errors: InvalidData
// "ChangeSet timestamp overflow" past the last instant the store can write.
[[nodiscard]] StorageResult<core::Timestamp> next_applied_at(std::optional<core::Timestamp> previous_max,
                                                             core::Timestamp now);

// Appends the change-log row (sync_status 'local'). Errors: Sqlite (the
// table's constraints included), InvalidData "invalid timestamp: {}" for an
// unreadable stored applied_at, "ChangeSet timestamp overflow".
[[nodiscard]] StorageResult<void> insert_change_row(Database& db, const core::patch::ChangeSet& change_set,
                                                    std::int64_t applied_revision,
                                                    const core::patch::PatchOperations& inverse_operations,
                                                    std::string_view payload,
                                                    const std::optional<std::string>& undone_change_id,
                                                    const ChangeClock& clock);

// The document's newest change that is neither undone nor an undo, if any.
// Errors: Sqlite.
[[nodiscard]] StorageResult<std::optional<std::string>> latest_undoable_change_id(
    Database& db, std::string_view document_id);

// Holds an undo change set to the local history: it must undo the document's
// latest undoable change with exactly that change's stored inverse.
// Errors: NothingToUndo, NotLatestChange, NotFound {"change", id},
// Serialization, InvalidData "Undo ChangeSet {} does not match the persisted
// inverse of {}", Sqlite.
[[nodiscard]] StorageResult<void> validate_replayed_undo(Database& db, const core::patch::ChangeSet& undo,
                                                         std::string_view undone_change_id);

// Records that `change_id` was undone by the change that produced
// `undo_revision`. Errors: Sqlite; InvalidData "change {} could not be marked
// as undone" unless exactly one undoable row changed.
[[nodiscard]] StorageResult<void> mark_change_undone(Database& db, std::string_view change_id,
                                                     std::int64_t undo_revision, const ChangeClock& clock);

}  // namespace orvo::storage
