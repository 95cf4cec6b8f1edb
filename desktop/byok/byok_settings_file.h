#pragma once
// "byok-settings.json" on disk, in the signed-in account's profile directory:
// read without following a link and checked on the open descriptor, written
// through a hidden exclusive 0600 sibling that is flushed and renamed over
// the file, then the directory flushed. Every failure is
// CoordinationUnavailable (or the record's own rule error); a failed write
// leaves the previous file and no temporary. Callers hold the runtime's
// settings lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "core/byok/byok_settings.h"
#include "desktop/account_client/account_client_error.h"

namespace orvo::desktop::byok {

class ByokSecretStore;

// The steps of a write that can fail, replaceable by tests.
struct SettingsFileFaults {
  std::function<bool()> fail_fsync;   // true: the temporary's flush fails
  std::function<bool()> fail_rename;  // true: the rename fails
};

[[nodiscard]] account::AccountResult<std::optional<core::byok::StoredByokSettings>> read_settings(
    const std::filesystem::path& directory);
[[nodiscard]] account::AccountResult<void> write_settings(const std::filesystem::path& directory,
                                                          const core::byok::StoredByokSettings& settings,
                                                          const SettingsFileFaults& faults = {});
// Opens the directory read-only and flushes it.
[[nodiscard]] std::error_code sync_settings_directory(const std::filesystem::path& directory);
// Deletes the retired keys in order and, once all are gone, rewrites the
// record without them; stops silently at the first failure.
void cleanup_retired_credentials(const std::filesystem::path& directory,
                                 const core::byok::StoredByokSettings& settings, ByokSecretStore& store);

// The account client's error for a failure of the pure parts.
[[nodiscard]] account::AccountClientError account_error_of(core::byok::ByokError error);

}  // namespace orvo::desktop::byok
