#pragma once
// What the profile switch and the sync engine need of the signed-in account:
// a client sharing the runtime's token state, the user the workspace belongs
// to, and the device id the sync service knows this installation by for that
// user. The sync device id is derived, never stored: the same installation and
// user always give the same id, different users on one installation different
// ones, and no user id or installation id can be read back from it.

#include <string>
#include <string_view>

#include "desktop/account_client/account_client.h"

namespace orvo::desktop::account_runtime {

inline constexpr std::string_view kSyncDeviceIdLabel = "orvo-plen-sync-device-v1";
inline constexpr std::string_view kSyncDeviceIdPrefix = "sync-";
inline constexpr std::size_t kSyncDeviceIdLength = 69;

struct WorkspaceSyncContext {
  account::AccountClient client;
  std::string user_id;
  std::string sync_device_id;
};

// "sync-" and the lower-case hex SHA-256 of the label, a 0x00 byte, the
// installation's device id, a 0x00 byte and the user id. The separators are
// part of the input, so moving a character across one changes the id.
[[nodiscard]] std::string sync_device_id(std::string_view installation_device_id, std::string_view user_id);

}  // namespace orvo::desktop::account_runtime
