#pragma once
// SQLite's temporary files (sorts, temporary tables and indexes, statement
// journals, the copy a VACUUM makes) beside the database they serve, inside
// its own folder, instead of in the system's temporary directory. A profile's
// data, even in a temporary file, then stays in the profile's folder, under
// its permissions, on its disk.
//
// SQLite chooses the directory of a temporary file process-wide
// (sqlite3_temp_directory, SQLITE_TMPDIR, TMPDIR, /var/tmp), which cannot
// serve two profiles open in one process. A VFS is chosen per connection, so
// each folder gets a VFS of its own: it forwards everything to the default
// VFS and gives each temporary file a fresh random name in the folder,
// opened exclusively with mode 0600 and unlinked at once (the default VFS
// does both for a file that is deleted on close).
//
// A statement journal (the pages one statement of a larger transaction
// changes, kept to undo that statement alone) is the exception: it is held
// in memory up to kHeldStatementJournalBytes and only spills into such a file
// beyond. Every writing statement of a long transaction rewrites it from its
// start: in a file, the same few hundred kilobytes written again for each
// statement of an import, gigabytes for a large one.

#include <cstddef>
#include <filesystem>
#include <string>

#include "storage/storage_error.h"

namespace orvo::storage {

inline constexpr std::size_t kHeldStatementJournalBytes = std::size_t{8} << 20;

// The name of the VFS that keeps temporary files in `folder` (absolute),
// registered on first use and kept for the life of the process.
[[nodiscard]] StorageResult<std::string> folder_temp_vfs(const std::filesystem::path& folder);

}  // namespace orvo::storage
