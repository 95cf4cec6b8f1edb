/*
 * Derives the per-user sync device id by hashing a label, the installation id and the user id.
 */
#include "desktop/account_runtime/workspace_sync_context.h"

#include "core/hash/sha256.h"

namespace orvo::desktop::account_runtime {

std::string sync_device_id(std::string_view installation_device_id, std::string_view user_id) {
  std::string input;
  input.reserve(kSyncDeviceIdLabel.size() + installation_device_id.size() + user_id.size() + 2);
  input += kSyncDeviceIdLabel;
  // Appended as a character; the string literal "\0" would append nothing.
  input += '\0';
  input += installation_device_id;
  input += '\0';
  input += user_id;
  std::string id(kSyncDeviceIdPrefix);
  id += core::hash::sha256_hex(input);
  return id;
}

}  // namespace orvo::desktop::account_runtime
