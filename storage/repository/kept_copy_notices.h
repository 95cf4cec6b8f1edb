#pragma once
// The copies a pull made of this store's unsynced text (a purge, or a change
// that put the document away, made elsewhere over it) that the window has not
// told the person of yet: each is a conflict record of one of the two reasons
// below whose resolved_at is still NULL, and becomes resolved once told. The
// start-up data carries them, so that a window opened after the pull (a
// restart) tells them too. Each runs on the caller's connection, without a
// transaction of its own.

#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The reasons of the copies that keep this store's unsynced work: under a
// pulled purge, and under a pulled change it had to give way to.
inline constexpr std::string_view kPurgeKeptWorkReason = "remote_purge_conflict";
inline constexpr std::string_view kChangeKeptWorkReason = "remote_status_conflict";

struct KeptCopyNotice {
  std::string copy_id;      // the copy holding the text
  std::string document_id;  // the document the text was written in
  // That document's title, or for a purged one the title the copy was named
  // after; and "active", "archived", "deleted" or "purged".
  std::string title;
  std::string status;
  friend bool operator==(const KeptCopyNotice&, const KeptCopyNotice&) = default;
};

// The untold copies of the workspace's documents that still exist, oldest
// first, ties by copy id. Errors: InvalidData "workspace ID cannot be empty";
// Serialization (a stored status that does not read); Sqlite.
[[nodiscard]] StorageResult<std::vector<KeptCopyNotice>> list_kept_copy_notices(
    Database& db, std::string_view workspace_id);

// The copies among `copy_ids` have been told of: resolved at `told_at` (the
// conflict records' time form). Ids of no untold copy are ignored. Errors:
// Sqlite.
[[nodiscard]] StorageResult<void> mark_kept_copies_told(Database& db,
                                                        const std::vector<std::string>& copy_ids,
                                                        std::string_view told_at);

}  // namespace orvo::storage
