#pragma once
// Reads of the source_files table that callers outside the store need.

#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The stored local_path of every source file of the workspace, both
// lifecycles, in no particular order. Errors: Sqlite.
[[nodiscard]] StorageResult<std::vector<std::string>> list_source_file_local_paths(
    Database& db, std::string_view workspace_id);

}  // namespace orvo::storage
