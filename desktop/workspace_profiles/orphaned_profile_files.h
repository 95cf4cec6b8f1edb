#pragma once
// Removes the files of a profile's source directory that nothing names: a
// "<x>.source" or "<x>.attachment" whose full path is not the stored local
// path of a source or attachment row of the store's workspace, and every
// temporary image file ("." ... ".attachment.pending"). Everything else stays.
// Never fails: problems are recorded as diagnostics of category
// "startup_cleanup" and nothing is removed unless both lists were read
// completely. Runs on the thread that opens the store, before the store is
// handed to anyone else.

#include <filesystem>
#include <string_view>

namespace orvo::storage {
class ProfileStore;
class StorageError;
}  // namespace orvo::storage

namespace orvo::desktop::workspace_profiles {

inline constexpr std::string_view kStartupCleanupCategory = "startup_cleanup";

void cleanup_orphaned_profile_files(storage::ProfileStore& store,
                                    const std::filesystem::path& source_directory);

// The diagnostic event code of a store failure ("sqlite_io_failure", ...):
// the shared storage_event_code of desktop/command_error.h.
[[nodiscard]] std::string_view store_failure_event_code(const storage::StorageError& error);

}  // namespace orvo::desktop::workspace_profiles
