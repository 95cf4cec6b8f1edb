#pragma once
// Undo: linear and per document. Only a document's newest change that is
// neither undone nor itself an undo can be undone; undoing applies the
// inverse stored with it as a new change set (actor undo) through the change
// log, which also marks the undone row. Undo changes are never undoable, so
// there is no redo. Runs inside the caller's transaction.

#include <string_view>

#include "storage/change_log/change_log.h"

namespace orvo::storage {

// Undoes `change_id` of `document_id`. The undo change set is recorded under
// `device_id`, the device performing the undo; the undone row keeps the
// device that made the change. It carries the undone change's task id and is
// created at the clock's current time.
// Errors: NothingToUndo, NotLatestChange, NotFound {"change" | "document",
// id}, Serialization, and those of apply_change_in_transaction.
[[nodiscard]] StorageResult<ApplyOutcome> undo_change_in_transaction(Database& db,
                                                                     std::string_view document_id,
                                                                     std::string_view change_id,
                                                                     std::string_view device_id,
                                                                     const ChangeClock& clock);

}  // namespace orvo::storage
